// Reading and writing a document's cell data file, with the documents read or
// written last kept decoded by file version.
#include "documents/cell_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "base/fs.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/project_layout.h"
#include "core/state_files.h"
#include "documents/audio_folders.h"
#include "documents/cell_data_json.h"

namespace pell {

namespace stdfs = std::filesystem;

// The checked path of a document's cell data file.
static stdfs::path checkedDataPath(const App& app, std::string_view fileName) {
  if (app.projectPath.empty()) throw std::runtime_error("no project open");
  checkDocName(fileName);
  // A page whose project another page replaced never reads or writes this one's documents.
  checkCallProject(app);
  stdfs::path p = fileDataPath(app, fileName);
  if (p.parent_path() != filesMetaPath(app)) throw std::runtime_error("invalid file name");
  return p;
}

namespace {

// What tells one version of a cell data file from another: every save renames
// a new file into place (a new inode), and other writers change size or time.
struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  int64_t mtimeNs = 0;
  bool operator==(const FileVersion&) const = default;
};

FileVersion versionOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The documents read or written last, decoded, by path and file version: a
// large document's pages, and its reloads for edits, then cost no new parse
// of the whole file. Holds a few documents; the oldest goes first.
class DocumentCache {
 public:
  std::shared_ptr<const FileData> find(const std::string& path, const FileVersion& v) {
    std::lock_guard l(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->path != path) continue;
      if (!(it->version == v)) {
        entries_.erase(it);
        return nullptr;
      }
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().data;
    }
    return nullptr;
  }
  void put(const std::string& path, const FileVersion& v, std::shared_ptr<const FileData> data) {
    std::lock_guard l(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
    failures_.erase(path);
    entries_.push_front({path, v, std::move(data)});
    if (entries_.size() > kDocuments) entries_.pop_back();
  }
  void drop(const std::string& path) {
    std::lock_guard l(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
    failures_.erase(path);
  }

  // Data files that failed to read or decode, by version: a large damaged
  // file costs its read once, not at every look at the document list.
  std::exception_ptr failure(const std::string& path, const FileVersion& v) {
    std::lock_guard l(mu_);
    auto it = failures_.find(path);
    if (it == failures_.end()) return nullptr;
    if (it->second.version == v) return it->second.error;
    failures_.erase(it);
    return nullptr;
  }
  void fail(const std::string& path, const FileVersion& v, std::exception_ptr error) {
    std::lock_guard l(mu_);
    if (failures_.size() >= kFailures && !failures_.count(path)) failures_.erase(failures_.begin());
    failures_[path] = {v, std::move(error)};
  }

 private:
  static constexpr size_t kDocuments = 3;
  static constexpr size_t kFailures = 1024;
  struct Failure {
    FileVersion version;
    std::exception_ptr error;
  };
  std::map<std::string, Failure> failures_;
  struct Entry {
    std::string path;
    FileVersion version;
    std::shared_ptr<const FileData> data;
  };
  std::mutex mu_;
  std::list<Entry> entries_;
};

DocumentCache& documentCache() {
  static DocumentCache cache;
  return cache;
}

}  // namespace

// The decoded document at p: from the cache while the file is the version
// that was decoded, else read and decoded anew. Its fileName is the name it
// was read by: a data file copied under another name is that name's
// document, and its saves go back where it was read from.
// `keep`: whether a document read anew is kept decoded for later loads.
static std::shared_ptr<const FileData> loadShared(const stdfs::path& p, std::string_view fileName, bool keep = true) {
  fs::RegularFile file(p);
  const FileVersion version = versionOf(file.status());
  if (auto hit = documentCache().find(p.string(), version)) return hit;
  if (auto failed = documentCache().failure(p.string(), version)) std::rethrow_exception(failed);
  std::shared_ptr<FileData> decoded;
  try {
    const std::string data = file.readAll(maxDataFileBytes());
    decoded = std::make_shared<FileData>(decodeFileData(data));
  } catch (const std::bad_alloc&) {
    throw;  // not the file's fault: a later read may succeed
  } catch (const std::exception&) {
    documentCache().fail(p.string(), version, std::current_exception());
    throw;
  }
  decoded->fileName = std::string(fileName);
  std::shared_ptr<const FileData> doc = std::move(decoded);
  if (keep) documentCache().put(p.string(), version, doc);
  return doc;
}

uint64_t& maxDataFileBytes() {
  static uint64_t bound = kMaxDataFileBytes;
  return bound;
}

std::shared_ptr<const FileData> peekFileDataAt(const stdfs::path& path, std::string_view fileName) {
  return loadShared(path, fileName, false);
}

std::shared_ptr<const FileData> loadFileDataShared(const App& app, std::string_view fileName) {
  const stdfs::path p = checkedDataPath(app, fileName);
  try {
    return loadShared(p, fileName);
  } catch (const std::exception&) {
    checkProjectFolder(app);  // a project moved away is said as such
    throw;
  }
}

FileData loadFileData(const App& app, std::string_view fileName) { return *loadFileDataShared(app, fileName); }

void checkProjectFolder(const App& app) {
  const std::string root = app.projectPath.get();
  if (root.empty()) throw OpError("no project open");
  std::error_code ec;
  if (!stdfs::is_directory(root, ec)) throw OpError("project folder not found: " + root);
}

// Creates one folder whose parent exists; an existing one is fine.
static void makeFolder(const stdfs::path& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    throw std::runtime_error("mkdir " + dir.string() + ": " + std::strerror(errno));
}

// The mode the data file keeps across a save (0644 for a new one). A save
// renames a new file into place, which would silently undo what the user set
// on the old one: a data file made read-only, or replaced by a symbolic link
// to a file elsewhere, is refused instead (a link is not written through: a
// project folder from elsewhere could point one at any file of the user's).
static unsigned keptMode(const stdfs::path& p, std::string_view fileName) {
  unsigned mode = 0644;
  const std::string refusal = replaceRefusal(p, mode);
  if (!refusal.empty())
    throw OpError("cannot save \"" + std::string(fileName) + "\": its data file " + p.string() + " " + refusal);
  return mode;
}

// Writes the file; answers its path and version (dev 0 when it cannot be read back).
static std::pair<stdfs::path, FileVersion> writeFileData(const App& app, FileData& d, bool stamp = true) {
  stdfs::path p = checkedDataPath(app, d.fileName);
  // Only the project's own folders are made: a project folder renamed or
  // moved while open is not made again at its old path.
  checkProjectFolder(app);
  // Nor, through a linked data folder, a file outside the project.
  checkInsideProject(app.projectPath.get(), p.parent_path());
  // A new document never takes a name whose earlier document's kept audio is only held as kept.
  if (fs::entryPresence(p) == fs::Presence::Absent) checkNoHeldAudioOfName(app, d.fileName);
  const unsigned mode = keptMode(p, d.fileName);
  if (stamp) d.updatedAt = Timestamp::now();
  makeFolder(p.parent_path().parent_path());
  makeFolder(p.parent_path());
  documentCache().drop(p.string());
  // Streamed to the file through one small buffer: a large document's text
  // (tens of megabytes) is never held whole, as touching that much fresh
  // memory (page faults) cost more than encoding it.
  fs::AtomicWriter file(p, mode);
  // A file past the bound that every read applies would never load again:
  // refused before it replaces the one there (the temporary goes).
  const uint64_t bound = maxDataFileBytes();
  uint64_t written = 0;
  JsonWriter w(true, [&](std::string_view piece) {
    written += piece.size();
    if (written > bound)
      throw OpError("the document " + JsonWriter::quoted(d.fileName) + " is too large to save: its data file " +
                    "would pass " + std::to_string(bound) + " bytes, the most that is read back");
    file.write(piece);
  });
  writeStoredFileData(w, d);
  w.flush();
  file.commit();
  struct stat st {};
  return {p, ::stat(p.c_str(), &st) == 0 ? versionOf(st) : FileVersion{}};
}

// The next load (an import's first page, an edit's reload) reads what was
// written from memory. What is kept is what a load would decode: the
// transient keys are never written.
static void keepWritten(const stdfs::path& p, const FileVersion& v, std::shared_ptr<FileData> d) {
  if (v.dev == 0 && v.ino == 0) return;
  d->detectedScript = false;
  d->dialogueType.clear();
  documentCache().put(p.string(), v, std::move(d));
}

stdfs::path setAsideDamagedDataFile(const App& app, std::string_view fileName) {
  const stdfs::path p = checkedDataPath(app, fileName);
  if (fs::entryPresence(p) == fs::Presence::Absent) return {};
  std::string reason;
  try {
    loadShared(p, fileName);
    return {};
  } catch (const std::exception& e) {
    // Damaged or unreadable: kept below.
    reason = e.what();
    for (const char* verb : {"open ", "read "})
      if (const std::string prefix = verb + p.string() + ": "; reason.starts_with(prefix))
        reason.erase(0, prefix.size());
  }
  checkInsideProject(app.projectPath.get(), p.parent_path());
  stdfs::path aside;
  try {
    aside = fs::keepDamagedAside(p);
  } catch (const std::exception& e) {
    throw OpError(e.what());
  }
  documentCache().drop(p.string());
  log::always("[DataFile] damaged data file kept as {}", aside.string());
  app.emit("file:damaged", json{{"file", p.string()}, {"keptAs", aside.string()}, {"reason", reason}});
  return aside;
}

void saveFileData(const App& app, FileData& d) {
  auto [p, v] = writeFileData(app, d);
  keepWritten(p, v, std::make_shared<FileData>(d));
}

void saveFileData(const App& app, FileData&& d) {
  auto [p, v] = writeFileData(app, d);
  keepWritten(p, v, std::make_shared<FileData>(std::move(d)));
}

void resaveFileDataRecord(const App& app, FileData&& d) {
  const stdfs::path p = checkedDataPath(app, d.fileName);
  struct stat before {};
  const bool known = ::stat(p.c_str(), &before) == 0;
  auto [written, v] = writeFileData(app, d, false);
  // The list orders documents by the modification time of their data files.
  if (known) {
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    struct stat st {};
    if (::utimensat(AT_FDCWD, written.c_str(), times, 0) == 0 && ::stat(written.c_str(), &st) == 0) v = versionOf(st);
  }
  keepWritten(written, v, std::make_shared<FileData>(std::move(d)));
}

}  // namespace pell
