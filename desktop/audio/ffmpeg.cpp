// Running ffmpeg for cell audio and merges.
#include "audio/ffmpeg.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "base/log.h"
#include "core/server_locations.h"
#include "core/tool_run.h"

namespace pell {

FfmpegLimits& ffmpegLimits() {
  static FfmpegLimits limits;
  return limits;
}

std::chrono::milliseconds ffmpegTimeLimit(double audioSeconds) {
  const FfmpegLimits& l = ffmpegLimits();
  const double extra = std::isfinite(audioSeconds) && audioSeconds > 0 ? audioSeconds * l.perAudioSecond * 1000 : 0;
  return l.base + std::chrono::milliseconds(static_cast<int64_t>(std::min(extra, 1e12)));
}

double audioSecondsBound(uint64_t bytes) { return static_cast<double>(bytes) / 4000; }

std::chrono::milliseconds ffmpegTimeLimitForFile(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  return ffmpegTimeLimit(ec ? 0 : audioSecondsBound(size));
}

std::string ffmpegPath() {
  std::string dir = ffmpegDir();
  return dir.empty() ? "ffmpeg" : (std::filesystem::path(dir) / "ffmpeg").string();
}

namespace {

// What ffmpeg writes when writing its output failed. Version 5.1 exits 0
// after "Error writing trailer of ...: No space left on device", leaving a
// file without its end (an MP4 without its index cannot be decoded at all).
// The run's own paths are taken out first: they come from document and cell
// names, and may hold any of these words.
std::string withoutPaths(std::string messages, const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.find('/') == std::string::npos) continue;
    for (size_t at; (at = messages.find(a)) != std::string::npos;) messages.erase(at, a.size());
  }
  return messages;
}

bool reportsWriteFailure(const std::string& messages) {
  for (const char* sign : {"Error writing trailer", "av_interleaved_write_frame()", "Error closing file",
                           "Error submitting a packet to the muxer", "Error muxing a packet", "No space left on device",
                           "Disk quota exceeded", "File too large"})
    if (messages.find(sign) != std::string::npos) return true;
  return false;
}

}  // namespace

ToolResult runFfmpeg(const std::vector<std::string>& args, std::chrono::milliseconds timeLimit, int inputFd) {
  proc::SpawnOptions o;
  o.stdinFd = inputFd;
  // Without progress lines the messages of even a long merge stay short.
  o.argv = {ffmpegPath(), "-nostdin", "-hide_banner", "-nostats"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.captureStderr = true;
  const FfmpegLimits& l = ffmpegLimits();
  proc::RunLimits limits;
  limits.timeout = timeLimit;
  limits.maxOutput = l.outputKept;
  limits.maxError = l.messagesKept;
  limits.maxErrorRead = l.messagesRead;
  proc::RunResult run = runTool(o, limits);

  ToolResult r;
  r.output = run.out.empty() ? std::move(run.err) : run.out + run.err;
  r.overLimit = run.timedOut || run.outTruncated || run.errFlooded;
  const std::string messages = withoutPaths(r.output, args);
  r.writeFailed = reportsWriteFailure(messages);
  r.exited = run.started && !r.overLimit && run.status.kind == proc::WaitStatus::Exited;
  r.ok = run.ok() && !r.writeFailed;
  if (r.ok) return r;
  if (run.ok()) {
    r.error = "writing its output failed (exit status 0)";
  } else if (!run.started && run.error.rfind(o.argv[0] + ": ", 0) == 0) {
    // spawn names the program first: "<program>: <reason>"
    r.error = "exec: \"" + o.argv[0] + "\": " + run.error.substr(o.argv[0].size() + 2);
  } else {
    r.error = toolFailure(run, limits);
  }
  // The reason the user can act on, before the run's own status.
  if (messages.find("No space left on device") != std::string::npos) r.error = "the disk is full: " + r.error;
  return r;
}

double reportedInputSeconds(const std::string& messages) {
  if (messages.find("Estimating duration from bitrate") != std::string::npos) return 0;
  const auto at = messages.find("Duration: ");
  if (at == std::string::npos) return 0;
  // "Duration: 00:01:02.50, start: ..."
  const char* p = messages.data() + at + 10;
  const char* end = messages.data() + messages.size();
  double total = 0;
  for (int field = 0; field < 3; ++field) {
    double v = 0;
    auto [next, ec] = std::from_chars(p, end, v, std::chars_format::fixed);
    if (ec != std::errc() || !(v >= 0)) return 0;
    total = total * 60 + v;
    p = next;
    if (field < 2) {
      if (p == end || *p != ':') return 0;
      ++p;
    }
  }
  return std::isfinite(total) ? total : 0;
}

std::string failureText(const ToolResult& r) {
  // ffmpeg's messages name every file of the run with its full path: they go
  // to the log for whoever looks into the failure, not into the message.
  const std::string tail = lastLines(r.output);
  if (!tail.empty()) log::always("[FFMPEG] failed ({}):\n{}", r.error, tail);
  return r.error;
}

}  // namespace pell
