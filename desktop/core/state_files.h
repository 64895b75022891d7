#pragma once
// The program's small JSON state files (settings, the recent list) and those a
// project keeps in its hidden folder (its record, voice list, default voice,
// ignore list, rename record): read within a bound and only as regular files,
// and never written over while damaged unless their bytes are kept aside and
// the user is told.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"

namespace pell {

struct App;

// Bounds that fit what each file holds, far below what would stall the
// program while it parses.
inline constexpr uint64_t kMaxSmallStateBytes = 16 * 1024;       // records: one object of a few names and paths
inline constexpr uint64_t kMaxListStateBytes = 8 * 1024 * 1024;  // lists of names or voices

// What a read of a state file found. Damaged: something is there that could
// not be read (not a regular file, over its bound, no permission, an I/O
// error) or, after markDamaged, that did not decode.
struct StateFile {
  enum class Status { Absent, Read, Damaged };
  std::filesystem::path path;
  Status status = Status::Absent;
  std::string text;     // Read: the bytes
  std::string problem;  // Damaged: why, e.g. "it is not valid JSON" or "<path> is not a regular file (a FIFO)"

  bool damaged() const { return status == Status::Damaged; }
  // For a caller whose decoding failed: the file is damaged for that reason.
  void markDamaged(std::string why);
};

// Reads the file; never fails (what happened is in the answer).
StateFile readStateFile(const std::filesystem::path& path, uint64_t bound);

// The JSON value of a file that was read, when it is of `kind` (an object or
// an array); otherwise marks the file damaged ("it is not valid JSON", "it is
// not an object", "it is not a list") and answers an empty value of that
// kind, as it does for a file that was not read.
json decodeStateJson(StateFile& file, json::value_t kind);

// Replaces the file read as `before` with `text`, atomically, keeping its mode.
// When `before` was damaged, its bytes are first kept aside
// ("<name>.damaged", numbered when taken) and the user is told: a log line and
// the event "file:damaged" {file, keptAs, reason}. An existing file that is a
// symbolic link, read-only or no regular file (and was not damaged) is not
// replaced: a rename would undo the user's link or mode. `what` names the
// file to the user ("the project's voice list"). Throws OpError
// "cannot save <what>: <path> is a symbolic link, which is not written
// through" / "... is read-only" / "... is not a regular file" /
// "cannot save <what>: <reason>" when it cannot be kept aside, and
// std::runtime_error from the write. `app` may be null (the recent list is
// saved from places that have none): the user is then told through the log only.
void replaceStateFile(App* app, const StateFile& before, std::string_view text, std::string_view what);

// Why a rename of a new file over `path` must not happen: "is a symbolic link,
// which is not written through", "is not a regular file", "is read-only"; empty
// when it may (then `mode` is the mode to keep, 0644 for a new file). A
// failing check answers its reason ("cannot be examined: ...").
std::string replaceRefusal(const std::filesystem::path& path, unsigned& mode);

}  // namespace pell
