// Reading a source document: regular files of real file systems only, within a bound.
#include "documents/source_document.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <vector>

#include "base/file_digest.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/paths.h"
#include "core/bindings.h"
#include "core/state_files.h"

namespace pell {

namespace {

// "<path> is not a regular file (a FIFO)" -> "it is not a regular file (a FIFO)".
std::string clauseAfterPath(const std::string& what, const std::string& path) {
  if (what.size() > path.size() + 1 && what.compare(0, path.size(), path) == 0 && what[path.size()] == ' ')
    return "it " + what.substr(path.size() + 1);
  return what;
}

std::string sizeWithLimit(const fs::ReadError& e) {
  std::string size = humanSize(e.size);
  const std::string limit = humanSize(e.bound);
  if (size == limit) size = "over " + size;  // just past the bound rounds to it
  return size + "; the limit is " + limit;
}

// The text that names the document for a failure of reading it as a source.
fs::ReadError importError(const fs::ReadError& e, const std::string& path) {
  const std::string name = JsonWriter::quoted(std::filesystem::path(path).filename().string());
  switch (e.kind) {
    case fs::ReadError::Kind::NotRegular:
    case fs::ReadError::Kind::SystemFile:
      return fs::ReadError(e.kind, "cannot import " + name + ": " + clauseAfterPath(e.what(), path));
    case fs::ReadError::Kind::TooLarge:
      return fs::ReadError(e.kind, name + " is too large to import (" + sizeWithLimit(e) + ")", e.size, e.bound);
    default: return e;
  }
}

}  // namespace

std::string humanSize(uint64_t bytes) {
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double v = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  char buf[32];
  // One decimal below 10 ("1.5 GB"), whole numbers above ("128 MB").
  auto r = v < 9.95 ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1)
                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
  return std::string(buf, r.ptr) + " " + kUnits[unit];
}

std::string sourceReadReason(const fs::ReadError& e, const std::string& path) {
  const std::string what = e.what();
  switch (e.kind) {
    case fs::ReadError::Kind::NotRegular:
    case fs::ReadError::Kind::SystemFile: return clauseAfterPath(what, path);
    case fs::ReadError::Kind::TooLarge: return "it is too large (" + sizeWithLimit(e) + ")";
    default:
      for (const char* verb : {"open ", "read "})
        if (const std::string prefix = verb + path + ": "; what.starts_with(prefix)) return what.substr(prefix.size());
      return what;
  }
}

std::string readSourceDocument(const std::string& path) {
  try {
    return fs::readRegularFile(path, kMaxSourceBytes);
  } catch (const fs::ReadError& e) {
    throw importError(e, path);
  }
}

void checkSourceDocument(const std::string& path) {
  try {
    fs::RegularFile file(path);
    if (file.size() > kMaxSourceBytes)
      throw fs::ReadError(fs::ReadError::Kind::TooLarge, "", file.size(), kMaxSourceBytes);
  } catch (const fs::ReadError& e) {
    throw importError(e, path);
  }
}

std::string sourceDocumentMd5(const std::string& path) { return digest::regularFileMd5(path, kMaxSourceBytes); }

// ---- where a document's source lies --------------------------------------

namespace stdfs = std::filesystem;

static stdfs::path chosenSourcesPath() {
  const stdfs::path data = paths::appDataPath();
  return data.empty() ? stdfs::path() : data / "chosen_sources.json";
}

// One remembered choice; `project` is empty for a bare path an earlier version kept.
struct ChosenSource {
  std::string project, source;
  bool operator==(const ChosenSource&) const = default;
};

// The project a choice is remembered with: its folder's path, as opened.
static std::string projectKey(const stdfs::path& root) {
  const stdfs::path r = root.lexically_normal();
  return (r.has_filename() ? r : r.parent_path()).string();
}

// The remembered choices as read; a file that does not decode is marked damaged.
static std::vector<ChosenSource> decodeChosen(StateFile& file) {
  std::vector<ChosenSource> out;
  const json doc = decodeStateJson(file, json::value_t::array);
  for (const auto& v : doc) {
    if (v.is_string()) {
      out.push_back({"", v.get<std::string>()});
      continue;
    }
    if (!v.is_object()) continue;
    auto p = v.find("project"), s = v.find("source");
    if (p != v.end() && s != v.end() && p->is_string() && s->is_string())
      out.push_back({p->get<std::string>(), s->get<std::string>()});
  }
  if (out.size() != doc.size()) file.markDamaged("an entry is not a chosen source");
  return out;
}

static std::string encodeChosen(const std::vector<ChosenSource>& entries) {
  json arr = json::array();
  for (const auto& e : entries) {
    if (e.project.empty()) arr.push_back(e.source);  // an earlier version's entry stays as it was
    else arr.push_back(json{{"project", e.project}, {"source", e.source}});
  }
  return dumpIndented(arr);
}

void attachBareChosenSources(App* app, const std::vector<std::string>& projects) {
  const stdfs::path list = chosenSourcesPath();
  if (list.empty()) return;
  StateFile before = readStateFile(list, kMaxListStateBytes);
  const std::vector<ChosenSource> entries = decodeChosen(before);
  // A damaged list is kept aside by the next import that writes it, as ever.
  if (before.damaged()) return;
  if (std::none_of(entries.begin(), entries.end(), [](const ChosenSource& e) { return e.project.empty(); })) return;
  std::vector<std::string> keys;
  for (const auto& p : projects)
    if (!p.empty() && std::find(keys.begin(), keys.end(), projectKey(p)) == keys.end()) keys.push_back(projectKey(p));
  std::vector<ChosenSource> out;
  // Newest first: what falls past the bound is the oldest.
  auto add = [&](ChosenSource e) {
    if (out.size() < kMaxChosenSources && std::find(out.begin(), out.end(), e) == out.end())
      out.push_back(std::move(e));
  };
  size_t bare = 0;
  for (const auto& e : entries) {
    if (!e.project.empty()) {
      add(e);
      continue;
    }
    ++bare;
    for (const auto& k : keys)
      if (!sourceInProject(k, e.source)) add({k, e.source});
  }
  try {
    replaceStateFile(app, before, encodeChosen(out), "the list of chosen source documents");
    log::always(
        "[Import] {} source(s) an earlier version remembered without their project are given to the {} "
        "project(s) of the recent list; the list now holds {} choice(s)",
        bare, keys.size(), out.size());
  } catch (const std::exception& e) {
    log::always("[Import] the sources chosen with an earlier version are left as they were: {}", e.what());
  }
}

void rememberChosenSource(App* app, const stdfs::path& root, const stdfs::path& source) {
  if (!source.is_absolute()) return;
  const stdfs::path path = source.lexically_normal();
  if (sourceInProject(root, path)) return;  // a document of the project folder is its own source
  const ChosenSource chosen{projectKey(root), path.string()};
  const stdfs::path list = chosenSourcesPath();
  bool known = false;
  try {
    if (list.empty()) throw std::runtime_error("there is no application data folder");
    StateFile before = readStateFile(list, kMaxListStateBytes);
    std::vector<ChosenSource> entries = decodeChosen(before);
    known = std::find(entries.begin(), entries.end(), chosen) != entries.end();
    std::erase(entries, chosen);
    entries.insert(entries.begin(), chosen);
    if (entries.size() > kMaxChosenSources) entries.resize(kMaxChosenSources);
    fs::ensureDir(list.parent_path());
    replaceStateFile(app, before, encodeChosen(entries), "the list of chosen source documents");
  } catch (const std::exception& e) {
    if (!known) throw OpError(e.what());
    // Still remembered, only not moved to the front of the list.
    log::always("[Import] the chosen source {} is not moved up in the list: {}", JsonWriter::quoted(path.string()),
                e.what());
  }
}

SourceChoice sourceChoice(const stdfs::path& root, const stdfs::path& source) {
  if (!source.is_absolute()) return SourceChoice::Unknown;
  const stdfs::path list = chosenSourcesPath();
  if (list.empty()) return SourceChoice::Unknown;
  StateFile file = readStateFile(list, kMaxListStateBytes);
  const std::string wanted = source.lexically_normal().string();
  const std::string project = projectKey(root);
  SourceChoice found = SourceChoice::Unknown;
  for (const auto& e : decodeChosen(file)) {
    if (e.source != wanted) continue;
    if (e.project == project) return SourceChoice::Chosen;
    if (e.project.empty()) found = SourceChoice::NoProject;
    else if (found == SourceChoice::Unknown) found = SourceChoice::OtherProject;
  }
  return found;
}

bool sourceInProject(const stdfs::path& root, const stdfs::path& source) {
  if (!source.is_absolute()) return false;
  const stdfs::path p = source.lexically_normal();
  const stdfs::path r = root.lexically_normal();
  const std::string name = p.filename().string();
  return !name.empty() && name != "." && name != ".." && p.parent_path() == (r.has_filename() ? r : r.parent_path());
}

DocumentSource documentSource(const stdfs::path& root, std::string_view name, std::string_view stored) {
  DocumentSource out{root / std::string(name), ""};
  const stdfs::path p = stdfs::path(std::string(stored));
  if (stored.empty() || !p.is_absolute()) return out;
  const stdfs::path n = p.lexically_normal();
  const std::string what =
      "the source of " + JsonWriter::quoted(std::string(name)) + ", " + n.string() + ", is not read again: ";
  const std::string again = "; import it again to follow it in this project";
  if (sourceInProject(root, n)) {
    const std::string other = n.filename().string();
    if (other != name)
      out.notFollowed = what + "that file of the project folder is the source of the document " +
                        JsonWriter::quoted(other) + ", not of this one";
    return out;
  }
  switch (sourceChoice(root, n)) {
    case SourceChoice::Chosen: out.path = n; break;
    case SourceChoice::OtherProject:
      out.notFollowed = what + "it was chosen for an import into another project" + again;
      break;
    case SourceChoice::NoProject:
      out.notFollowed =
          what + "it was chosen with an earlier version of the program, which did not note for which project" + again;
      break;
    case SourceChoice::Unknown:
      out.notFollowed = what +
                        "it is not among the files chosen for imports into this project (a project from elsewhere, "
                        "or a choice no longer remembered: the list keeps the latest " +
                        std::to_string(kMaxChosenSources) + ")" + again;
      break;
  }
  return out;
}

}  // namespace pell
