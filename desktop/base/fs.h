#pragma once
// File helpers shared by every subsystem. All writes of state go through
// writeFileAtomic: a temporary file in the same folder, fsync, rename.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pell::fs {

namespace stdfs = std::filesystem;

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> readFile(const stdfs::path& path);

// The whole file; throws std::runtime_error "open <path>: <reason>" or
// "read <path>: <reason>" so callers can pass the system's reason on.
std::string readFileOrThrow(const std::string& path);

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

// True when `child`, after resolving links of its existing prefix, lies inside `root`.
bool isInside(const stdfs::path& root, const stdfs::path& child);

}  // namespace pell::fs
