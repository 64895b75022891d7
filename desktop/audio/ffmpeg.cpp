// Running ffmpeg for cell audio and merges.
#include "audio/ffmpeg.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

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

ToolResult runFfmpeg(const std::vector<std::string>& args, std::chrono::milliseconds timeLimit) {
  proc::SpawnOptions o;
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
  r.ok = run.ok();
  r.overLimit = run.timedOut || run.outTruncated || run.errFlooded;
  if (r.ok) return r;
  // spawn names the program first: "<program>: <reason>"
  if (!run.started && run.error.rfind(o.argv[0] + ": ", 0) == 0)
    r.error = "exec: \"" + o.argv[0] + "\": " + run.error.substr(o.argv[0].size() + 2);
  else r.error = toolFailure(run, limits);
  return r;
}

std::string failureText(const ToolResult& r) {
  const std::string tail = lastLines(r.output);
  return tail.empty() ? r.error : r.error + "\n" + tail;
}

}  // namespace pell
