// File helpers shared by every subsystem.
#include "base/fs.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

namespace pell::fs {

// stat follows links, so a dangling link reads as absent. Any failure, not only ENOENT, yields
// false.
bool pathExists(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// lstat does not follow links, so a dangling link counts as Present. Only ENOENT means Absent;
// EACCES, EIO and similar errors give Unknown.
Presence entryPresence(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return Presence::Present;
  return errno == ENOENT ? Presence::Absent : Presence::Unknown;
}

// Only runtime_error becomes nullopt. std::bad_alloc does not derive from it, so a failed
// allocation still propagates.
std::optional<std::string> readFile(const stdfs::path& path) {
  try {
    return readFileOrThrow(path.string());
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

std::string readFileOrThrow(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  // The descriptor is closed on every way out, a failed allocation included:
  // a read answers the whole file or fails, never part of it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string data;
  struct stat st {};
  // The stat size is only a reservation hint, and only for regular files. The loop reads until
  // read returns 0 whatever the size said, so a /proc file reporting 0 is still read whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) data.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

namespace {

// These texts fill the NotRegular message; "not a plain file" covers any remaining non-regular
// kind.
const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a plain file";
}

// The kernel's own file systems: their files report sizes that mean nothing
// (0 for /proc/self/environ, 4096 for any /sys attribute) and hold the
// machine's state, never a document or a state file of ours.
const char* systemFileSystem(int fd) {
  // fstatfs runs on the open descriptor, so the check applies to the file actually opened. A
  // failing fstatfs counts as not a system file.
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return nullptr;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC: return "/proc";
    case SYSFS_MAGIC: return "/sys";
    case DEBUGFS_MAGIC: return "/sys/kernel/debug";
    case SECURITYFS_MAGIC: return "/sys/kernel/security";
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC: return "/sys/fs/cgroup";
    case BPF_FS_MAGIC: return "/sys/fs/bpf";
    case TRACEFS_MAGIC: return "/sys/kernel/tracing";
    case EFIVARFS_MAGIC: return "/sys/firmware/efi/efivars";
    case DEVPTS_SUPER_MAGIC: return "/dev/pts";
    default: return nullptr;
  }
}

}  // namespace

RegularFile::RegularFile(const stdfs::path& path, bool followLinks) : path_(path) {
  // O_NONBLOCK lets a FIFO open without waiting for a writer, and O_NOCTTY keeps a terminal from
  // becoming the controlling one. Without followLinks, O_NOFOLLOW makes a final link fail with
  // ELOOP, which is reported as Unreadable.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW));
  if (fd_ < 0) {
    // errno is copied at once, because building the message strings may change it.
    const int err = errno;
    throw ReadError(err == ENOENT || err == ENOTDIR ? ReadError::Kind::Absent : ReadError::Kind::Unreadable,
                    "open " + path.string() + ": " + std::strerror(err));
  }
  // Every failure after the open closes fd_ itself, since a throwing constructor never runs the
  // destructor.
  if (::fstat(fd_, &st_) != 0) {
    const std::string err = "read " + path.string() + ": " + std::strerror(errno);
    ::close(fd_);
    throw ReadError(ReadError::Kind::Unreadable, err);
  }
  // The regular-file check comes before the file-system check, so a FIFO under /proc is reported
  // as NotRegular.
  if (!S_ISREG(st_.st_mode)) {
    const std::string err = path.string() + " is not a regular file (" + fileKind(st_.st_mode) + ")";
    ::close(fd_);
    throw ReadError(ReadError::Kind::NotRegular, err);
  }
  if (const char* system = systemFileSystem(fd_)) {
    const std::string err = path.string() + " is a system file (" + system + "), not a user's file";
    ::close(fd_);
    throw ReadError(ReadError::Kind::SystemFile, err);
  }
  // Reads of a regular file never wait; the flag only mattered for the open.
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

// A negative st_size reads as 0.
uint64_t RegularFile::size() const { return st_.st_size > 0 ? static_cast<uint64_t>(st_.st_size) : 0; }

void RegularFile::readEach(uint64_t maxBytes, const std::function<void(std::string_view)>& piece) {
  auto tooLarge = [&](uint64_t seen) {
    return ReadError(ReadError::Kind::TooLarge,
                     path_.string() + " is larger than " + std::to_string(maxBytes) + " bytes", seen, maxBytes);
  };
  // The size claimed at open is checked first. A file that grows afterwards is caught in the loop
  // below.
  if (size() > maxBytes) throw tooLarge(size());
  std::vector<char> buf(1 << 16);
  uint64_t total = 0;
  for (;;) {
    // While the loop runs, total is at most maxBytes, so room is at least 1. Example: with
    // maxBytes 10 and a file that grew to 12 bytes, the first read asks for min(65536, 11) = 11
    // bytes. total becomes 11 > 10, so TooLarge(11) is thrown and that piece is never handed to
    // the callback.
    const uint64_t room = maxBytes + 1 - total;  // one byte past the bound tells a file that grew
    ssize_t n = ::read(fd_, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), room)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ReadError(ReadError::Kind::Unreadable, "read " + path_.string() + ": " + std::strerror(errno));
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > maxBytes) throw tooLarge(total);
    piece(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

std::string RegularFile::readAll(uint64_t maxBytes) {
  std::string data;
  // The reservation never exceeds the bound, whatever size the file claims.
  data.reserve(static_cast<size_t>(std::min(size(), maxBytes)));
  readEach(maxBytes, [&data](std::string_view piece) { data.append(piece); });
  return data;
}

std::string RegularFile::readTail(uint64_t maxBytes) {
  // Example: with size 1000 and maxBytes 300, from is 700 and the buffer holds 300 bytes. pread
  // uses absolute offsets and leaves the descriptor's position alone. The size is the one seen at
  // open, so bytes appended since are not read.
  const uint64_t from = size() > maxBytes ? size() - maxBytes : 0;
  std::string data(static_cast<size_t>(size() - from), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::pread(fd_, data.data() + got, data.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ReadError(ReadError::Kind::Unreadable, "read " + path_.string() + ": " + std::strerror(errno));
    if (n == 0) break;  // the file was cut meanwhile
    got += static_cast<size_t>(n);
  }
  // Trims the buffer when the file was cut while being read.
  data.resize(got);
  return data;
}

std::string readRegularFile(const stdfs::path& path, uint64_t maxBytes) { return RegularFile(path).readAll(maxBytes); }

std::optional<std::string> readRegularFileIfPresent(const stdfs::path& path, uint64_t maxBytes) {
  try {
    return RegularFile(path).readAll(maxBytes);
  } catch (const ReadError& e) {
    // Only Absent becomes nullopt. NotRegular, SystemFile, TooLarge and Unreadable are rethrown
    // with `throw;`, so the original ReadError survives.
    if (e.kind == ReadError::Kind::Absent) return std::nullopt;
    throw;
  }
}

// Only ReadError is caught here; std::bad_alloc still propagates.
std::optional<std::string> readRegularFileOrNone(const stdfs::path& path, uint64_t maxBytes, std::string* why) {
  try {
    return RegularFile(path).readAll(maxBytes);
  } catch (const ReadError& e) {
    if (why) *why = e.what();
    return std::nullopt;
  }
}

stdfs::path keepDamagedAside(const stdfs::path& path) {
  const std::string leaf = path.filename().string();
  // Up to 1000 names are tried. Example: "state.json" becomes "state.json.damaged", then
  // "state.json.damaged-2" when that is taken. The cut keeps leaf plus suffix within 255 bytes and
  // steps back over UTF-8 continuation bytes (10xxxxxx) so it lands on a character start.
  for (int n = 1; n <= 1000; ++n) {
    const std::string suffix = n == 1 ? ".damaged" : ".damaged-" + std::to_string(n);
    // Within NAME_MAX, cut at a character boundary.
    size_t keep = std::min(leaf.size(), size_t(255) - suffix.size());
    while (keep > 0 && keep < leaf.size() && (static_cast<unsigned char>(leaf[keep]) & 0xC0) == 0x80) --keep;
    const stdfs::path aside = path.parent_path() / (leaf.substr(0, keep) + suffix);
    const Presence taken = entryPresence(aside);
    if (taken == Presence::Present) continue;
    // When an entry's presence cannot be told, the function throws rather than risk renaming onto
    // it.
    if (taken == Presence::Unknown)
      throw std::runtime_error("cannot keep the damaged file " + path.string() + " aside: " + std::strerror(errno));
    if (::rename(path.c_str(), aside.c_str()) != 0)
      throw std::runtime_error("cannot keep the damaged file " + path.string() + " aside: " + std::strerror(errno));
    return aside;
  }
  throw std::runtime_error("cannot keep the damaged file " + path.string() + " aside: too many kept already");
}

// True for "<pid>-<n>-<r>" with decimal numbers, optionally followed by one
// extension (".wav"), writing the pid.
static bool parseTempSuffix(std::string_view s, long& pid) {
  // Expects three fields of 1 to 10 digits joined by '-', then an optional '.' with 1 to 5 letters
  // or digits. Example: "123-4-5678.wav" gives pid 123; "123-4" is refused.
  int fields = 0;
  size_t i = 0;
  while (fields < 3) {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start || i - start > 10) return false;
    if (fields == 0) pid = std::stol(std::string(s.substr(start, i - start)));
    ++fields;
    if (fields < 3) {
      if (i >= s.size() || s[i] != '-') return false;
      ++i;
    }
  }
  if (i == s.size()) return true;
  // Temporaries that a tool writes keep the format's extension after the suffix.
  if (s[i] != '.' || s.size() - i < 2 || s.size() - i > 6) return false;
  for (size_t k = i + 1; k < s.size(); ++k)
    if (!std::isalnum(static_cast<unsigned char>(s[k]))) return false;
  return true;
}

std::optional<long> tempNameWriter(std::string_view name) {
  // rfind makes the last ".tmp-" count. A name that is only the suffix (at == 0) is refused, since
  // a target name must come before it.
  const size_t at = name.rfind(".tmp-");
  long pid = 0;
  if (at == std::string_view::npos || at == 0 || !parseTempSuffix(name.substr(at + 5), pid)) return std::nullopt;
  return pid;
}

size_t removeStaleTemporaries(const stdfs::path& dir) {
  size_t removed = 0;
  std::error_code ec;
  // The error_code overloads stop the loop on an unreadable folder or a failing step instead of
  // throwing.
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto pid = tempNameWriter(it->path().filename().string());
    if (!pid || *pid == static_cast<long>(::getpid())) continue;  // a save of ours may be under way
    std::error_code sec;
    // is_regular_file follows links, so a link to a file passes it. is_symlink then skips that
    // link, so only a plain file itself is removed.
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    if (stdfs::remove(it->path(), sec)) ++removed;
  }
  return removed;
}

std::string tempSuffix() {
  // The atomic counter gives distinct n to concurrent threads. The random part is 16 bits (0 to
  // 65535), for example ".tmp-4242-0-31337".
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(rd() & 0xffff);
}

void removeQuietly(const stdfs::path& path) {
  // The error_code overload makes a missing file or a failed removal silent.
  std::error_code ec;
  stdfs::remove(path, ec);
}

stdfs::path tempPathBeside(const stdfs::path& path, std::string_view ext) {
  const std::string suffix = tempSuffix() + std::string(ext);
  // Within NAME_MAX even for long target names (a document's title), cut where a character starts.
  std::string base = path.filename().string();
  // Only the target's name is cut; the suffix stays whole. Example: a 250-byte name with a 20-byte
  // suffix keeps 235 bytes, stepping back further while byte 235 is a UTF-8 continuation byte.
  if (base.size() + suffix.size() > 255) {
    size_t keep = 255 - std::min<size_t>(suffix.size(), 255);
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
    base.resize(keep);
  }
  return path.parent_path() / (base + suffix);
}

static std::string tempNameFor(const stdfs::path& path) { return tempPathBeside(path).string(); }

AtomicWriter::AtomicWriter(const stdfs::path& path, unsigned mode) : path_(path), tmp_(tempNameFor(path)) {
  // O_EXCL requires the temporary to be new, so an existing entry of that name fails the open
  // rather than being written. fchmod then applies the mode exactly, since open's mode is reduced
  // by the umask.
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd_ < 0) throw std::runtime_error("open " + tmp_ + ": " + std::strerror(errno));
  ::fchmod(fd_, mode);
}

AtomicWriter::~AtomicWriter() {
  // After a commit the temporary has become path_, so it must not be unlinked. Otherwise the
  // temporary is closed and removed, leaving path_ as it was.
  if (committed_) return;
  if (fd_ >= 0) ::close(fd_);
  ::unlink(tmp_.c_str());
}

void AtomicWriter::write(std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  // write may take fewer bytes than asked, so the loop continues until every byte is written;
  // EINTR is retried.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("write " + tmp_ + ": " + std::strerror(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void AtomicWriter::writeAt(uint64_t offset, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    // pwrite leaves the file position where write() left it, so later appends still go to the end.
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("write " + tmp_ + ": " + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

void AtomicWriter::commit() {
  const int fd = fd_;
  // fd_ is cleared before fsync and close, so the destructor never closes it twice, even when
  // commit throws. The temporary is still unlinked in that case because committed_ stays false.
  fd_ = -1;
  // The data is synced before the rename, so the name never points at unwritten content. An error
  // from close also fails the commit.
  int err = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) throw std::runtime_error("sync " + tmp_ + ": " + std::strerror(err));
  if (::rename(tmp_.c_str(), path_.c_str()) != 0)
    throw std::runtime_error("rename " + tmp_ + ": " + std::strerror(errno));
  committed_ = true;
  // Make the rename itself durable.
  int dfd = ::open(path_.parent_path().empty() ? "." : path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void writeFileAtomic(const stdfs::path& path, std::string_view data, unsigned mode) {
  // If write or commit throws, out's destructor removes the temporary.
  AtomicWriter out(path, mode);
  out.write(data);
  out.commit();
}

void ensureDir(const stdfs::path& dir) {
  std::error_code ec;
  if (stdfs::is_directory(dir, ec)) return;
  stdfs::path cur;
  // Each prefix is built in turn. Example: for "a/b/c" with "a" present, "a/b" and then "a/b/c"
  // are created. EEXIST is accepted because the entry may have appeared since the is_directory
  // check.
  for (const auto& part : dir) {
    cur /= part;
    if (stdfs::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
      throw std::runtime_error("mkdir " + cur.string() + ": " + std::strerror(errno));
  }
}

std::optional<stdfs::path> descriptorPath(int fd) {
  char buf[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminator, and n equal to the buffer size means the answer was truncated.
  // Answers not starting with '/' are refused, as is the kernel's " (deleted)" mark for a removed
  // file.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return std::nullopt;
  std::string path(buf, static_cast<size_t>(n));
  if (path.ends_with(" (deleted)")) return std::nullopt;
  return stdfs::path(path);
}

// weakly_canonical resolves links of the existing prefix and ".." parts. The paths are then
// compared element by element: root "/data" holds "/data/x" and "/data" itself but not
// "/database", unlike a string-prefix test. An empty last element of root (from a trailing '/') is
// skipped.
bool isInside(const stdfs::path& root, const stdfs::path& child) {
  std::error_code ec;
  stdfs::path r = stdfs::weakly_canonical(root, ec);
  if (ec) return false;
  stdfs::path c = stdfs::weakly_canonical(child, ec);
  if (ec) return false;
  auto rit = r.begin(), cit = c.begin();
  for (; rit != r.end(); ++rit, ++cit) {
    if (rit->empty() && std::next(rit) == r.end()) break;  // trailing separator
    if (cit == c.end() || *rit != *cit) return false;
  }
  return true;
}

}  // namespace pell::fs
