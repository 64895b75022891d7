// Projects (opening, creating, the recent list, the document list) and the operations on a project's documents as
// files.
#include "documents/project.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "base/file_digest.h"
#include "base/fs.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/dialogs.h"
#include "core/platform_linux.h"
#include "core/project_layout.h"
#include "core/resource_server.h"
#include "core/resource_urls.h"
#include "core/state_files.h"
#include "documents/audio_folders.h"
#include "documents/cell_data_json.h"
#include "documents/source_document.h"
#include "documents/text_extraction.h"

namespace pell {

namespace stdfs = std::filesystem;

json toJson(const RecentEntry& e) { return json{{"name", e.name}, {"path", e.path}}; }
json toJson(const ProjectConfig& c) {
  return json{{"path", c.path}, {"name", c.name}, {"createdAt", c.createdAt.format()}};
}
json toJson(const FileInfo& f) {
  return json{{"name", f.name}, {"createdAt", f.createdAt.format()}, {"updatedAt", f.updatedAt.format()}};
}
json toJson(const FileStatus& s) {
  return json{{"fileName", s.fileName}, {"changed", s.changed}, {"inProject", s.inProject}, {"fileState", s.fileState}};
}

// ---- recent list ---------------------------------------------------------

// The entries of recent.json as read; a file that does not decode (no list,
// or an entry that is no object) is marked damaged and gives what it could.
static std::vector<RecentEntry> decodeRecent(StateFile& file) {
  std::vector<RecentEntry> out;
  const json doc = decodeStateJson(file, json::value_t::array);
  bool partial = false;
  for (const auto& v : doc) {
    if (!v.is_object()) {
      partial = true;
      continue;
    }
    RecentEntry e;
    if (auto it = v.find("name"); it != v.end() && it->is_string()) e.name = it->get<std::string>();
    if (auto it = v.find("path"); it != v.end() && it->is_string()) e.path = it->get<std::string>();
    out.push_back(std::move(e));
  }
  if (partial) file.markDamaged("an entry is not an object");
  return out;
}

static StateFile readRecentFile() { return readStateFile(recentPath(), kMaxListStateBytes); }

std::vector<RecentEntry> loadRecent() {
  if (paths::appDataPath().empty()) return {};
  StateFile file = readRecentFile();
  return decodeRecent(file);
}

// Writes the list over the file read as `before` (kept aside first when damaged).
static void saveRecentOver(App* app, const StateFile& before, const std::vector<RecentEntry>& list) {
  json arr = json::array();
  for (const auto& e : list) arr.push_back(toJson(e));
  try {
    replaceStateFile(app, before, dumpIndented(arr), "the list of recent projects");
  } catch (const std::exception& e) {
    log::always("[Recent] not saved: {}", e.what());  // a convenience list: the project itself is open all the same
  }
}

void saveRecent(const std::vector<RecentEntry>& list, App* app) {
  if (paths::appDataPath().empty()) return;
  StateFile before = readRecentFile();
  decodeRecent(before);
  saveRecentOver(app, before, list);
}

void addRecent(const std::string& name, const std::string& path, App* app) {
  if (paths::appDataPath().empty()) return;
  StateFile file = readRecentFile();
  auto list = decodeRecent(file);
  std::erase_if(list, [&](const RecentEntry& e) { return e.path == path; });
  list.insert(list.begin(), RecentEntry{name, path});
  if (list.size() > 10) list.resize(10);
  saveRecentOver(app, file, list);
}

void removeRecent(const std::string& path, App* app) {
  if (paths::appDataPath().empty()) return;
  StateFile file = readRecentFile();
  auto list = decodeRecent(file);
  std::erase_if(list, [&](const RecentEntry& e) { return e.path == path; });
  saveRecentOver(app, file, list);
}

void attachEarlierChosenSources(App* app) {
  if (paths::appDataPath().empty()) return;
  // A damaged recent list gives the projects it could: what is not named
  // there was not opened with the earlier version as far as anyone can tell.
  std::vector<std::string> folders;
  for (const auto& e : loadRecent()) folders.push_back(e.path);
  attachBareChosenSources(app, folders);
}

// ---- projects ------------------------------------------------------------

static const std::set<std::string>& reservedProjectNames() {
  static const std::set<std::string> names = [] {
    std::set<std::string> s{"CON", "PRN", "AUX", "NUL"};
    for (int i = 1; i <= 9; ++i) {
      s.insert("COM" + std::to_string(i));
      s.insert("LPT" + std::to_string(i));
    }
    return s;
  }();
  return names;
}

bool isReservedProjectName(const std::string& name) {
  std::string base = name.substr(0, name.find('.'));
  for (auto& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return reservedProjectNames().count(base) > 0;
}

// The documents folder that the desktop's user-dirs.dirs names
// (XDG_DOCUMENTS_DIR="$HOME/Dokumente"); empty when none is named.
static stdfs::path xdgDocumentsDir(const stdfs::path& home) {
  const char* cfg = std::getenv("XDG_CONFIG_HOME");
  stdfs::path base = cfg && *cfg == '/' ? stdfs::path(cfg) : home / ".config";
  auto text = fs::readRegularFileOrNone(base / "user-dirs.dirs", kMaxSmallStateBytes);
  if (!text) return {};
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = utf8::trimSpace(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
    if (!line.starts_with(key)) continue;
    std::string_view v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // "$HOME" alone means the entry is switched off.
    if (v.starts_with("$HOME/") && v.size() > 6) return home / v.substr(6);
    if (v.starts_with("/")) return stdfs::path(v);
    return {};
  }
  return {};
}

std::string getDefaultProjectDir() {
  stdfs::path home = paths::homeDir();
  if (home.empty()) return "";
  std::error_code ec;
  if (stdfs::path docs = xdgDocumentsDir(home); !docs.empty() && stdfs::is_directory(docs, ec)) return docs.string();
  if (stdfs::is_directory(home / "Documents", ec)) return (home / "Documents").string();
  return home.string();
}

static bool invalidProjectName(const std::string& name) {
  if (name.find_first_of("/\\:*?\"<>|") != std::string::npos) return true;
  if (name == "." || name == "..") return true;
  char last = name.back();
  return last == '.' || last == ' ';
}

ProjectConfig createProject(App& app, const std::string& parentIn, const std::string& nameIn) {
  std::string parent(utf8::trimSpace(parentIn));
  std::string name(utf8::trimSpace(nameIn));
  if (parent.empty()) throw OpError("dir_required");
  if (name.empty()) throw OpError("name_required");
  if (invalidProjectName(name)) throw OpError("invalid_name");
  if (isReservedProjectName(name)) throw OpError("reserved_name");
  std::string folder = (stdfs::path(parent) / name).string();
  if (::mkdir(folder.c_str(), 0755) != 0) {
    if (errno == EEXIST) throw OpError("name_exists");
    throw OpError("create_failed");
  }
  return openProject(app, folder);
}

// The temporaries of audio saves and merges: in the audio folder and each
// document's folder in it (links are not followed).
static void removeStaleAudioTemporaries(const stdfs::path& audio) {
  fs::removeStaleTemporaries(audio);
  std::error_code ec;
  for (stdfs::directory_iterator it(audio, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec) && !it->is_symlink(sec)) fs::removeStaleTemporaries(it->path());
  }
}

// Paths of the project at `root`, read without the application mutex.
static stdfs::path dataPathAt(const std::string& root, const std::string& name) {
  return (projectFilesDir(root) / (name + ".json")).lexically_normal();
}
static stdfs::path audioBaseAt(const std::string& root) {
  return (stdfs::path(root) / "dravik_audio").lexically_normal();
}

static void repairInterruptedRename(const stdfs::path& root, bool foldersInside);

// Whether `dir` lies inside the project at `root` (links of its existing part resolved).
static bool insideProject(const stdfs::path& root, const stdfs::path& dir) {
  try {
    checkInsideProject(root, dir);
    return true;
  } catch (const std::exception& e) {
    log::always("[OpenProject] {}: left alone", e.what());
    return false;
  }
}

ProjectConfig openProject(App& app, const std::string& folder) {
  // Opening is the switch itself: whatever project the page had is left.
  CallProjectScope opening("");
  std::lock_guard lock(app.mu);
  // A project folder that vanished must not be made again silently.
  std::error_code ec;
  if (folder.empty() || !stdfs::is_directory(folder, ec)) throw OpError("project folder not found: " + folder);
  stdfs::path root(folder);
  // The hidden folder holds everything the program writes of its own: one
  // that a link leads out of the project (a folder from elsewhere) would
  // have every open, list change and rename write or delete there.
  checkInsideProject(root, projectMetaDir(root));

  app.projectPath = folder;
  uint64_t epoch = ++app.projectEpoch;
  // A project the user may not write to still opens for reading; its saves report their own failures.
  auto bestEffort = [](auto&& write) {
    try {
      write();
    } catch (const std::exception& e) {
      log::debug("[OpenProject] {}", e.what());
    }
  };
  bestEffort([&] {
    fs::ensureDir(projectFilesDir(root));
    fs::ensureDir(root / "dravik_audio");
  });
  // Saves killed between write and rename leave temporaries nothing else
  // removes: in the project's files, its audio folders and the data folder
  // (settings, recent projects). A rename cut short is finished. Folders that
  // a link leads out of the project are not the project's to clean.
  const bool filesInside = insideProject(root, projectFilesDir(root));
  const bool audioInside = insideProject(root, audioBaseAt(folder));
  if (filesInside) fs::removeStaleTemporaries(projectFilesDir(root));
  fs::removeStaleTemporaries(projectMetaDir(root));
  if (audioInside) removeStaleAudioTemporaries(root / "dravik_audio");
  if (const auto data = paths::appDataPath(); !data.empty()) fs::removeStaleTemporaries(data);
  repairInterruptedRename(root, filesInside && audioInside);
  // Folders an earlier version left unmarked get their owner now, once, so
  // that no later deletion or rename of one document hands them to another.
  if (filesInside && audioInside) settleAudioFolderOwners(app);
  // The identity that the sources chosen outside the folder are kept with,
  // and those choices carried here when the project moved.
  bestEffort([&] {
    ensureProjectIdentity(&app, root);
    if (filesInside) settleSourceRecords(&app, root);
    std::vector<std::string> known;
    for (const auto& e : loadRecent()) known.push_back(e.path);
    carryMovedChoices(&app, root, known);
  });
  if (app.resource) app.resource->setProject((root / "dravik_audio").string(), epoch);

  ProjectConfig cfg;
  StateFile stored = readStateFile(configPath(app), kMaxSmallStateBytes);
  const json doc = decodeStateJson(stored, json::value_t::object);
  if (auto it = doc.find("createdAt"); it != doc.end() && it->is_string()) {
    if (auto t = Timestamp::parse(it->get<std::string>())) cfg.createdAt = *t;
  }
  cfg.path = folder;
  cfg.name = stdfs::path(folder).lexically_normal().filename().string();
  if (cfg.name.empty()) cfg.name = stdfs::path(folder).lexically_normal().parent_path().filename().string();
  if (cfg.createdAt.isZero()) cfg.createdAt = Timestamp::now();
  bestEffort([&] { replaceStateFile(&app, stored, dumpIndented(toJson(cfg)), "the project's record"); });
  addRecent(cfg.name, folder, &app);
  // Every page learns of it: one showing the project left keeps its unsaved edits and says so.
  app.emit("project:opened", json{{"path", cfg.path}, {"name", cfg.name}});
  return cfg;
}

ProjectConfig openProjectDialog(App& app) {
  auto folder = dialogs().chooseFolder("Select a folder to open as project", "");
  if (!folder || folder->empty()) throw OpError("cancelled");
  return openProject(app, *folder);
}

std::string selectDirectory() {
  auto folder = dialogs().chooseFolder("Select a parent folder for the new project", "");
  if (!folder || folder->empty()) throw OpError("cancelled");
  return *folder;
}

Timestamp fileModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Timestamp{};
  return Timestamp::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
}

Timestamp fileCreatedTime(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return Timestamp{};
  return getBirthTime(sx);
}

static std::optional<FileData> loadDataAt(const std::string& root, const std::string& name) {
  if (!validDocName(name)) return std::nullopt;
  try {
    // A FIFO or device of that name would block the read: not a data file.
    // One that failed to load fails again without a new read until it changes.
    return *peekFileDataAt(dataPathAt(root, name), name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

static stdfs::path ignorePathAt(const std::string& root) { return projectMetaDir(root) / "ignore.json"; }

// The names of ignore.json as read; a file that does not decode is marked
// damaged and gives the names it could.
static std::vector<std::string> decodeIgnore(StateFile& file) {
  std::vector<std::string> out;
  const json doc = decodeStateJson(file, json::value_t::array);
  bool partial = false;
  for (const auto& v : doc) {
    if (v.is_string()) out.push_back(v.get<std::string>());
    else partial = true;
  }
  if (partial) file.markDamaged("an entry is not a name");
  return out;
}

static std::vector<std::string> loadIgnoreAt(const std::string& root) {
  if (root.empty()) return {};
  StateFile file = readStateFile(ignorePathAt(root), kMaxListStateBytes);
  return decodeIgnore(file);
}

// A name the page can send back unchanged: one that is not UTF-8 would reach
// it altered, and every later operation on it would miss the document.
static bool pageSafeName(const std::string& name) {
  if (utf8::isValid(name)) return true;
  log::debug("[ListFiles] skipping a name that is not UTF-8: {:?}", name);
  return false;
}

static std::vector<std::string> documentNames(const std::string& root) {
  std::vector<std::string> names;
  if (root.empty()) return names;
  auto ignoredList = loadIgnoreAt(root);
  std::set<std::string> ignored(ignoredList.begin(), ignoredList.end());
  std::set<std::string> taken;
  std::error_code ec;
  std::vector<std::string> found;
  for (stdfs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Only entries that can be documents: a FIFO, socket or device (or a link
    // to one) would block or never end a read. stat only, never an open.
    std::error_code e2;
    const stdfs::file_status st = it->status(e2);
    if (stdfs::is_directory(st) || stdfs::is_other(st)) continue;
    std::string n = it->path().filename().string();
    if (!pageSafeName(n)) continue;
    if (ignored.count(n)) continue;
    if (!importableExtensions().count(lowerExtension(n))) continue;
    found.push_back(n);
  }
  std::sort(found.begin(), found.end());
  for (auto& n : found) {
    taken.insert(n);
    names.push_back(n);
  }
  std::vector<std::string> extra;
  ec.clear();
  for (stdfs::directory_iterator it(projectFilesDir(root), ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.size() <= 5 || !n.ends_with(".json")) continue;
    n.resize(n.size() - 5);
    if (!pageSafeName(n)) continue;
    if (!taken.count(n)) extra.push_back(n);
  }
  std::sort(extra.begin(), extra.end());
  names.insert(names.end(), extra.begin(), extra.end());
  return names;
}

std::vector<FileInfo> listFiles(App& app) {
  std::string root = currentProjectPath(app);
  std::vector<FileInfo> out;
  auto names = documentNames(root);
  if (names.empty()) return out;
  for (auto& n : names) {
    FileInfo f;
    f.name = n;
    if (validDocName(n)) {
      std::string p = dataPathAt(root, n).string();
      f.updatedAt = fileModTime(p);
      f.createdAt = fileCreatedTime(p);
    }
    out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) {
    if (a.updatedAt.sec != b.updatedAt.sec) return a.updatedAt.sec > b.updatedAt.sec;
    return a.updatedAt.nsec > b.updatedAt.nsec;
  });
  return out;
}

std::optional<std::vector<FileStatus>> getFileStatuses(App& app) {
  std::string root = currentProjectPath(app);
  auto files = listFiles(app);
  if (files.empty()) return std::nullopt;
  std::vector<FileStatus> out;
  for (const auto& f : files) {
    FileStatus s;
    s.fileName = f.name;
    std::optional<FileData> data = loadDataAt(root, f.name);
    // A source the user chose outside the project folder is followed there.
    const stdfs::path src = documentSource(root, f.name, data ? &*data : nullptr).path;
    struct stat st {};
    bool sourcePresent = ::stat(src.c_str(), &st) == 0;
    s.inProject = data.has_value();
    s.fileState = !sourcePresent ? "orphaned" : (data ? "included" : "pending");
    if (data && !data->originalMd5.empty() && sourcePresent) {
      // A source that cannot be read is not reported as changed.
      try {
        s.changed = sourceDocumentMd5(src) != data->originalMd5;
      } catch (const std::exception&) {
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// ---- document files -------------------------------------------------------

std::vector<std::string> loadIgnoreList(App& app) { return loadIgnoreAt(currentProjectPath(app)); }

void saveIgnoreList(App& app, const std::vector<std::string>& list) {
  std::string root = currentProjectPath(app);
  if (root.empty()) throw OpError("no project open");
  // A project moved away while open is said as such, not as a failed temporary.
  std::error_code ec;
  if (!stdfs::is_directory(root, ec)) throw OpError("project folder not found: " + root);
  checkInsideProject(root, projectMetaDir(root));
  json arr = json::array();
  for (const auto& n : list) arr.push_back(n);
  StateFile before = readStateFile(ignorePathAt(root), kMaxListStateBytes);
  decodeIgnore(before);
  replaceStateFile(&app, before, dumpIndented(arr), "the list of documents removed from the project");
}

FileData createNewFile(App& app) {
  std::lock_guard lock(app.mu);
  if (app.projectPath.empty()) throw OpError("no project open");
  checkCallProject(app);
  std::string name = "Untitled";
  // The search ends at the first free name, at an error other than absence,
  // or after a bounded number of tries.
  for (int i = 2; i <= 10000; ++i) {
    if (fs::entryPresence(fileDataPath(app, name)) != fs::Presence::Present) break;
    name = "Untitled " + std::to_string(i);
  }
  FileData d;
  d.fileName = name;
  d.defaultVoiceParams = VoiceParams::neutral();
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Cell c;
  c.id = std::to_string(ns) + "_0";
  c.status = "idle";
  d.cellList().push_back(c);
  saveFileData(app, d);
  return d;
}

// ---- renaming ------------------------------------------------------------
// A rename changes two names that cannot change in one step: the data file's
// and the audio folder's. Its record, written first and removed last, lets the
// next opening of the project finish a rename that a crash cut short, so that
// exactly one document remains and its audio is found. The steps, in order:
// the record; the new data file (audio links rewritten); the audio folder
// moved; the old data file removed; the record removed.

std::function<void(std::string_view)>& renameStepHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

static void renameStep(std::string_view step) {
  if (const auto& hook = renameStepHook()) hook(step);
}

static stdfs::path renameRecordPath(const stdfs::path& root) { return projectMetaDir(root) / "rename.json"; }

// The audio folders a rename moves between: the document's own folder and the
// one it has under the new name; both empty when it has no folder of its own
// (nothing moves then).
struct RenameFolders {
  std::string from, to;
};

// Puts a rename that could not finish back: the audio folder moved back and
// marked as the old name's again, the new data file and the record removed.
// Answers what was left undone ("" when all was put back): then the record
// stays, and the next opening of the project settles the rename.
static std::string undoRename(const stdfs::path& root, const std::string& from, const std::string& to,
                              const RenameFolders& folders) {
  if (!folders.from.empty() && folders.from != folders.to) {
    const stdfs::path oldDir = audioBaseAt(root.string()) / folders.from;
    const stdfs::path newDir = audioBaseAt(root.string()) / folders.to;
    if (fs::entryPresence(newDir) == fs::Presence::Present && fs::entryPresence(oldDir) == fs::Presence::Absent &&
        ::rename(newDir.c_str(), oldDir.c_str()) != 0)
      return "the audio folder " + newDir.string() + " was not moved back: " + std::strerror(errno);
  }
  if (!folders.from.empty()) {
    // A marker already naming the new name is put back; where that cannot be
    // written, it goes (a folder without one is the document's by its name).
    const stdfs::path dir = audioBaseAt(root.string()) / folders.from;
    std::optional<std::string> mark;
    try {
      mark = fs::readRegularFileIfPresent(dir / kAudioFolderMarker, 4096);
    } catch (const std::exception&) {
    }
    if (mark == to) {
      try {
        markAudioDir(dir, from);
      } catch (const std::exception&) {
        fs::removeQuietly(dir / kAudioFolderMarker);
      }
    }
  }
  const stdfs::path newData = dataPathAt(root.string(), to);
  if (::unlink(newData.c_str()) != 0 && errno != ENOENT)
    return "the new data file " + newData.string() + " was not removed: " + std::strerror(errno);
  fs::removeQuietly(renameRecordPath(root));
  return "";
}

// Undoes the rename and throws OpError `why`, with what could not be undone.
[[noreturn]] static void renameFailed(const stdfs::path& root, const std::string& from, const std::string& to,
                                      const RenameFolders& folders, const std::string& why) {
  const std::string left = undoRename(root, from, to, folders);
  if (left.empty()) throw OpError(why);
  log::always("[RenameFile] renaming {:?} to {:?} not undone: {}", from, to, left);
  throw OpError(why + " (" + left + "; the next opening of the project settles the rename)");
}

// The merged files (one per format) take the name of the folder they moved with.
static void renameMergedFiles(const stdfs::path& root, const RenameFolders& folders) {
  if (folders.from.empty() || folders.from == folders.to) return;
  const stdfs::path dir = audioBaseAt(root.string()) / folders.to;
  for (const char* format : {".wav", ".mp3", ".m4b"}) {
    const stdfs::path before = dir / (folders.from + format), after = dir / (folders.to + format);
    std::error_code ec;
    if (!stdfs::is_regular_file(stdfs::symlink_status(before, ec)) || fs::entryPresence(after) != fs::Presence::Absent)
      continue;
    if (::rename(before.c_str(), after.c_str()) != 0)
      log::always("[RenameFile] merged file {} not renamed: {}", before.string(), std::strerror(errno));
  }
}

// Moves the audio folder (unless a crash came after it moved), marks it as
// the renamed document's, removes the old data file, names the merged files
// after the new folder and removes the record. A step that fails undoes the
// rename (undoRename) and throws OpError: a rename that answers has either
// happened or not.
static void completeRename(const stdfs::path& root, const std::string& from, const std::string& to,
                           const RenameFolders& folders, const App* app) {
  if (!folders.from.empty()) {
    const stdfs::path oldDir = audioBaseAt(root.string()) / folders.from;
    const stdfs::path newDir = audioBaseAt(root.string()) / folders.to;
    if (oldDir != newDir && fs::entryPresence(oldDir) == fs::Presence::Present &&
        fs::entryPresence(newDir) == fs::Presence::Absent && ::rename(oldDir.c_str(), newDir.c_str()) != 0)
      renameFailed(root, from, to, folders,
                   "cannot move the audio folder " + oldDir.string() + ": " + std::strerror(errno));
    if (fs::entryPresence(newDir) == fs::Presence::Present) {
      try {
        // In place of a mark held for the folder under the old name.
        if (app) markAudioDir(*app, newDir, to);
        else markAudioDir(newDir, to);
      } catch (const std::exception& e) {
        renameFailed(root, from, to, folders, "cannot mark the audio folder " + newDir.string() + ": " + e.what());
      }
    }
  }
  renameStep("audio folder moved");
  const stdfs::path oldData = dataPathAt(root.string(), from);
  if (::unlink(oldData.c_str()) != 0 && errno != ENOENT)
    renameFailed(root, from, to, folders, "cannot remove " + oldData.string() + ": " + std::strerror(errno));
  renameStep("old data file removed");
  renameMergedFiles(root, folders);
  fs::removeQuietly(renameRecordPath(root));
}

// Whether the two data files are the state that a rename of `from` to `to`
// leaves after writing its new data file: the same document (the same cells,
// by id, in order) whose audio links were moved to the new name's folder. Two
// documents of the project are never that: their cell ids differ.
static bool renameWasUnderWay(const std::string& root, const std::string& from, const std::string& to,
                              const RenameFolders& folders) {
  auto oldDoc = loadDataAt(root, from);
  auto newDoc = loadDataAt(root, to);
  if (!oldDoc || !newDoc) return false;
  const auto& oldCells = oldDoc->cellList();
  const auto& newCells = newDoc->cellList();
  if (oldCells.size() != newCells.size()) return false;
  const bool moved = !folders.from.empty() && folders.from != folders.to;
  const std::string oldFolder = folders.from + "/";
  for (size_t i = 0; i < oldCells.size(); ++i) {
    if (oldCells[i].id != newCells[i].id) return false;
    if (moved && newCells[i].audioFile.find(oldFolder) != std::string::npos) return false;
  }
  return true;
}

// Whether the old data file changed after the rename's record was written
// (an edit saved to it while the rename stood unfinished): its digest differs
// from the recorded one, or, in a record without one, it is newer than the
// record. One that cannot be read counts as changed.
static bool oldDataEditedSince(const stdfs::path& record, const stdfs::path& oldData, const std::string& recorded) {
  try {
    if (!recorded.empty()) return digest::regularFileMd5(oldData, maxDataFileBytes()) != recorded;
  } catch (const std::exception&) {
    return true;
  }
  struct stat r = {};
  struct stat o = {};
  if (::stat(record.c_str(), &r) != 0 || ::stat(oldData.c_str(), &o) != 0) return true;
  return o.st_mtim.tv_sec > r.st_mtim.tv_sec ||
         (o.st_mtim.tv_sec == r.st_mtim.tv_sec && o.st_mtim.tv_nsec > r.st_mtim.tv_nsec);
}

// Finishes a rename that a crash cut short (see above): when its new data file
// was written, the rename is completed; otherwise nothing else had changed and
// only the record goes. A record is believed only where the project is in the
// state such a crash leaves; a record that a project folder from elsewhere
// brings, naming two documents of its own or folders that links lead out of
// it, is dropped and nothing moves. Failures are logged; the project opens
// all the same.
static void repairInterruptedRename(const stdfs::path& root, bool foldersInside) {
  const stdfs::path record = renameRecordPath(root);
  StateFile file = readStateFile(record, kMaxSmallStateBytes);
  if (file.status == StateFile::Status::Absent) return;
  auto drop = [&](std::string_view why) {
    log::always("[RenameFile] rename record {} dropped: {}", record.string(), why);
    // Only a name inside the project's own hidden folder is removed (that folder was checked by the caller).
    if (::unlink(record.c_str()) != 0 && errno != ENOENT)
      log::always("[RenameFile] rename record {} not removed: {}", record.string(), std::strerror(errno));
  };
  if (file.damaged()) return drop(file.problem);
  json doc = json::parse(file.text, nullptr, false);
  std::string from, to, fromDigest;
  RenameFolders folders;
  bool foldersGiven = false;
  if (doc.is_object()) {
    if (auto it = doc.find("fromMd5"); it != doc.end() && it->is_string()) fromDigest = it->get<std::string>();
    if (auto it = doc.find("from"); it != doc.end() && it->is_string()) from = it->get<std::string>();
    if (auto it = doc.find("to"); it != doc.end() && it->is_string()) to = it->get<std::string>();
    auto f = doc.find("fromAudioDir"), t = doc.find("toAudioDir");
    if (f != doc.end() && t != doc.end() && f->is_string() && t->is_string()) {
      folders = {f->get<std::string>(), t->get<std::string>()};
      foldersGiven = true;
    }
  }
  if (!validDocName(from) || !validDocName(to) || from == to) return drop("it names no rename");
  // A record written before renames noted their folders moved the folders the names give.
  if (!foldersGiven) folders = {fileAudioDirName(from), fileAudioDirName(to)};
  // Only folders that the two names can have, each one name inside the audio folder.
  if (!folders.from.empty() && (!audioDirFitsName(folders.from, from) || !audioDirFitsName(folders.to, to) ||
                                !validDocName(folders.from) || !validDocName(folders.to)))
    return drop("its audio folders are not the documents'");
  if (!foldersInside) return drop("the data or audio folder leads outside the project folder through a link");
  const std::string rootText = root.string();
  switch (fs::entryPresence(dataPathAt(rootText, to))) {
    case fs::Presence::Absent: fs::removeQuietly(record); return;  // cut short before anything else changed
    case fs::Presence::Unknown: log::always("[RenameFile] cannot finish renaming {:?} to {:?}", from, to); return;
    case fs::Presence::Present: break;
  }
  switch (fs::entryPresence(dataPathAt(rootText, from))) {
    case fs::Presence::Absent: fs::removeQuietly(record); return;  // cut short after the old data file went
    case fs::Presence::Unknown: log::always("[RenameFile] cannot finish renaming {:?} to {:?}", from, to); return;
    case fs::Presence::Present: break;
  }
  if (!renameWasUnderWay(rootText, from, to, folders))
    return drop(fmt::format("{:?} and {:?} are two documents, not one being renamed", from, to));
  if (oldDataEditedSince(record, dataPathAt(rootText, from), fromDigest))
    return drop(fmt::format("{:?} was saved after the rename began: both documents are kept", from));
  try {
    completeRename(root, from, to, folders, nullptr);
    log::always("[RenameFile] finished renaming {:?} to {:?}", from, to);
  } catch (const std::exception& e) {
    log::always("[RenameFile] renaming {:?} to {:?} undone: {}", from, to, e.what());
  }
}

// Whether the document `d` may take the name of the project folder's entry
// `name`: there is none, or it is the file the document was imported from
// (its stored source, or the same bytes under that name in a project folder
// that moved since).
static bool ownsProjectFile(const stdfs::path& root, const FileData& d, const std::string& name) {
  const stdfs::path file = root / name;
  if (fs::entryPresence(file) == fs::Presence::Absent) return true;
  const stdfs::path stored = stdfs::path(d.sourcePath).lexically_normal();
  if (!stored.is_absolute() || stored.filename() != name) return false;
  if (stored == file.lexically_normal()) return true;
  if (d.originalMd5.empty()) return false;
  try {
    return sourceDocumentMd5(file.string()) == d.originalMd5;
  } catch (const std::exception&) {
    return false;
  }
}

FileData renameFile(App& app, const std::string& fileName, const std::string& newNameIn) {
  std::unique_lock lock(app.mu);
  checkCallProject(app);
  // The folder does not move under a merge writing into it.
  waitForDocumentMerges(app, lock, fileName);
  std::string newName(utf8::trimSpace(newNameIn));
  FileData d = loadFileData(app, fileName);
  if (newName.empty() || newName == fileName) return d;
  std::string ext = pathExtension(fileName);
  if (!ext.empty() && !newName.ends_with(ext)) newName += ext;
  if (newName == fileName) return d;
  checkDocName(newName);
  checkProjectFolder(app);

  const stdfs::path root = stdfs::path(app.projectPath.get()).lexically_normal();
  stdfs::path newData = fileDataPath(app, newName);
  // Never fold this document into another one.
  if (fs::entryPresence(newData) != fs::Presence::Absent) throw OpError("name_exists");
  // A folder from before markers that this document shares with another
  // stays no one's under the new name too.
  markSharedAudioDirs(app, fileName);
  // Only the document's own audio folder moves: a folder that another
  // document also names stays where it is, and a document without a folder
  // of its own takes none under its new name (it gets a free one when it
  // first has audio).
  RenameFolders folders;
  folders.from = documentAudioDirName(app, fileName);
  stdfs::path oldDir = audioBasePath(app) / folders.from;
  const bool oldDirExists = !folders.from.empty() && fs::entryPresence(oldDir) == fs::Presence::Present;
  if (!oldDirExists) folders.from.clear();
  if (oldDirExists) {
    // A folder that suits the new name too (the names give the same folder)
    // stays; else the new name's, or a numbered one where that is another
    // document's (as a new document of that name would get).
    folders.to = audioDirFitsName(folders.from, newName) ? folders.from : renamedAudioDirName(app, fileName, newName);
  }
  // The audio a deleted document of the new name left behind stays its own:
  // taking the name would give this document two folders.
  if (const std::string kept = markedAudioDirName(app, newName); !kept.empty() && kept != folders.from)
    throw OpError("name_audio_kept");
  // A file of the project folder under the new name (a pending document, or
  // one removed from the project) would become this document's source, and a
  // reparse would put its text in place of this one's edits.
  if (!ownsProjectFile(root, d, newName)) throw OpError("name_exists");
  // The data file and the audio folder move only within the project's own folders.
  checkInsideProject(root, newData.parent_path());
  if (oldDirExists) checkInsideProject(root, oldDir.parent_path());
  // A rename writes a new data file and removes the old one: a data file that
  // is a link (to a file elsewhere, which would stop receiving the edits) is
  // refused as saves refuse it, and the mode the user set goes along.
  unsigned mode = 0644;
  const stdfs::path oldData = fileDataPath(app, fileName);
  if (struct stat st{}; ::lstat(oldData.c_str(), &st) == 0) {
    const std::string what = "cannot rename " + JsonWriter::quoted(fileName) + ": its data file " + oldData.string();
    if (S_ISLNK(st.st_mode)) throw OpError(what + " is a symbolic link, which is not written through");
    if (!S_ISREG(st.st_mode)) throw OpError(what + " is not a regular file");
    mode = st.st_mode & 0777;
  }

  if (oldDirExists && folders.from != folders.to) {
    std::string from = folders.from + "/";
    std::string to = folders.to + "/";
    for (auto& c : d.cellList()) {
      if (c.audioFile.empty()) continue;
      if (auto pos = c.audioFile.find(from); pos != std::string::npos) c.audioFile.replace(pos, from.size(), to);
    }
  }
  d.fileName = newName;
  // The old data file's digest lets the next opening tell it from one edited
  // after this (which it then never removes).
  const std::string oldDigest = digest::regularFileMd5(oldData, maxDataFileBytes());
  fs::writeFileAtomic(renameRecordPath(root),
                      dumpIndented(json{{"from", fileName},
                                        {"to", newName},
                                        {"fromAudioDir", folders.from},
                                        {"toAudioDir", folders.to},
                                        {"fromMd5", oldDigest}}),
                      0644);
  renameStep("record written");
  try {
    saveFileData(app, d);
  } catch (const std::exception&) {
    fs::removeQuietly(renameRecordPath(root));
    throw;
  }
  if (mode != 0644 && ::chmod(newData.c_str(), mode) != 0)
    log::always("[RenameFile] mode of {} not kept: {}", newData.string(), std::strerror(errno));
  renameStep("new data file written");
  completeRename(root, fileName, newName, folders, &app);
  // Said under the mutex, so that every page hears of it before any answer
  // that already finds the new name: an editor or a task holding the old
  // name follows it. A moved audio folder is named too: the audio links that
  // a merge answered before the rename point into the old one.
  json renamed{{"project", app.projectPath.get()}, {"from", fileName}, {"to", newName}};
  if (!folders.from.empty() && folders.from != folders.to)
    renamed["audioFolder"] = json{{"from", folders.from}, {"to", folders.to}};
  app.emit("file:renamed", renamed);
  return d;
}

std::string deleteFile(App& app, const std::string& fileName) {
  std::unique_lock lock(app.mu);
  if (app.projectPath.empty()) throw OpError("no project open");
  checkDocName(fileName);
  checkCallProject(app);
  // Nor does the folder change owner under a merge writing into it.
  waitForDocumentMerges(app, lock, fileName);
  stdfs::path p = fileDataPath(app, fileName);
  checkInsideProject(app.projectPath.get(), p.parent_path());
  // A document that is not there marks nothing.
  if (struct stat st{}; ::lstat(p.c_str(), &st) != 0)
    throw OpError("remove " + p.string() + ": " + std::strerror(errno));
  // A folder from before markers that it shares with another stays no one's:
  // marked while the data file still tells which folders it names, and
  // without that mark the survivor would take the folder, so the deletion
  // does not go on without it.
  markSharedAudioDirs(app, fileName, true);
  if (::unlink(p.c_str()) != 0) throw OpError("remove " + p.string() + ": " + std::strerror(errno));
  // The audio stays until deleteFileAudio: as the deleted document's, never a
  // later one's of this name. Marked once the data file is gone, which leaves
  // room for the marker on a full disk; a marker that still cannot be written
  // never keeps the document: it is held until it can be, and the next
  // opening marks a folder still naming a document without a data file as
  // its deletion's.
  const DeletedAudioDir left = markAudioDirDeleted(app, fileName);
  if (left.unmarked.empty()) return "";
  return "deleted " + JsonWriter::quoted(fileName) +
         ", but its kept audio is not marked as a deleted document's (a new document of that name would take it): " +
         left.unmarked;
}

void deleteFileAudio(App& app, const std::string& fileName) {
  std::string root = currentProjectPath(app);
  if (root.empty()) throw OpError("no project open");
  checkDocName(fileName);
  {
    // The folder does not go under a merge writing into it.
    std::unique_lock lock(app.mu);
    checkCallProject(app);
    waitForDocumentMerges(app, lock, fileName);
  }
  // Only the document's own folder: a folder that another document names is
  // never removed. A document just deleted (no data file) has the folder its
  // deletion left: the one still naming it when the deletion could not mark
  // it, else the one marked as its deletion's, never one that an earlier
  // deletion of that name kept, nor the one its name gives (another
  // document's folder, or none, when the deleted one had a numbered folder).
  std::string dirName;
  if (fs::entryPresence(dataPathAt(root, fileName)) == fs::Presence::Absent) {
    dirName = markedAudioDirName(app, fileName);
    if (dirName.empty()) dirName = deletedAudioDirName(app, fileName);
  }
  if (dirName.empty()) dirName = documentAudioDirName(app, fileName);
  if (dirName.empty()) {
    log::debug("[DeleteFileAudio] {:?} has no audio folder of its own", fileName);
    return;
  }
  stdfs::path dir = (audioBaseAt(root) / dirName).lexically_normal();
  if (dir.parent_path() != audioBaseAt(root)) throw OpError("invalid file name");
  log::debug("[DeleteFileAudio] fileName={:?} audioDir={:?}", fileName, dir.string());
  // The folder itself may be a link: only the link is removed. What holds it must be the project's own.
  checkInsideProject(root, dir.parent_path());
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(dir, ec))) {
    log::debug("[DeleteFileAudio] directory does not exist: {:?}", dir.string());
    return;
  }
  stdfs::remove_all(dir, ec);
  if (ec) {
    log::debug("[DeleteFileAudio] failed to remove: {}", ec.message());
    throw OpError(ec.message());
  }
  log::debug("[DeleteFileAudio] removed directory successfully");
  // The room it freed takes the marks that a full disk held back.
  {
    std::lock_guard lock(app.mu);
    if (app.projectPath == root) writeHeldAudioMarks(app);
  }
}

bool confirmDeleteFile(App& app, const std::string& fileName) {
  std::string answer = dialogs().question("确认删除", "确定删除 \"" + fileName + "\" 吗？", {"删除", "取消"}, "取消");
  if (answer != "删除") return false;
  std::lock_guard lock(app.mu);
  if (app.projectPath.empty() || !validDocName(fileName)) return true;
  const stdfs::path p = fileDataPath(app, fileName);
  checkInsideProject(app.projectPath.get(), p.parent_path());
  std::error_code ec;
  stdfs::remove(p, ec);
  return true;
}

bool checkFileChanged(App& app, const std::string& fileName) {
  std::string root = currentProjectPath(app);
  if (root.empty()) return false;
  auto d = loadDataAt(root, fileName);
  if (!d || d->originalMd5.empty()) return false;
  const stdfs::path src = documentSource(root, fileName, &*d).path;
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return false;
  try {
    return sourceDocumentMd5(src) != d->originalMd5;
  } catch (const fs::ReadError& e) {
    throw OpError("cannot read the source file " + src.string() + ": " + sourceReadReason(e, src.string()));
  } catch (const std::exception& e) {
    // Not a change the user could reparse from: said as what it is.
    std::string reason = e.what();
    for (const char* verb : {"open ", "read "})
      if (const std::string prefix = verb + src.string() + ": "; reason.starts_with(prefix))
        reason.erase(0, prefix.size());
    throw OpError("cannot read the source file " + src.string() + ": " + reason);
  }
}

bool removeFileFromProject(App& app, const std::string& fileName) {
  // A page whose project another page replaced never hides a document of the
  // one open now. Checked without the application mutex, which a long import
  // holds: the list is no document's data.
  checkCallProject(app);
  auto list = loadIgnoreList(app);
  if (std::find(list.begin(), list.end(), fileName) != list.end()) return true;
  list.push_back(fileName);
  saveIgnoreList(app, list);
  return true;
}

RawJson renamedFileReply(App& app, const FileData& d) {
  std::string text = encodeFileData(d, false);
  ResourceResolver resolver = newResourceResolver(app);
  const CellAudioResources res = d.cells ? fillCellAudioResources(*d.cells, resolver) : CellAudioResources{};
  JsonWriter w(false);
  w.beginObject();
  w.key("audioUrls");
  w.beginObject();
  for (const auto& [id, url] : res.audioUrls) {
    w.key(id);
    w.string(url);
  }
  w.endObject();
  w.key("audioExists");
  w.beginObject();
  for (const auto& [id, ok] : res.audioExists) {
    w.key(id);
    w.boolean(ok);
  }
  w.endObject();
  w.endObject();
  // The document's object, the two maps after its own keys.
  text.pop_back();
  text += "," + w.take().substr(1);
  return {std::move(text)};
}

void bindProject(Bindings& b) {
  b.add("GetRecentProjects", [](App&) {
    json arr = json::array();
    for (const auto& e : loadRecent()) arr.push_back(toJson(e));
    return arr;
  });
  b.add("RemoveRecent", [](App& a, std::string path) { removeRecent(path, &a); });
  b.add("OpenProjectDialog", [](App& a) { return toJson(openProjectDialog(a)); });
  b.add("SelectDirectory", [](App&) { return selectDirectory(); });
  b.add("GetDefaultProjectDir", [](App&) { return getDefaultProjectDir(); });
  b.add("CreateProject",
        [](App& a, std::string parent, std::string name) { return toJson(createProject(a, parent, name)); });
  b.add("OpenProject", [](App& a, std::string folder) { return toJson(openProject(a, folder)); });
  b.add("ListFiles", [](App& a) {
    json arr = json::array();
    for (const auto& f : listFiles(a)) arr.push_back(toJson(f));
    return arr;
  });
  b.add("GetFileStatuses", [](App& a) {
    auto list = getFileStatuses(a);
    if (!list) return json(nullptr);
    json arr = json::array();
    for (const auto& s : *list) arr.push_back(toJson(s));
    return arr;
  });
  b.add("SupportsCreatedTime", [](App&) { return true; });

  b.add("CreateNewFile", [](App& a) { return fileDataReply(createNewFile(a)); });
  b.add("RenameFile", [](App& a, std::string f, std::string n) { return renamedFileReply(a, renameFile(a, f, n)); });
  b.add("DeleteFile", [](App& a, std::string f) {
    const std::string note = deleteFile(a, f);
    return note.empty() ? json(nullptr) : json(note);
  });
  b.add("DeleteFileAudio", [](App& a, std::string f) { deleteFileAudio(a, f); });
  b.add("ConfirmDeleteFile", [](App& a, std::string f) { return confirmDeleteFile(a, f); });
  b.add("CheckFileChanged", [](App& a, std::string f) { return checkFileChanged(a, f); });
  b.add("RemoveFileFromProject", [](App& a, std::string f) { return removeFileFromProject(a, f); });
}

}  // namespace pell
