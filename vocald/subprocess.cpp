// Runs outside tools from an argument list (never through a shell), with a time limit and capped output capture.
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

namespace vocald {
namespace {

// Guards gTools, the set of tool pids between fork and reaping. Each child leads its own process
// group, so a kill of -pid also reaches whatever the tool itself started.
std::mutex gToolsMu;
std::set<pid_t> gTools;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Only signals the groups. Each runTool call then sees its pipes close, reaps its child and erases
// the pid itself.
void killRunningTools() {
  std::lock_guard lk(gToolsMu);
  for (pid_t p : gTools) ::kill(-p, SIGKILL);
}

// Trailing CR and spaces are trimmed before the emptiness test, so "\n \r\nerror: x \n" yields
// "error: x". The line is cut to 300 bytes, and empty input gives an empty string.
std::string firstLine(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t e = s.find('\n', i);
    if (e == std::string::npos) e = s.size();
    std::string line = s.substr(i, e - i);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) return line.size() > 300 ? line.substr(0, 300) : line;
    i = e + 1;
  }
  return {};
}

ToolResult runTool(const std::vector<std::string>& argv, const ToolOptions& opt) {
  ToolResult r;
  if (argv.empty()) return r;
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // The environment is built before fork: the child may not allocate.
  std::vector<std::string> envStore;
  std::vector<char*> cenv;
  if (!opt.env.empty()) {
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      // The name keeps its '=', so "PATH=" does not match an override "PATHX=1". An entry without
      // '=' gives npos+1 = 0, an empty name that every override matches, so such entries are
      // dropped.
      std::string name = kv.substr(0, kv.find('=') + 1);
      bool overridden = false;
      for (auto& o : opt.env) overridden |= o.compare(0, name.size(), name) == 0;
      if (!overridden) envStore.push_back(std::move(kv));
    }
    for (auto& o : opt.env) envStore.push_back(o);
    for (auto& e : envStore) cenv.push_back(e.data());
    cenv.push_back(nullptr);
  }

  // O_CLOEXEC leaves the tool only the descriptors dup2 places on 0, 1 and 2. The write end of
  // execp closes itself at a successful exec.
  int outp[2], errp[2], execp[2];
  if (::pipe2(outp, O_CLOEXEC) != 0) return r;
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    ::close(outp[0]);
    ::close(outp[1]);
    return r;
  }
  // Reports an exec failure to the parent; closed by a successful exec.
  if (::pipe2(execp, O_CLOEXEC) != 0) {
    ::close(outp[0]);
    ::close(outp[1]);
    ::close(errp[0]);
    ::close(errp[1]);
    return r;
  }
  const char* wd = opt.workDir.empty() ? nullptr : opt.workDir.c_str();

  pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {outp[0], outp[1], errp[0], errp[1], execp[0], execp[1]}) ::close(fd);
    return r;
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Standard input comes from /dev/null, so the tool reads end of file at once.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(outp[1], 1);
    ::dup2(errp[1], 2);
    if (wd && ::chdir(wd) != 0) {
      int e = errno;
      (void)!::write(execp[1], &e, sizeof e);
      ::_exit(127);
    }
    if (cenv.empty()) ::execvp(cargv[0], cargv.data());
    else ::execvpe(cargv[0], cargv.data(), cenv.data());
    int e = errno;
    (void)!::write(execp[1], &e, sizeof e);
    ::_exit(127);
  }
  {
    std::lock_guard lk(gToolsMu);
    gTools.insert(pid);
  }
  ::close(outp[1]);
  ::close(errp[1]);
  ::close(execp[1]);
  int execErr = 0;
  // A read of 0 bytes means the exec happened. A full int is the errno of a failed chdir or exec.
  ssize_t n = ::read(execp[0], &execErr, sizeof execErr);
  ::close(execp[0]);
  r.started = n <= 0;

  int ofd = outp[0], efd = errp[0];
  auto deadline = std::chrono::steady_clock::now() + opt.timeout;
  char buf[65536];
  // The deadline is fixed once, so it bounds the whole run, not each read.
  while (ofd >= 0 || efd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[2];
    int nf = 0;
    if (ofd >= 0) fds[nf++] = {ofd, POLLIN, 0};
    if (efd >= 0) fds[nf++] = {efd, POLLIN, 0};
    // Each wait lasts at most one second, after which the time left is worked out again.
    int pr = ::poll(fds, nf, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    for (int i = 0; i < nf; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      bool isOut = fds[i].fd == ofd;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        closeFd(isOut ? ofd : efd);
        continue;
      }
      std::string& dst = isOut ? r.out : r.err;
      size_t cap = isOut ? opt.maxOutput : opt.maxError;
      // Bytes past the cap are dropped. Too much standard output kills the tool and marks it
      // truncated, while excess on standard error is only discarded.
      size_t room = dst.size() < cap ? cap - dst.size() : 0;
      dst.append(buf, std::min<size_t>(room, static_cast<size_t>(got)));
      if (isOut && static_cast<size_t>(got) > room) {
        r.outTruncated = true;
        ::kill(-pid, SIGKILL);
      }
    }
  }
  closeFd(ofd);
  closeFd(efd);
  int status = 0;
  // The loop retries on EINTR until the child is reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lk(gToolsMu);
    gTools.erase(pid);
  }
  // exitCode stays -1 when a signal ended the tool.
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  // After a failed exec the child's exit code is 127, and err is replaced by the reason the child
  // reported.
  if (!r.started) r.err = std::string("cannot run ") + argv[0] + ": " + std::strerror(execErr);
  return r;
}

}  // namespace vocald
