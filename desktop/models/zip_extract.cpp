// Archive extraction for voice packs, dictionaries and the recognition model,
// contained in its destination folder.
#include "models/zip_extract.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fs.h"

namespace pell {

namespace stdfs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

bool inside(const stdfs::path& p, const stdfs::path& root) {
  const std::string ps = p.string(), rs = root.string();
  if (ps == rs) return true;
  const std::string prefix = rs.ends_with("/") ? rs : rs + "/";
  return ps.rfind(prefix, 0) == 0;
}

mode_t storedMode(zip_t* z, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
    mode_t perm = static_cast<mode_t>((attr >> 16) & 0777);  // never set-id or sticky bits
    if (perm != 0) return perm;
  }
  return 0644;
}

constexpr const char* kStagingPrefix = ".extract";

// The names of the staging folders of extractions running in this process. A
// folder named with this process's id but not listed here was left by an
// earlier run that had the same id (a restart in a process-id namespace).
struct OwnedStaging {
  std::mutex m;
  std::set<std::string> names;
};

OwnedStaging& ownedStaging() {
  static auto* o = new OwnedStaging;  // outlives detached download workers at exit
  return *o;
}

void disown(const std::string& name) {
  OwnedStaging& o = ownedStaging();
  std::lock_guard l(o.m);
  o.names.erase(name);
}

bool ownedHere(const std::string& name) {
  OwnedStaging& o = ownedStaging();
  std::lock_guard l(o.m);
  return o.names.count(name) > 0;
}

[[noreturn]] void bomb(const std::string& name) { throw ArchiveRefused("zip bomb detected: " + name); }
[[noreturn]] void slip(const std::string& name) { throw ArchiveRefused("zip slip detected: " + name); }

}  // namespace

StagingFolder::StagingFolder(const stdfs::path& dest) {
  const std::string name = kStagingPrefix + fs::tempSuffix();
  {
    OwnedStaging& o = ownedStaging();
    std::lock_guard l(o.m);
    o.names.insert(name);  // before the folder exists, so no sweep ever sees it unowned
  }
  std::error_code ec;
  if (!stdfs::create_directory(dest / name, ec)) {
    disown(name);
    throw std::runtime_error("mkdir: " + (ec ? ec.message() : std::string(std::strerror(EEXIST))));
  }
  path_ = dest / name;
}

StagingFolder::~StagingFolder() {
  std::error_code ec;
  stdfs::remove_all(path_, ec);
  disown(path_.filename().string());
}

void removeStaleStaging(const stdfs::path& dest) {
  std::error_code ec;
  for (stdfs::directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(std::string(kStagingPrefix) + ".tmp-", 0) != 0) continue;
    auto pid = fs::tempNameWriter(name);
    std::error_code sec;
    if (!pid || *pid <= 0 || *pid > INT32_MAX || it->is_symlink(sec) || !it->is_directory(sec)) continue;
    if (*pid == ::getpid()) {
      if (ownedHere(name)) continue;  // an extraction of this run
    } else if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) {
      continue;  // a process that still runs under that id may be extracting into it
    }
    stdfs::remove_all(it->path(), sec);
  }
}

ExtractOptions packExtractOptions(int64_t listedSize, const stdfs::path& archive) {
  int64_t size = listedSize;
  if (size <= 0) {
    std::error_code ec;
    auto actual = stdfs::file_size(archive, ec);
    size = ec ? 0 : static_cast<int64_t>(actual);
  }
  ExtractOptions o;
  o.maxBytes = size > INT64_MAX / kMaxPackExpansion ? INT64_MAX : size * kMaxPackExpansion;
  return o;
}

void extractZip(const stdfs::path& archive, const stdfs::path& dest, const ExtractOptions& options) {
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY, &err));
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = std::string("open zip: ") + zip_error_strerror(&ze);
    zip_error_fini(&ze);
    fail(text);
  }
  const stdfs::path root = dest.lexically_normal();
  std::error_code ec;
  stdfs::create_directories(root, ec);
  const stdfs::path realRoot = stdfs::weakly_canonical(root, ec);
  removeStaleStaging(root);
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);

  // What the archive declares is checked before anything is written, so a
  // bomb that says what it is costs no disk at all.
  int64_t declared = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS, &st) != 0) continue;
    if (!(st.valid & ZIP_STAT_SIZE)) continue;
    if (st.size > static_cast<zip_uint64_t>(options.maxBytes - declared))
      bomb((st.valid & ZIP_STAT_NAME) && st.name ? st.name : std::to_string(i));
    declared += static_cast<int64_t>(st.size);
  }

  const StagingFolder staging(root);
  std::vector<char> buf(1 << 18);
  stdfs::path checkedParent;         // the last parent folder found inside the real root
  std::vector<stdfs::path> files;    // unpacked files, relative, in archive order
  std::vector<stdfs::path> folders;  // folder entries, relative
  std::set<stdfs::path> seen;
  int64_t unpacked = 0;

  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(z.get(), idx, ZIP_FL_ENC_GUESS);
    if (!raw) continue;
    const std::string name = raw;
    if (name.empty() || name[0] == '/') slip(name);
    const stdfs::path target = (root / name).lexically_normal();
    if (!inside(target, root)) slip(name);
    const stdfs::path rel = target.lexically_relative(root);
    const stdfs::path staged = (staging.path() / rel).lexically_normal();

    if (name.back() == '/') {
      stdfs::create_directories(staged, ec);
      folders.push_back(rel);
      continue;
    }
    const stdfs::path parent = target.parent_path();
    if (parent != checkedParent) {
      // A folder inside dest that is a link to elsewhere would carry the move out.
      stdfs::path realParent = stdfs::weakly_canonical(parent, ec);
      if (ec || !inside(realParent, realRoot)) slip(name);
      checkedParent = parent;
    }
    if (stdfs::is_symlink(stdfs::symlink_status(target, ec)))
      fail("create file " + target.string() + ": " + std::strerror(ELOOP));
    if (!stdfs::create_directories(staged.parent_path(), ec) && ec) fail("mkdir: " + ec.message());
    const int fd =
        ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, storedMode(z.get(), idx));
    if (fd < 0) fail("create file " + target.string() + ": " + std::strerror(errno));
    struct FdCloser {
      int fd;
      ~FdCloser() { ::close(fd); }
    } closer{fd};
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(z.get(), idx, 0));
    if (!entry) fail("open zip entry " + name + ": " + zip_strerror(z.get()));
    while (true) {
      zip_int64_t got = zip_fread(entry.get(), buf.data(), buf.size());
      if (got < 0) fail("extract " + name + ": " + zip_file_strerror(entry.get()));
      if (got == 0) break;
      // Counted as unpacked too: the declared sizes may lie.
      if (got > options.maxBytes - unpacked) bomb(name);
      unpacked += got;
      size_t done = 0;
      while (done < static_cast<size_t>(got)) {
        ssize_t w = ::write(fd, buf.data() + done, static_cast<size_t>(got) - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) fail("extract " + name + ": " + std::strerror(errno));
        done += static_cast<size_t>(w);
      }
    }
    if (seen.insert(rel).second) files.push_back(rel);
  }

  // Into place: every file but the marked ones, then those.
  std::set<stdfs::path> lastSet;
  for (const auto& l : options.last) lastSet.insert(stdfs::path(l).lexically_normal());
  std::vector<stdfs::path> order;
  for (const auto& f : files)
    if (!lastSet.count(f)) order.push_back(f);
  for (const auto& f : files)
    if (lastSet.count(f)) order.push_back(f);
  for (const auto& f : order) {
    const stdfs::path target = root / f;
    if (!stdfs::create_directories(target.parent_path(), ec) && ec) fail("mkdir: " + ec.message());
    if (::rename((staging.path() / f).c_str(), target.c_str()) != 0)
      fail("create file " + target.string() + ": " + std::strerror(errno));
  }
  for (const auto& d : folders) stdfs::create_directories(root / d, ec);  // empty ones; a failure is ignored
}

}  // namespace pell
