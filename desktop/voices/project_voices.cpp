// The open project's own voice list (.project_voices.json) and its recorded default voice (default_voice.json), both
// kept in the hidden project folder.
#include "voices/project_voices.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/fs.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/project_layout.h"
#include "core/resource_urls.h"
#include "core/state_files.h"
#include "voices/voice_library.h"

namespace pell {

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kNoProject = "no project is currently open";

stdfs::path voiceListPath(const std::string& root) { return projectMetaDir(root) / ".project_voices.json"; }
stdfs::path defaultVoicePath(const std::string& root) { return projectMetaDir(root) / "default_voice.json"; }

// Makes the project's hidden folder, never the project folder itself: a
// project moved or renamed while open must not come back as an almost empty
// folder at its old path.
void ensureMetaDir(const std::string& root) {
  std::error_code ec;
  if (!stdfs::is_directory(root, ec)) throw OpError("project folder not found: " + root);
  const stdfs::path meta = projectMetaDir(root);
  if (::mkdir(meta.c_str(), 0755) != 0 && errno != EEXIST)
    throw OpError("cannot create " + meta.string() + ": " + std::strerror(errno));
  // Nor write through a hidden folder that a link leads out of the project.
  checkInsideProject(root, meta);
}

// Serialises changes of voice lists: two concurrent additions must not both
// start from the same old list and lose one of them.
std::mutex listMu;

// One entry of the list: its text-valued members, in file order.
using Entry = json;

std::string entryKey(const Entry& e) {
  auto it = e.find("key");
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The voice list as read, and its entries. Text that does not decode (no
// object, no "voices" list, an entry that is no object) marks the file
// damaged and gives the entries it could.
struct VoiceList {
  StateFile file;
  std::vector<Entry> entries;
  bool unreadable = false;  // damaged before decoding: not read at all
};

VoiceList readVoiceList(const std::string& root) {
  VoiceList out{readStateFile(voiceListPath(root), kMaxListStateBytes), {}};
  out.unreadable = out.file.damaged();
  if (out.file.status != StateFile::Status::Read) return out;
  const json doc = decodeStateJson(out.file, json::value_t::object);
  if (out.file.damaged()) return out;
  auto voices = doc.find("voices");
  if (voices == doc.end() || !voices->is_array()) {
    out.file.markDamaged("it has no list of voices");
    return out;
  }
  bool partial = false;
  for (const json& v : *voices) {
    if (!v.is_object()) {
      partial = true;
      continue;
    }
    Entry e = json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.value().is_string()) e[it.key()] = it.value();
    out.entries.push_back(std::move(e));
  }
  if (partial) out.file.markDamaged("a voice entry is not an object");
  return out;
}

// Rewrites the list read as `before` (kept aside first when damaged).
void writeVoiceList(App& app, const StateFile& before, const std::vector<Entry>& entries) {
  json doc = json::object();
  doc["voices"] = json::array();
  for (const Entry& e : entries) doc["voices"].push_back(e);
  replaceStateFile(&app, before, dumpIndented(doc), "the project's voice list");
}

Voice withPreview(App& app, Voice v) {
  auto resolver = newResourceResolver(app);
  fillVoicePreview(v, resolver);
  return v;
}

json voicesToJson(const std::optional<std::vector<Voice>>& list) {
  if (!list) return json::array();
  if (list->empty()) return nullptr;
  json arr = json::array();
  for (const Voice& v : *list) arr.push_back(v);
  return arr;
}

// The open project's folder for a change of its voices: refused (project_changed)
// when the page asking shows another project, which another page replaced.
// Without the application mutex, which a long import holds.
std::string projectToChange(App& app) {
  checkCallProject(app);
  const std::string root = currentProjectPath(app);
  if (root.empty()) throw OpError(kNoProject);
  return root;
}

}  // namespace

std::optional<std::vector<Voice>> getProjectVoices(App& app) {
  const std::string root = currentProjectPath(app);
  if (root.empty()) return std::nullopt;
  VoiceList list = readVoiceList(root);
  // A list that cannot be read answers none; one that does not decode, what it gave.
  if (list.file.status == StateFile::Status::Absent || list.unreadable) return std::nullopt;
  std::vector<Voice> found;
  for (const Entry& e : list.entries) {
    if (auto v = getVoiceIfReadable(entryKey(e))) found.push_back(std::move(*v));
  }
  auto resolver = newResourceResolver(app);
  for (Voice& v : found) fillVoicePreview(v, resolver);
  return found;
}

void addProjectVoice(App& app, const std::string& key) {
  const std::string root = projectToChange(app);
  std::lock_guard lock(listMu);
  ensureMetaDir(root);
  VoiceList list = readVoiceList(root);
  for (const Entry& e : list.entries)
    if (entryKey(e) == key) return;
  list.entries.push_back(json{{"key", key}});
  writeVoiceList(app, list.file, list.entries);
  app.emit("voices:updated", nullptr);
}

void removeProjectVoice(App& app, const std::string& key) {
  const std::string root = projectToChange(app);
  std::lock_guard lock(listMu);
  checkInsideProject(root, projectMetaDir(root));
  VoiceList list = readVoiceList(root);
  if (list.file.status == StateFile::Status::Absent) return;  // nothing to remove from
  // A list that cannot be read is left as it is; the user is told why.
  if (list.unreadable) throw OpError("cannot read the project's voice list: " + list.file.problem);
  std::vector<Entry> kept;
  for (Entry& e : list.entries)
    if (entryKey(e) != key) kept.push_back(std::move(e));
  writeVoiceList(app, list.file, kept);
  app.emit("voices:updated", nullptr);
}

void setProjectDefaultVoice(App& app, const std::string& key) {
  const std::string root = projectToChange(app);
  ensureMetaDir(root);
  const std::string text = json{{"key", key}}.dump(-1, ' ', false, json::error_handler_t::replace);
  StateFile before = readStateFile(defaultVoicePath(root), kMaxSmallStateBytes);
  decodeStateJson(before, json::value_t::object);
  replaceStateFile(&app, before, text, "the project's default voice");
}

std::optional<Voice> getProjectDefaultVoice(App& app) {
  const std::string root = currentProjectPath(app);
  if (root.empty()) return std::nullopt;
  StateFile file = readStateFile(defaultVoicePath(root), kMaxSmallStateBytes);
  if (file.status != StateFile::Status::Read) return std::nullopt;
  json doc = json::parse(file.text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::string key;
  if (auto it = doc.find("key"); it != doc.end()) {
    if (!it->is_string() && !it->is_null()) return std::nullopt;
    if (it->is_string()) key = it->get<std::string>();
  }
  auto v = getVoiceByKey(key);
  if (!v) return std::nullopt;
  return withPreview(app, std::move(*v));
}

void clearProjectDefaultVoice(App& app) {
  const std::string root = projectToChange(app);
  checkInsideProject(root, projectMetaDir(root));
  std::error_code ec;
  stdfs::remove(defaultVoicePath(root), ec);
}

json getProjectInfo(App& app) {
  const std::string root = currentProjectPath(app);
  json out = json::object();
  out["projectOpen"] = !root.empty();
  out["projectPath"] = root;
  if (!root.empty()) {
    json voice = nullptr;
    try {
      if (auto v = getProjectDefaultVoice(app)) voice = *v;
    } catch (const std::exception&) {
    }
    out["defaultVoice"] = voice;
  }
  return out;
}

void bindProjectVoices(Bindings& b) {
  b.add("GetProjectVoices", [](App& a) { return voicesToJson(getProjectVoices(a)); });
  b.add("AddProjectVoice", [](App& a, std::string key) { addProjectVoice(a, key); });
  b.add("RemoveProjectVoice", [](App& a, std::string key) { removeProjectVoice(a, key); });
  b.add("SetProjectDefaultVoice", [](App& a, std::string key) { setProjectDefaultVoice(a, key); });
  b.add("GetProjectDefaultVoice", [](App& a) -> json {
    auto v = getProjectDefaultVoice(a);
    return v ? json(*v) : json(nullptr);
  });
  b.add("ClearProjectDefaultVoice", [](App& a) { clearProjectDefaultVoice(a); });
  b.add("GetProjectInfo", [](App& a) { return getProjectInfo(a); });
}

}  // namespace pell
