#pragma once
// Helper processes in tests: started with their standard output captured, and
// waited for until they print their first line (a port, or that they are up).
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/subprocess.h"

namespace pell::testing {

struct StartedChild {
  pid_t pid = -1;
  // The first line the child printed, without its newline; empty when it
  // printed none before it ended or `limit` passed.
  std::string firstLine;
};

// Starts argv (standard error dropped unless keepStderr) and answers once the
// child printed its first line. Throws what proc::spawn throws. The caller
// ends and reaps the child.
inline StartedChild startUntilFirstLine(const std::vector<std::string>& argv, bool keepStderr = false,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  proc::SpawnOptions o;
  o.argv = argv;
  o.captureStdout = true;
  o.discardStderr = !keepStderr;
  const proc::Child c = proc::spawn(o);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string got;
  while (got.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{c.outFd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[64];
    const ssize_t n = ::read(c.outFd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(c.outFd);
  const size_t end = got.find('\n');
  return {c.pid, end == std::string::npos ? std::string() : got.substr(0, end)};
}

}  // namespace pell::testing
