#pragma once
// File helpers shared by every subsystem. All writes of state go through
// writeFileAtomic: a temporary file in the same folder, fsync, rename.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pell::fs {

namespace stdfs = std::filesystem;

// Unbounded reads, for the machine's own files (hardware facts under /proc
// and /sys, /etc): anything a project, a voice pack, a download or the user's
// data folder can place is read with RegularFile and a bound instead.

// The whole file, or nullopt when it cannot be opened or read. A failed
// allocation throws std::bad_alloc: never part of a file.
std::optional<std::string> readFile(const stdfs::path& path);

// The whole file; throws std::runtime_error "open <path>: <reason>" or
// "read <path>: <reason>" so callers can pass the system's reason on, and
// std::bad_alloc when it does not fit in memory.
std::string readFileOrThrow(const std::string& path);

// Why a file could not be read by RegularFile. Absent: nothing of that name
// (or a folder on the way is missing); Unreadable: open or read failed
// otherwise (permission, I/O); NotRegular: a FIFO, socket, device or folder;
// SystemFile: a file of a kernel pseudo file system (/proc, /sys ...), whose
// size says nothing and whose content is the machine's, never a user's file;
// TooLarge: more bytes than the caller's bound.
class ReadError : public std::runtime_error {
 public:
  enum class Kind { Absent, Unreadable, NotRegular, SystemFile, TooLarge };
  ReadError(Kind kind, const std::string& what, uint64_t size = 0, uint64_t bound = 0)
      : std::runtime_error(what), kind(kind), size(size), bound(bound) {}
  Kind kind;
  uint64_t size;   // TooLarge: the size seen (at least bound + 1)
  uint64_t bound;  // TooLarge: the caller's bound
};

// A file opened for reading only when it is a regular file of a real file
// system. Files of a project folder come from elsewhere: an archive restores
// FIFOs, and links to /dev/zero or /proc/self/environ, under any name. The
// open never blocks (a FIFO is opened without waiting for a writer, then
// refused) and never takes a controlling terminal; links are followed, and
// what they lead to is checked on the open descriptor, so no later swap of
// the name changes what is read.
class RegularFile {
 public:
  // Throws ReadError: Absent "open <path>: <reason>", Unreadable
  // "open <path>: <reason>", NotRegular "<path> is not a regular file (a FIFO)",
  // SystemFile "<path> is a system file (/proc), not a user's file".
  // Without `followLinks`, a link as the last part of the path is refused
  // (Unreadable "open <path>: Too many levels of symbolic links").
  explicit RegularFile(const stdfs::path& path, bool followLinks = true);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  int fd() const { return fd_; }
  const struct ::stat& status() const { return st_; }
  uint64_t size() const;
  // Reads the rest of the file, stopping at maxBytes whatever size the file
  // claims (it may grow while read). Throws ReadError: TooLarge
  // "<path> is larger than <bound> bytes" (checked before any read when the
  // size is known), Unreadable "read <path>: <reason>".
  std::string readAll(uint64_t maxBytes);
  // The same read handed over in pieces, for a file that need not be held
  // whole (a digest). Throws as readAll.
  void readEach(uint64_t maxBytes, const std::function<void(std::string_view)>& piece);
  // The file's last maxBytes bytes (all of it when shorter), read from where
  // they begin: the end of a log that may have grown without bound. Throws
  // ReadError Unreadable "read <path>: <reason>".
  std::string readTail(uint64_t maxBytes);

 private:
  stdfs::path path_;
  int fd_ = -1;
  struct ::stat st_ {};
};

// RegularFile(path).readAll(maxBytes).
std::string readRegularFile(const stdfs::path& path, uint64_t maxBytes);

// The same, but nullopt when nothing of that name exists (ReadError Absent);
// every other failure throws ReadError.
std::optional<std::string> readRegularFileIfPresent(const stdfs::path& path, uint64_t maxBytes);

// The same, but nullopt on any ReadError (its text in `why` when given), for
// callers to whom a file that cannot be read within its bound counts as none.
std::optional<std::string> readRegularFileOrNone(const stdfs::path& path, uint64_t maxBytes,
                                                 std::string* why = nullptr);

// Keeps a file that exists but cannot be read or decoded out of the way of a
// write that would replace it: renames it to "<name>.damaged" (or
// ".damaged-2", ... when that is taken), within NAME_MAX, in the same folder.
// Answers the new path. Throws std::runtime_error "cannot keep the damaged file
// <path> aside: <reason>".
stdfs::path keepDamagedAside(const stdfs::path& path);

// Replaces `path` with `data` atomically (mode applied to the new file).
// Throws std::runtime_error as AtomicWriter does ("open/write/sync/rename <temporary>: <reason>").
void writeFileAtomic(const stdfs::path& path, std::string_view data, unsigned mode = 0644);

// A replacement of `path` written in pieces, for files too large to build in
// memory first: a temporary file in the same folder that commit() syncs and
// renames over `path`. Until committed, `path` is untouched; a writer dropped
// uncommitted (an exception on the way) removes its temporary.
class AtomicWriter {
 public:
  // Throws std::runtime_error "open <temporary>: <reason>".
  explicit AtomicWriter(const stdfs::path& path, unsigned mode = 0644);
  ~AtomicWriter();
  AtomicWriter(const AtomicWriter&) = delete;
  AtomicWriter& operator=(const AtomicWriter&) = delete;

  // Throws std::runtime_error "write <temporary>: <reason>".
  void write(std::string_view data);
  // Overwrites bytes already written, at `offset` (a header whose sizes are
  // known only at the end); the next write() still appends. Throws as write().
  void writeAt(uint64_t offset, std::string_view data);
  // Throws std::runtime_error "sync <temporary>: ..." or "rename <temporary>: ...".
  void commit();

 private:
  stdfs::path path_;
  std::string tmp_;
  int fd_ = -1;
  bool committed_ = false;
};

// A suffix ".tmp-<pid>-<n>-<r>" unique within this process (and, by the random
// part, across processes) for a temporary written beside its target; the form
// removeStaleTemporaries recognises.
std::string tempSuffix();

// A temporary's path beside `path`: its name, tempSuffix() and `ext` (".wav",
// for a tool that writes by the name's extension), the name cut at a
// character's start where the whole would pass the file system's name limit
// (255 bytes). Never fails.
stdfs::path tempPathBeside(const stdfs::path& path, std::string_view ext = "");

// Removes the file when it is there; a failure is ignored (clean-up of a
// temporary on a path that is failing already).
void removeQuietly(const stdfs::path& path);

// Creates the folder and its missing parents with mode 0755. Throws
// std::runtime_error "mkdir <folder>: <reason>".
void ensureDir(const stdfs::path& dir);

// The process id in a name made with tempSuffix(): "<name>.tmp-<pid>-<n>-<r>",
// optionally followed by one extension of up to five letters or digits (a
// tool's output keeps its format's extension); nullopt for any other name.
std::optional<long> tempNameWriter(std::string_view name);

// Removes the temporaries that a save killed between its write and its rename
// left in `dir` (not below it): regular files whose name tempNameWriter reads,
// of another process than this one. Answers how many were removed; failures
// are skipped.
size_t removeStaleTemporaries(const stdfs::path& dir);

// True when the path names something (links followed); any failure reads as absent.
bool pathExists(const stdfs::path& path);

// Whether a directory entry of that name exists (links not followed); Unknown
// when the check itself failed (no permission, I/O error), so that callers
// never take an unreadable entry for a free name.
enum class Presence { Absent, Present, Unknown };
Presence entryPresence(const stdfs::path& path);

// The path the open descriptor `fd` has now (as /proc/self/fd tells it, links
// resolved); nullopt when it cannot be told (a file removed since it was opened).
std::optional<stdfs::path> descriptorPath(int fd);

// True when `child`, after resolving links of its existing prefix, lies inside `root`.
bool isInside(const stdfs::path& root, const stdfs::path& child);

}  // namespace pell::fs
