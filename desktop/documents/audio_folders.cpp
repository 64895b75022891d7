// Which folder under dravik_audio holds a document's audio.
#include "documents/audio_folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/fs.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/project_layout.h"
#include "documents/cell_data.h"

namespace pell {

namespace stdfs = std::filesystem;

namespace {

// The numbered names tried after a document's own name is taken.
constexpr int kMaxFolderNumber = 999;

std::string numbered(std::string_view base, int n) { return std::string(base) + " (" + std::to_string(n) + ")"; }

// The name before a " (n)" ending (n from 2 to kMaxFolderNumber, written
// without leading zeros); nullopt for a name without one.
std::optional<std::string> numberedBase(std::string_view name) {
  if (name.size() < 5 || name.back() != ')') return std::nullopt;
  const size_t open = name.rfind(" (");
  if (open == std::string_view::npos || open == 0) return std::nullopt;
  const std::string_view digits = name.substr(open + 2, name.size() - open - 3);
  if (digits.empty() || digits.size() > 3 || digits[0] == '0') return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 2) return std::nullopt;
  return std::string(name.substr(0, open));
}

// What a marker that cannot be read (or a folder that cannot be looked into)
// is taken to say: it names no document.
constexpr std::string_view kUnreadableMark = "/unreadable";

// The marker of `dir` as the disk has it; nullopt when there is none.
std::optional<std::string> diskMark(const stdfs::path& dir) {
  try {
    return fs::readRegularFileIfPresent(dir / kAudioFolderMarker, 4096);
  } catch (const std::exception&) {
    return std::string(kUnreadableMark);
  }
}

// Markers decided but not written, per application, for the project opened
// at `epoch`: each for the folder (by path) that was there when it was
// decided (its device and inode), never for one made in its place since.
struct HeldMark {
  std::string text;
  dev_t dev = 0;
  ino_t ino = 0;
};
struct HeldMarks {
  uint64_t epoch = 0;
  std::map<std::string, HeldMark> byDir;
};
struct HeldRegistry {
  std::mutex mu;  // also held while any marker is written through it
  std::map<const App*, HeldMarks> byApp;
};
HeldRegistry& held() {
  static HeldRegistry* r = new HeldRegistry;  // never destroyed: read while the program exits
  return *r;
}

std::string heldKey(const stdfs::path& dir) { return dir.lexically_normal().string(); }

bool isFolder(const stdfs::path& dir, struct stat& st) { return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode); }

bool sameFolder(const stdfs::path& dir, const HeldMark& m) {
  struct stat st {};
  return isFolder(dir, st) && st.st_dev == m.dev && st.st_ino == m.ino;
}

// The held markers of the app's open project (those of an earlier opening
// dropped). The caller holds held().mu.
HeldMarks& heldOf(const App& app) {
  HeldMarks& h = held().byApp[&app];
  if (const uint64_t epoch = app.projectEpoch.load(); h.epoch != epoch) {
    h.byDir.clear();
    h.epoch = epoch;
  }
  return h;
}

std::optional<std::string> heldMark(const App& app, const stdfs::path& dir) {
  std::lock_guard l(held().mu);
  auto a = held().byApp.find(&app);
  if (a == held().byApp.end() || a->second.epoch != app.projectEpoch.load()) return std::nullopt;
  auto it = a->second.byDir.find(heldKey(dir));
  if (it == a->second.byDir.end()) return std::nullopt;
  if (!sameFolder(dir, it->second)) {
    a->second.byDir.erase(it);
    return std::nullopt;
  }
  return it->second.text;
}

// Writes the marker; when it cannot be written and `hold`, holds it for the
// folder and throws (else throws, leaving what was held).
void writeMark(const App& app, const stdfs::path& dir, const std::string& text, bool hold) {
  std::lock_guard l(held().mu);
  HeldMarks& h = heldOf(app);
  try {
    markAudioDir(dir, text);
    h.byDir.erase(heldKey(dir));
  } catch (const std::exception&) {
    struct stat st {};
    if (hold && isFolder(dir, st)) h.byDir[heldKey(dir)] = HeldMark{text, st.st_dev, st.st_ino};
    throw;
  }
}

// Holds the marker for the folder without writing it; false when the folder is not there.
bool holdMark(const App& app, const stdfs::path& dir, const std::string& text) {
  std::lock_guard l(held().mu);
  struct stat st {};
  if (!isFolder(dir, st)) return false;
  heldOf(app).byDir[heldKey(dir)] = HeldMark{text, st.st_dev, st.st_ino};
  return true;
}

// The marker of `dir` as this program reads it: the one held for it, else
// the disk's; kUnreadableMark for one that cannot be read.
std::optional<std::string> markerText(const App& app, const stdfs::path& dir) {
  if (auto h = heldMark(app, dir)) return h;
  return diskMark(dir);
}

enum class Mark { None, This, Other };

// Who the marker in `dir` names. A marker (or folder) that cannot be read
// counts as another document's.
Mark markOf(const App& app, const stdfs::path& dir, const std::string& fileName) {
  const auto text = markerText(app, dir);
  if (!text) return Mark::None;
  return *text == fileName ? Mark::This : Mark::Other;
}

// The documents of the open project (their cell data files) other than `self`.
std::vector<std::string> otherDocuments(const App& app, const std::string& self) {
  std::vector<std::string> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(filesMetaPath(app), ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.size() <= 5 || !n.ends_with(".json")) continue;
    n.resize(n.size() - 5);
    if (n == self || !validDocName(n)) continue;
    out.push_back(std::move(n));
  }
  return out;
}

bool freeFor(const App& app, const std::string& dirName, const std::string& fileName) {
  return !audioDirNamedByOthers(app, dirName, fileName);
}

// The folder whose marker names the document: the one its name gives, else
// the lowest numbered one; "" when none.
std::string markedFor(const App& app, const std::string& fileName) {
  const std::string own = fileAudioDirName(fileName);
  const stdfs::path base = audioBasePath(app);
  if (markOf(app, base / own, fileName) == Mark::This) return own;
  std::vector<std::string> numberedMine;
  std::error_code ec;
  for (stdfs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (auto b = numberedBase(n); b && *b == own && markOf(app, it->path(), fileName) == Mark::This)
      numberedMine.push_back(n);
  }
  if (!numberedMine.empty()) return *std::min_element(numberedMine.begin(), numberedMine.end());
  return "";
}

// The document's folder when it has one: the folder its name gives or a
// numbered one that its marker names, else its name's folder when no other
// document claims that (no marker, no cells of another document in it).
std::string resolve(const App& app, const std::string& fileName) {
  if (std::string marked = markedFor(app, fileName); !marked.empty()) return marked;
  const std::string own = fileAudioDirName(fileName);
  const stdfs::path base = audioBasePath(app);
  if (markOf(app, base / own, fileName) == Mark::None && fs::entryPresence(base / own) != fs::Presence::Unknown &&
      freeFor(app, own, fileName))
    return own;
  return "";
}

// Whether the folder holds anything besides the temporaries of saves
// (tempNameWriter's names); true when it cannot be looked into.
bool holdsMoreThanTemporaries(const stdfs::path& dir) {
  const fs::Presence presence = fs::entryPresence(dir);
  if (presence == fs::Presence::Absent) return false;
  std::error_code ec;
  if (presence == fs::Presence::Unknown || !stdfs::is_directory(stdfs::symlink_status(dir, ec))) return true;
  stdfs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (!fs::tempNameWriter(n)) return true;
  }
  return static_cast<bool>(ec);
}

}  // namespace

bool audioDirFitsName(std::string_view dirName, std::string_view fileName) {
  const std::string own = fileAudioDirName(fileName);
  if (dirName == own) return true;
  auto b = numberedBase(dirName);
  return b && *b == own;
}

bool audioDirNamedByOthers(const App& app, const std::string& dirName, const std::string& fileName) {
  const std::string prefix = dirName + "/";
  // Every document is asked, not only those whose name gives the folder: a
  // document renamed while its cells named audio in a folder it shared keeps
  // naming it under a name that gives another.
  for (const std::string& other : otherDocuments(app, fileName)) {
    try {
      // Read without keeping it decoded: a walk over all documents must not push the open ones out.
      auto d = peekFileDataAt(filesMetaPath(app) / (other + ".json"), other);
      if (!d->cells) continue;
      for (const Cell& c : *d->cells)
        if (c.audioFile.starts_with(prefix)) return true;
    } catch (const std::exception& e) {
      // One that cannot be read is taken to use the folder only where it could
      // have (its name gives it): a damaged document elsewhere in the project
      // does not take every folder from the others. Nor every numbered one of
      // its name: only one that holds something (numbered folders are this
      // version's, marked before anything is named in them), so that a
      // document of a name that gives the same folders still gets one. The
      // temporaries of a save or merge writing into a folder it picked are
      // not something: the folder stays the picker's when it claims it.
      if (!audioDirFitsName(dirName, other)) continue;
      if (dirName != fileAudioDirName(other) && !holdsMoreThanTemporaries(audioBasePath(app) / dirName)) continue;
      log::debug("[AudioFolder] {} counts as using {}: {}", other, dirName, e.what());
      return true;
    }
  }
  return false;
}

std::string documentAudioDirName(const App& app, const std::string& fileName) {
  if (!validDocName(fileName) || app.projectPath.empty()) return "";
  return resolve(app, fileName);
}

std::string markedAudioDirName(const App& app, const std::string& fileName) {
  if (!validDocName(fileName) || app.projectPath.empty()) return "";
  return markedFor(app, fileName);
}

void writeHeldAudioMarks(const App& app) {
  std::lock_guard l(held().mu);
  auto a = held().byApp.find(&app);
  if (a == held().byApp.end() || a->second.epoch != app.projectEpoch.load()) return;
  auto& byDir = a->second.byDir;
  for (auto it = byDir.begin(); it != byDir.end();) {
    const stdfs::path dir(it->first);
    if (!sameFolder(dir, it->second)) {
      it = byDir.erase(it);
      continue;
    }
    try {
      markAudioDir(dir, it->second.text);
      log::debug("[AudioFolder] held marker of {} written: {:?}", it->first, it->second.text);
      it = byDir.erase(it);
    } catch (const std::exception&) {
      ++it;
    }
  }
}

void checkNoHeldAudioOfName(const App& app, const std::string& fileName) {
  writeHeldAudioMarks(app);
  std::lock_guard l(held().mu);
  auto a = held().byApp.find(&app);
  if (a == held().byApp.end() || a->second.epoch != app.projectEpoch.load()) return;
  for (const auto& [key, m] : a->second.byDir) {
    const stdfs::path dir(key);
    if (m.text == fileName || !sameFolder(dir, m) || diskMark(dir) != fileName) continue;
    std::string reason = "it cannot be written";
    try {
      markAudioDir(dir, m.text);
      continue;
    } catch (const std::exception& e) {
      reason = e.what();
    }
    throw OpError("cannot make a document named " + JsonWriter::quoted(fileName) +
                  " while the audio a deleted document of that name kept in " + dir.string() +
                  " is not marked as kept: " + reason);
  }
}

void markSharedAudioDirs(const App& app, const std::string& fileName, bool strict) {
  writeHeldAudioMarks(app);
  const stdfs::path base = audioBasePath(app);
  if (strict && validDocName(fileName)) {
    // The folder its name gives, held as shared (the opening found another
    // document's cells in it) but not marked on disk: without this document
    // the next opening would hand it to the one whose cells name it.
    const std::string own = fileAudioDirName(fileName);
    const stdfs::path dir = base / own;
    std::error_code ec;
    if (stdfs::is_directory(stdfs::symlink_status(dir, ec)) && markerText(app, dir) == kSharedAudioFolderMark &&
        !diskMark(dir)) {
      try {
        checkInsideProject(app.projectPath.get(), dir);
        writeMark(app, dir, std::string(kSharedAudioFolderMark), true);
      } catch (const std::exception& e) {
        throw OpError("cannot mark the audio folder " + dir.string() + " as shared by several documents: " + e.what());
      }
    }
  }
  std::shared_ptr<const FileData> d;
  try {
    d = loadFileDataShared(app, fileName);
  } catch (const std::exception&) {
    return;
  }
  if (!d->cells) return;
  std::set<std::string> folders;
  for (const Cell& c : *d->cells)
    if (const size_t slash = c.audioFile.find('/'); slash != std::string::npos)
      folders.insert(c.audioFile.substr(0, slash));
  for (const std::string& f : folders) {
    if (!validDocName(f)) continue;  // only a folder directly inside the audio folder
    const stdfs::path dir = base / f;
    std::error_code ec;
    if (!stdfs::is_directory(stdfs::symlink_status(dir, ec))) continue;
    // A deletion relies on the mark on disk: one only held (the opening could
    // not write it) is written now or refuses the deletion.
    const auto mark = markerText(app, dir);
    if (mark && !(strict && *mark == kSharedAudioFolderMark && !diskMark(dir))) continue;
    if (!mark && !audioDirNamedByOthers(app, f, fileName)) continue;
    try {
      checkInsideProject(app.projectPath.get(), dir);
      writeMark(app, dir, std::string(kSharedAudioFolderMark), true);
      log::debug("[AudioFolder] {} holds audio of several documents: marked as no one's", dir.string());
    } catch (const std::exception& e) {
      if (strict)
        throw OpError("cannot mark the audio folder " + dir.string() + " as shared by several documents: " + e.what());
      log::always("[AudioFolder] {} not marked as shared: {}", dir.string(), e.what());
    }
  }
}

std::string keptAudioMark(std::string_view fileName) { return "/kept/" + std::string(fileName); }
std::string deletedAudioMark(std::string_view fileName) { return "/deleted/" + std::string(fileName); }

namespace {

// The folders under dravik_audio that the name can have (its own, numbered
// ones) whose marker is `mark`, in name order.
std::vector<std::string> foldersMarked(const App& app, const std::string& fileName, const std::string& mark) {
  std::vector<std::string> out;
  const stdfs::path base = audioBasePath(app);
  std::error_code ec;
  for (stdfs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (audioDirFitsName(n, fileName) && markerText(app, it->path()) == mark) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

bool audioDirKeptByDeletion(const App& app, const stdfs::path& dir, const std::string& fileName) {
  const auto text = markerText(app, dir);
  return text && (*text == keptAudioMark(fileName) || *text == deletedAudioMark(fileName));
}

DeletedAudioDir markAudioDirDeleted(const App& app, const std::string& fileName) {
  DeletedAudioDir out;
  if (!validDocName(fileName) || app.projectPath.empty()) return out;
  writeHeldAudioMarks(app);
  const stdfs::path base = audioBasePath(app);
  bool earlierOnDisk = true;
  // A folder that a link leads out of the project is not written (nor ever
  // removed from here). A marker that cannot be written is held: true then too.
  auto mark = [&](const std::string& name, const std::string& text, std::string_view what, bool write) {
    const stdfs::path dir = base / name;
    try {
      checkInsideProject(app.projectPath.get(), dir);
    } catch (const std::exception& e) {
      log::always("[AudioFolder] {} not marked as {}: {}", dir.string(), what, e.what());
      return false;
    }
    if (write) {
      try {
        writeMark(app, dir, text, true);
        return true;
      } catch (const std::exception& e) {
        log::always("[AudioFolder] {} not marked as {} (held until it can be): {}", dir.string(), what, e.what());
      }
    }
    if (holdMark(app, dir, text)) return true;
    if (out.unmarked.empty()) out.unmarked = "cannot mark the audio folder " + dir.string();
    return false;
  };
  // An earlier deletion's folder is no longer one that a deletion with audio may remove.
  for (const std::string& name : foldersMarked(app, fileName, deletedAudioMark(fileName))) {
    mark(name, keptAudioMark(fileName), "kept audio", true);
    if (diskMark(base / name) != keptAudioMark(fileName)) earlierOnDisk = false;
  }
  const std::string name = documentAudioDirName(app, fileName);
  if (name.empty()) return out;
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::symlink_status(base / name, ec))) return out;
  // While an earlier deletion's folder still reads as the one to remove on
  // disk, this one keeps naming the document there (the latest deletion's
  // folder for the next opening); its mark is held meanwhile.
  if (mark(name, deletedAudioMark(fileName), "the audio of a deleted document", earlierOnDisk)) out.folder = name;
  return out;
}

std::string deletedAudioDirName(const App& app, const std::string& fileName) {
  if (!validDocName(fileName) || app.projectPath.empty()) return "";
  const auto found = foldersMarked(app, fileName, deletedAudioMark(fileName));
  return found.empty() ? "" : found.front();
}

std::string returningCellAudio(const App& app, const std::string& fileName, const std::string& audioFile) {
  const size_t slash = audioFile.find('/');
  if (slash == std::string::npos || app.projectPath.empty()) return "";
  const std::string folder = audioFile.substr(0, slash), file = audioFile.substr(slash + 1);
  // One file directly in one folder directly inside the audio folder.
  if (!validDocName(folder) || !validDocName(file)) return "";
  const stdfs::path base = audioBasePath(app);
  try {
    checkInsideProject(app.projectPath.get(), base);
  } catch (const std::exception&) {
    return "";
  }
  auto holds = [&](const std::string& dir) {
    std::error_code ec;
    return stdfs::is_directory(stdfs::symlink_status(base / dir, ec)) &&
           stdfs::is_regular_file(stdfs::symlink_status(base / dir / file, ec));
  };
  const std::string own = documentAudioDirName(app, fileName);
  if (!own.empty() && holds(own)) return own + "/" + file;
  if (folder == own) return "";
  // Another document's folder, or one a deletion kept: never linked from here.
  if (markOf(app, base / folder, fileName) == Mark::Other && markerText(app, base / folder) != kSharedAudioFolderMark)
    return "";
  return holds(folder) ? audioFile : "";
}

std::string pickDocumentAudioDirName(const App& app, const std::string& fileName) {
  checkDocName(fileName);
  if (app.projectPath.empty()) throw OpError("no project open");
  writeHeldAudioMarks(app);
  if (std::string mine = resolve(app, fileName); !mine.empty()) return mine;
  const std::string own = fileAudioDirName(fileName);
  const stdfs::path base = audioBasePath(app);
  for (int n = 2; n <= kMaxFolderNumber; ++n) {
    const std::string name = numbered(own, n);
    const stdfs::path dir = base / name;
    // A folder left empty (by a save that failed before its marker) can be taken again.
    const auto presence = fs::entryPresence(dir);
    std::error_code ec;
    const bool unused =
        presence == fs::Presence::Absent || (presence == fs::Presence::Present && !stdfs::is_symlink(dir, ec) &&
                                             stdfs::is_directory(dir, ec) && stdfs::is_empty(dir, ec) && !ec);
    if (unused && freeFor(app, name, fileName)) return name;
  }
  throw OpError("no free audio folder for " + fileName);
}

std::string claimDocumentAudioDir(const App& app, const std::string& fileName, const std::string& picked) {
  markSharedAudioDirs(app, fileName);
  std::string name;
  if (!picked.empty()) {
    // The folder picked earlier, which this save or merge has been writing into meanwhile.
    name = resolve(app, fileName);
    if (name.empty() && picked != fileAudioDirName(fileName) && audioDirFitsName(picked, fileName) &&
        markOf(app, audioBasePath(app) / picked, fileName) == Mark::None && freeFor(app, picked, fileName))
      name = picked;
  }
  if (name.empty()) name = pickDocumentAudioDirName(app, fileName);
  const stdfs::path dir = audioBasePath(app) / name;
  checkInsideProject(app.projectPath.get(), dir);
  checkInsideAudioFolder(dir);
  fs::ensureDir(dir);
  // Written also where it is only held: the audio about to land is kept by the mark on disk.
  if (diskMark(dir) != fileName) writeMark(app, dir, fileName, false);
  return name;
}

void settleAudioFolderOwners(const App& app) {
  if (app.projectPath.empty()) return;
  {
    // What an earlier opening held is decided again from the disk.
    std::lock_guard l(held().mu);
    heldOf(app).byDir.clear();
  }
  const stdfs::path base = audioBasePath(app);
  try {
    checkInsideProject(app.projectPath.get(), base);
  } catch (const std::exception&) {
    return;
  }
  // Writes the decided marker, held when it cannot be written.
  auto settle = [&](const std::string& name, const std::string& mark) {
    try {
      writeMark(app, base / name, mark, true);
      log::debug("[AudioFolder] folder {} marked {:?}", name, mark);
    } catch (const std::exception& e) {
      log::always("[AudioFolder] folder {} not marked {:?} (held until it can be): {}", (base / name).string(), mark,
                  e.what());
    }
  };
  std::vector<std::string> unmarked;
  // The folders whose marker names a document, by that name.
  std::map<std::string, std::vector<std::string>> namingDoc;
  std::error_code ec;
  for (stdfs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    const std::string n = it->path().filename().string();
    if (!validDocName(n) || !it->is_directory(sec) || it->is_symlink(sec)) continue;
    const auto mark = diskMark(it->path());
    if (mark && validDocName(*mark)) namingDoc[*mark].push_back(n);
    if (mark || fs::entryPresence(it->path() / kAudioFolderMarker) != fs::Presence::Absent ||
        !audioDirHasAudio(it->path()))
      continue;
    unmarked.push_back(n);
  }
  // A folder still naming a document without a data file is its deletion's
  // (one that could not mark it, or was cut short before it did): the latest
  // one of that name, so an earlier deletion's folder becomes a kept one. A
  // document of that name imported later never takes it.
  for (const auto& [doc, folders] : namingDoc) {
    const fs::Presence presence = fs::entryPresence(fileDataPath(app, doc));
    if (presence == fs::Presence::Present && folders.size() > 1) {
      // Several folders naming one document (a deletion whose mark could not
      // be written, then a new document of that name): the ones its cells
      // name no audio in are the deletion's, kept.
      std::set<std::string> named;
      try {
        auto d = peekFileDataAt(filesMetaPath(app) / (doc + ".json"), doc);
        if (d->cells)
          for (const Cell& c : *d->cells)
            if (const size_t slash = c.audioFile.find('/'); slash != std::string::npos)
              named.insert(c.audioFile.substr(0, slash));
      } catch (const std::exception&) {
        continue;
      }
      if (std::none_of(folders.begin(), folders.end(), [&](const std::string& f) { return named.count(f) > 0; }))
        continue;
      for (const std::string& name : folders)
        if (!named.count(name)) settle(name, keptAudioMark(doc));
      continue;
    }
    if (presence != fs::Presence::Absent) continue;
    const std::string latest = markedFor(app, doc);
    for (const std::string& name : foldersMarked(app, doc, deletedAudioMark(doc))) settle(name, keptAudioMark(doc));
    for (const std::string& name : folders) settle(name, name == latest ? deletedAudioMark(doc) : keptAudioMark(doc));
  }
  if (unmarked.empty()) return;
  // Which documents' cells name audio in which folder, read once.
  const std::vector<std::string> docs = otherDocuments(app, "");
  std::map<std::string, std::set<std::string>> namedBy;
  std::vector<std::string> unreadable;
  for (const std::string& doc : docs) {
    try {
      auto d = peekFileDataAt(filesMetaPath(app) / (doc + ".json"), doc);
      if (!d->cells) continue;
      for (const Cell& c : *d->cells)
        if (const size_t slash = c.audioFile.find('/'); slash != std::string::npos)
          namedBy[c.audioFile.substr(0, slash)].insert(doc);
    } catch (const std::exception&) {
      unreadable.push_back(doc);
    }
  }
  for (const std::string& name : unmarked) {
    if (std::any_of(unreadable.begin(), unreadable.end(),
                    [&](const std::string& doc) { return audioDirFitsName(name, doc); }))
      continue;
    // The documents whose name gives the folder.
    std::vector<std::string> given;
    for (const std::string& doc : docs)
      if (fileAudioDirName(doc) == name) given.push_back(doc);
    std::string mark;
    const std::set<std::string>& by = namedBy[name];
    if (by.size() == 1) {
      // Not the one's whose cells name it when another document's name gives
      // it too (an earlier version gave it to both: its other files, and the
      // book, may be the other's).
      const std::string& only = *by.begin();
      const bool givenToAnother =
          std::any_of(given.begin(), given.end(), [&](const std::string& doc) { return doc != only; });
      mark = audioDirFitsName(name, only) && !givenToAnother ? only : std::string(kSharedAudioFolderMark);
    } else if (by.empty()) {
      // Nothing ties its files to a document of that name (one imported since
      // the audio was made, or whose earlier cells made it): kept, not taken.
      mark = given.size() > 1 ? std::string(kSharedAudioFolderMark) : keptAudioMark(given.empty() ? name : given[0]);
    } else {
      mark = kSharedAudioFolderMark;
    }
    settle(name, mark);
  }
}

namespace {

// The merges running, per application and document.
struct MergeRegistry {
  std::mutex mu;
  std::map<std::pair<const App*, std::string>, int> running;
  std::condition_variable_any ended;
};
MergeRegistry& merges() {
  static MergeRegistry* r = new MergeRegistry;  // never destroyed: a merge may end while the program exits
  return *r;
}

}  // namespace

DocumentMerge::DocumentMerge(App& app, std::string fileName) : app_(app), fileName_(std::move(fileName)) {
  std::lock_guard l(merges().mu);
  ++merges().running[{&app_, fileName_}];
}

DocumentMerge::~DocumentMerge() {
  // Under app.mu, so that a waiter between its look and its wait cannot miss the end.
  std::lock_guard lock(app_.mu);
  {
    std::lock_guard l(merges().mu);
    auto it = merges().running.find({&app_, fileName_});
    if (it != merges().running.end() && --it->second <= 0) merges().running.erase(it);
  }
  merges().ended.notify_all();
}

void waitForDocumentMerges(App& app, std::unique_lock<std::mutex>& lock, const std::string& fileName) {
  const uint64_t epoch = app.projectEpoch;
  merges().ended.wait(lock, [&] {
    std::lock_guard l(merges().mu);
    return !merges().running.count({&app, fileName});
  });
  if (app.projectEpoch != epoch) throw OpError("the project was closed while " + fileName + " was being merged");
}

void markAudioDir(const stdfs::path& dir, const std::string& fileName) {
  fs::writeFileAtomic(dir / kAudioFolderMarker, fileName);
}

void markAudioDir(const App& app, const stdfs::path& dir, const std::string& fileName) {
  writeMark(app, dir, fileName, false);
}

std::string renamedAudioDirName(const App& app, const std::string& fileName, const std::string& newName) {
  const std::string own = fileAudioDirName(newName);
  const stdfs::path base = audioBasePath(app);
  // A folder that a deletion of the new name left is said as such: no document has that name.
  if (audioDirKeptByDeletion(app, base / own, newName)) throw OpError("name_audio_kept");
  const fs::Presence presence = fs::entryPresence(base / own);
  if (presence == fs::Presence::Absent && !audioDirNamedByOthers(app, own, fileName)) return own;
  // Another document's folder: the new name gets a numbered one. A folder
  // that is no document's for certain (unmarked, or its marker unreadable)
  // is not passed over silently.
  if (presence == fs::Presence::Present) {
    const auto mark = markerText(app, base / own);
    if (!mark || *mark == kUnreadableMark || *mark == newName) throw OpError("name_exists");
  } else if (presence == fs::Presence::Unknown) {
    throw OpError("name_exists");
  }
  for (int n = 2; n <= kMaxFolderNumber; ++n) {
    const std::string name = numbered(own, n);
    if (fs::entryPresence(base / name) == fs::Presence::Absent && freeFor(app, name, fileName)) return name;
  }
  throw OpError("name_exists");
}

void checkInsideAudioFolder(const stdfs::path& dir) {
  if (!fs::isInside(dir.parent_path(), dir))
    throw OpError(dir.lexically_normal().string() + " leads outside the project's audio folder through a link");
}

bool audioDirHasAudio(const stdfs::path& dir) {
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != kAudioFolderMarker) return true;
  return false;
}

}  // namespace pell
