#pragma once
// Running ffmpeg for cell audio and merges.
#include <string>
#include <vector>

namespace pell {

struct ToolResult {
  bool ok = false;     // started and exited 0
  std::string output;  // standard output and error together
  std::string error;   // why it failed ("exit status 1", a start error)
};

// The ffmpeg program: the tools folder's copy when there is one, else "ffmpeg" from PATH. Never fails.
std::string ffmpegPath();

// Runs ffmpeg with these arguments (no shell), collecting its output. Never
// throws: a failure to start or a failed run answers ok = false.
ToolResult runFfmpeg(const std::vector<std::string>& args);

}  // namespace pell
