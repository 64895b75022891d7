// Running ffmpeg for cell audio and merges.
#include "audio/ffmpeg.h"

#include <cstring>
#include <filesystem>

#include "base/subprocess.h"
#include "core/server_locations.h"

namespace pell {

std::string ffmpegPath() {
  std::string dir = ffmpegDir();
  return dir.empty() ? "ffmpeg" : (std::filesystem::path(dir) / "ffmpeg").string();
}

ToolResult runFfmpeg(const std::vector<std::string>& args) {
  proc::SpawnOptions o;
  o.argv = {ffmpegPath(), "-nostdin", "-hide_banner"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stderrToStdout = true;
  proc::RunResult run = proc::runWith(o);

  ToolResult r;
  r.output = std::move(run.out);
  if (!run.started) {
    // spawn names the program first: "<program>: <reason>"
    std::string reason = run.error;
    if (reason.rfind(o.argv[0] + ": ", 0) == 0) reason.erase(0, o.argv[0].size() + 2);
    r.error = "exec: \"" + o.argv[0] + "\": " + reason;
  } else if (run.status.kind == proc::WaitStatus::Exited) {
    r.ok = run.status.code == 0;
    if (!r.ok) r.error = "exit status " + std::to_string(run.status.code);
  } else if (run.status.kind == proc::WaitStatus::Signaled) {
    r.error = "signal: " + std::string(strsignal(run.status.code));
  } else {
    r.error = run.status.error;
  }
  return r;
}

}  // namespace pell
