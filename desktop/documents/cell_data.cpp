// Reading and writing a document's cell data file, with the documents read or
// written last kept decoded by file version.
#include "documents/cell_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include "base/fs.h"
#include "base/json_writer.h"
#include "core/app.h"
#include "core/project_layout.h"
#include "documents/cell_data_json.h"

namespace pell {

namespace stdfs = std::filesystem;

// The checked path of a document's cell data file.
static stdfs::path checkedDataPath(const App& app, std::string_view fileName) {
  if (app.projectPath.empty()) throw std::runtime_error("no project open");
  checkDocName(fileName);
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
    entries_.push_front({path, v, std::move(data)});
    if (entries_.size() > kDocuments) entries_.pop_back();
  }
  void drop(const std::string& path) {
    std::lock_guard l(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
  }

 private:
  static constexpr size_t kDocuments = 3;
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
// that was decoded, else read and decoded anew.
static std::shared_ptr<const FileData> loadShared(const stdfs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + p.string() + ": " + std::strerror(errno));
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) {
    if (auto hit = documentCache().find(p.string(), versionOf(st))) {
      ::close(fd);
      return hit;
    }
  }
  std::string data;
  if (regular) data.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = "read " + p.string() + ": " + std::strerror(errno);
      ::close(fd);
      throw std::runtime_error(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto doc = std::make_shared<const FileData>(decodeFileData(data));
  if (regular) documentCache().put(p.string(), versionOf(st), doc);
  return doc;
}

std::shared_ptr<const FileData> loadFileDataShared(const App& app, std::string_view fileName) {
  return loadShared(checkedDataPath(app, fileName));
}

FileData loadFileData(const App& app, std::string_view fileName) { return *loadFileDataShared(app, fileName); }

// Writes the file; answers its path and version (dev 0 when it cannot be read back).
static std::pair<stdfs::path, FileVersion> writeFileData(const App& app, FileData& d) {
  stdfs::path p = checkedDataPath(app, d.fileName);
  d.updatedAt = Timestamp::now();
  fs::ensureDir(p.parent_path());
  documentCache().drop(p.string());
  // Streamed to the file through one small buffer: a large document's text
  // (tens of megabytes) is never held whole, as touching that much fresh
  // memory (page faults) cost more than encoding it.
  fs::AtomicWriter file(p, 0644);
  JsonWriter w(true, [&file](std::string_view piece) { file.write(piece); });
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

void saveFileData(const App& app, FileData& d) {
  auto [p, v] = writeFileData(app, d);
  keepWritten(p, v, std::make_shared<FileData>(d));
}

void saveFileData(const App& app, FileData&& d) {
  auto [p, v] = writeFileData(app, d);
  keepWritten(p, v, std::make_shared<FileData>(std::move(d)));
}

}  // namespace pell
