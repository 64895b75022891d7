// Which folder under dravik_audio holds a document's audio.
#include "documents/audio_folders.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/fs.h"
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

enum class Mark { None, This, Other };

// Who the marker in `dir` names. A marker (or folder) that cannot be read
// counts as another document's.
Mark markOf(const stdfs::path& dir, const std::string& fileName) {
  try {
    auto text = fs::readRegularFileIfPresent(dir / kAudioFolderMarker, 4096);
    if (!text) return Mark::None;
    return *text == fileName ? Mark::This : Mark::Other;
  } catch (const std::exception&) {
    return Mark::Other;
  }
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
  if (markOf(base / own, fileName) == Mark::This) return own;
  std::vector<std::string> numberedMine;
  std::error_code ec;
  for (stdfs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (auto b = numberedBase(n); b && *b == own && markOf(it->path(), fileName) == Mark::This)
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
  if (markOf(base / own, fileName) == Mark::None && fs::entryPresence(base / own) != fs::Presence::Unknown &&
      freeFor(app, own, fileName))
    return own;
  return "";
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
      // does not take every folder from the others.
      if (!audioDirFitsName(dirName, other)) continue;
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

void markSharedAudioDirs(const App& app, const std::string& fileName, bool strict) {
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
  const stdfs::path base = audioBasePath(app);
  for (const std::string& f : folders) {
    if (!validDocName(f)) continue;  // only a folder directly inside the audio folder
    const stdfs::path dir = base / f;
    std::error_code ec;
    if (!stdfs::is_directory(stdfs::symlink_status(dir, ec)) || markOf(dir, fileName) != Mark::None ||
        !audioDirNamedByOthers(app, f, fileName))
      continue;
    try {
      checkInsideProject(app.projectPath.get(), dir);
      markAudioDir(dir, std::string(kSharedAudioFolderMark));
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

std::optional<std::string> markerText(const stdfs::path& dir) {
  try {
    return fs::readRegularFileIfPresent(dir / kAudioFolderMarker, 4096);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The folders under dravik_audio that the name can have (its own, numbered
// ones) whose marker is `mark`, in name order.
std::vector<std::string> foldersMarked(const App& app, const std::string& fileName, const std::string& mark) {
  std::vector<std::string> out;
  const stdfs::path base = audioBasePath(app);
  std::error_code ec;
  for (stdfs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (audioDirFitsName(n, fileName) && markerText(it->path()) == mark) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

bool audioDirKeptByDeletion(const stdfs::path& dir, const std::string& fileName) {
  const auto text = markerText(dir);
  return text && (*text == keptAudioMark(fileName) || *text == deletedAudioMark(fileName));
}

DeletedAudioDir markAudioDirDeleted(const App& app, const std::string& fileName) {
  DeletedAudioDir out;
  if (!validDocName(fileName) || app.projectPath.empty()) return out;
  const stdfs::path base = audioBasePath(app);
  // A folder that a link leads out of the project is not written (nor ever removed from here).
  auto mark = [&](const std::string& name, const std::string& text, std::string_view what) {
    const stdfs::path dir = base / name;
    try {
      checkInsideProject(app.projectPath.get(), dir);
    } catch (const std::exception& e) {
      log::always("[AudioFolder] {} not marked as {}: {}", dir.string(), what, e.what());
      return false;
    }
    try {
      markAudioDir(dir, text);
    } catch (const std::exception& e) {
      log::always("[AudioFolder] {} not marked as {}: {}", dir.string(), what, e.what());
      if (out.unmarked.empty()) out.unmarked = "cannot mark the audio folder " + dir.string() + ": " + e.what();
      return false;
    }
    return true;
  };
  // An earlier deletion's folder is no longer one that a deletion with audio may remove.
  for (const std::string& name : foldersMarked(app, fileName, deletedAudioMark(fileName)))
    mark(name, keptAudioMark(fileName), "kept audio");
  const std::string name = documentAudioDirName(app, fileName);
  if (name.empty()) return out;
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::symlink_status(base / name, ec))) return out;
  // While an earlier deletion's folder still reads as the one to remove, this
  // one keeps naming the document (the folder deleteFileAudio looks for first).
  if (!out.unmarked.empty()) return out;
  if (mark(name, deletedAudioMark(fileName), "the audio of a deleted document")) out.folder = name;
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
  if (markOf(base / folder, fileName) == Mark::Other && markerText(base / folder) != kSharedAudioFolderMark) return "";
  return holds(folder) ? audioFile : "";
}

std::string pickDocumentAudioDirName(const App& app, const std::string& fileName) {
  checkDocName(fileName);
  if (app.projectPath.empty()) throw OpError("no project open");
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
        markOf(audioBasePath(app) / picked, fileName) == Mark::None && freeFor(app, picked, fileName))
      name = picked;
  }
  if (name.empty()) name = pickDocumentAudioDirName(app, fileName);
  const stdfs::path dir = audioBasePath(app) / name;
  checkInsideProject(app.projectPath.get(), dir);
  fs::ensureDir(dir);
  if (markOf(dir, fileName) != Mark::This) markAudioDir(dir, fileName);
  return name;
}

void settleAudioFolderOwners(const App& app) {
  if (app.projectPath.empty()) return;
  const stdfs::path base = audioBasePath(app);
  try {
    checkInsideProject(app.projectPath.get(), base);
  } catch (const std::exception&) {
    return;
  }
  std::vector<std::string> unmarked;
  std::error_code ec;
  for (stdfs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    const std::string n = it->path().filename().string();
    if (!validDocName(n) || !it->is_directory(sec) || it->is_symlink(sec)) continue;
    if (fs::entryPresence(it->path() / kAudioFolderMarker) != fs::Presence::Absent || !audioDirHasAudio(it->path()))
      continue;
    unmarked.push_back(n);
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
    std::string mark;
    const std::set<std::string>& by = namedBy[name];
    if (by.size() == 1) {
      mark = audioDirFitsName(name, *by.begin()) ? *by.begin() : std::string(kSharedAudioFolderMark);
    } else if (by.empty()) {
      std::vector<std::string> named;
      for (const std::string& doc : docs)
        if (fileAudioDirName(doc) == name) named.push_back(doc);
      mark = named.size() == 1 ? named[0] : named.empty() ? keptAudioMark(name) : std::string(kSharedAudioFolderMark);
    } else {
      mark = kSharedAudioFolderMark;
    }
    try {
      markAudioDir(base / name, mark);
      log::debug("[AudioFolder] unmarked folder {} marked {:?}", name, mark);
    } catch (const std::exception& e) {
      log::always("[AudioFolder] unmarked folder {} not marked {:?}: {}", (base / name).string(), mark, e.what());
    }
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

bool audioDirHasAudio(const stdfs::path& dir) {
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != kAudioFolderMarker) return true;
  return false;
}

}  // namespace pell
