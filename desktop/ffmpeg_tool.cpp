/*
 * Runs the ffmpeg executable as a child process and collects everything it prints. ffmpegPath
 * picks the binary from ffmpegDir(), or the bare name when that is empty. runFfmpeg puts -nostdin
 * and -hide_banner before the caller's arguments, gives the child /dev/null as stdin and one pipe
 * for both stdout and stderr, reads that pipe to its end, then reaps the child and turns its exit
 * status into ok or an error text.
 */
#include "ffmpeg_tool.h"

#include "tts_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace pell {

// An empty directory gives the bare name "ffmpeg", which posix_spawnp then looks up on PATH.
std::string ffmpegPath() {
  std::string dir = ffmpegDir();
  return dir.empty() ? "ffmpeg" : (std::filesystem::path(dir) / "ffmpeg").string();
}

ToolResult runFfmpeg(const std::vector<std::string>& args) {
  ToolResult r;
  std::vector<std::string> argv{ffmpegPath(), "-nostdin", "-hide_banner"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int pipefd[2];
  // O_CLOEXEC keeps the pipe from leaking into other children; the copies dup2 makes on the
  // child's descriptors 1 and 2 do not carry the flag, so ffmpeg keeps them.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    r.error = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    r.error = "exec: \"" + argv[0] + "\": " + std::strerror(rc);
    return r;
  }
  char buf[8192];
  // Draining the pipe before waitpid matters: a child blocked on a full pipe would never exit.
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    r.ok = true;
  } else if (WIFEXITED(status)) {
    r.error = "exit status " + std::to_string(WEXITSTATUS(status));
  } else {
    r.error = "signal: " + std::string(strsignal(WTERMSIG(status)));
  }
  return r;
}

}  // namespace pell
