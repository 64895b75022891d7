#pragma once
// Running ffmpeg for cell audio and merges.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pell {

struct ToolResult {
  bool ok = false;           // started and exited 0 within its limits, and reported no failed write
  bool overLimit = false;    // stopped for its time limit or for writing too much
  bool writeFailed = false;  // its messages report a failed write of its output (a full disk), whatever its exit status
  bool exited = false;       // it ran and ended on its own, with an exit status (not refused, stopped or killed)
  std::string output;        // its messages (ffmpeg writes them to standard error), from the start, capped
  std::string error;         // why it failed ("exit status 1", "timed out after 120 s", a start error)
};

// The limits every ffmpeg run is held to; the process's own (a reference
// tests change). A run may take `base` plus `perAudioSecond` for each second
// of audio it handles: honest runs go at many times real time, and the margin
// covers a loaded machine and slow disks.
struct FfmpegLimits {
  std::chrono::milliseconds base{std::chrono::seconds(120)};
  double perAudioSecond = 0.5;
  size_t messagesRead = 64u << 20;  // error output read in all; more stops the run
  size_t messagesKept = 1u << 20;   // error output kept in ToolResult::output
  size_t outputKept = 1u << 20;     // standard output kept; more stops the run
};
FfmpegLimits& ffmpegLimits();

// The time limit of a run over `audioSeconds` of audio. Never fails.
std::chrono::milliseconds ffmpegTimeLimit(double audioSeconds);
// An upper bound of the seconds of audio in `bytes` bytes of any audio file
// the program makes or merges (none has less than 32 kbit/s). Never fails.
double audioSecondsBound(uint64_t bytes);
// The time limit of a run over the audio file at `path`, by its size (the
// base limit when it cannot be read). Never fails.
std::chrono::milliseconds ffmpegTimeLimitForFile(const std::string& path);

// The ffmpeg program: the tools folder's copy when there is one, else "ffmpeg" from PATH. Never fails.
std::string ffmpegPath();

// The input name under which ffmpeg reads the descriptor runFfmpeg hands it:
// the file that was opened and checked, whatever its name has become since.
inline constexpr const char* kFfmpegInputFd = "/proc/self/fd/0";

// Runs ffmpeg with these arguments (no shell) within ffmpegLimits() and the
// time limit, in a process group of its own, collecting its messages; with
// `inputFd` (an open file of the caller's) as its standard input, for it to
// read as kFfmpegInputFd. Never throws: a failure to start, a failed run, a
// run stopped at a limit and a run whose messages report a failed write
// (ffmpeg can exit 0 after failing to write its output's end on a full disk)
// answer ok = false.
ToolResult runFfmpeg(const std::vector<std::string>& args, std::chrono::milliseconds timeLimit = ffmpegTimeLimit(0),
                     int inputFd = -1);

// The length of a run's first input in seconds, from the "Duration: " line of
// its messages; 0 when they give none, "N/A", or only an estimate from the
// bit rate (which can be far off). Never fails.
double reportedInputSeconds(const std::string& messages);

// A failed run for an error text: its error alone ("exit status 1",
// "writing its output failed (exit status 0)", "the disk is full: exit
// status 1" when ffmpeg said so); the last lines of its messages are written
// to the log. Never fails.
std::string failureText(const ToolResult& r);

}  // namespace pell
