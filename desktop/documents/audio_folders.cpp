// Which folder under dravik_audio holds a document's audio.
#include "documents/audio_folders.h"

#include <algorithm>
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

// The documents of the open project (their cell data files), other than `self`,
// whose own folder name is one of `folders`.
std::vector<std::string> documentsWithFolder(const App& app, const std::set<std::string>& folders,
                                             const std::string& self) {
  std::vector<std::string> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(filesMetaPath(app), ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.size() <= 5 || !n.ends_with(".json")) continue;
    n.resize(n.size() - 5);
    if (n == self || !validDocName(n)) continue;
    if (folders.count(fileAudioDirName(n))) out.push_back(std::move(n));
  }
  return out;
}

bool freeFor(const App& app, const std::string& dirName, const std::string& fileName) {
  return !audioDirNamedByOthers(app, dirName, fileName);
}

// The document's folder when it has one: the folder its name gives or a
// numbered one that its marker names, else its name's folder when no other
// document claims that (no marker, no cells of another document in it).
std::string resolve(const App& app, const std::string& fileName) {
  const std::string own = fileAudioDirName(fileName);
  const stdfs::path base = audioBasePath(app);
  const Mark ownMark = markOf(base / own, fileName);
  if (ownMark == Mark::This) return own;
  std::vector<std::string> numberedMine;
  std::error_code ec;
  for (stdfs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (auto b = numberedBase(n); b && *b == own && markOf(it->path(), fileName) == Mark::This)
      numberedMine.push_back(n);
  }
  if (!numberedMine.empty()) return *std::min_element(numberedMine.begin(), numberedMine.end());
  if (ownMark == Mark::None && fs::entryPresence(base / own) != fs::Presence::Unknown && freeFor(app, own, fileName))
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
  std::set<std::string> folders{dirName};
  if (auto b = numberedBase(dirName)) folders.insert(*b);
  const std::string prefix = dirName + "/";
  for (const std::string& other : documentsWithFolder(app, folders, fileName)) {
    try {
      auto d = loadFileDataShared(app, other);
      if (!d->cells) continue;
      for (const Cell& c : *d->cells)
        if (c.audioFile.starts_with(prefix)) return true;
    } catch (const std::exception& e) {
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
