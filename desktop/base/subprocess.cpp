// Child processes started from an argument list (never through a shell).
#include "base/subprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

extern char** environ;

namespace pell::proc {

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> dedupeEnvironment(const std::vector<std::string>& env) {
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < env.size(); ++i) last[env[i].substr(0, env[i].find('='))] = i;
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < env.size(); ++i)
    if (last[env[i].substr(0, env[i].find('='))] == i) out.push_back(env[i]);
  return out;
}

namespace {
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}
}  // namespace

Child spawn(const SpawnOptions& opts) {
  auto fail = [](const std::string& e) { return std::runtime_error(e); };
  if (opts.argv.empty() || opts.argv[0].empty()) throw fail("no program given");

  int pipeFds[2] = {-1, -1};
  if (opts.captureStdout && ::pipe2(pipeFds, O_CLOEXEC) != 0) throw fail(std::string("pipe: ") + std::strerror(errno));
  int errFds[2] = {-1, -1};
  const bool ownStderr = opts.captureStderr && !(opts.captureStdout && opts.stderrToStdout);
  if (ownStderr && ::pipe2(errFds, O_CLOEXEC) != 0) {
    if (opts.captureStdout) ::close(pipeFds[0]), ::close(pipeFds[1]);
    throw fail(std::string("pipe: ") + std::strerror(errno));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.stdinFd > STDIN_FILENO) posix_spawn_file_actions_adddup2(&fa, opts.stdinFd, STDIN_FILENO);
  else posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (opts.captureStdout) posix_spawn_file_actions_adddup2(&fa, pipeFds[1], STDOUT_FILENO);
  if (opts.captureStdout && opts.stderrToStdout) posix_spawn_file_actions_adddup2(&fa, pipeFds[1], STDERR_FILENO);
  else if (ownStderr) posix_spawn_file_actions_adddup2(&fa, errFds[1], STDERR_FILENO);
  else if (opts.discardStderr) posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing but 0-2 reaches the child: a descriptor some library opened
  // without close-on-exec (or before it could set it) would otherwise keep a
  // socket or file of ours open for as long as the child and all it starts run.
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  // The child starts with default signal dispositions and an empty mask, whatever
  // the calling thread had blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.newProcessGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  auto argv = cStrings(opts.argv);
  std::vector<std::string> envCopy = opts.env ? *opts.env : currentEnvironment();
  auto envp = cStrings(envCopy);

  pid_t pid = -1;
  const bool search = opts.argv[0].find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data())
                  : posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (opts.captureStdout) ::close(pipeFds[1]);
  if (ownStderr) ::close(errFds[1]);
  if (rc != 0) {
    if (opts.captureStdout) ::close(pipeFds[0]);
    if (ownStderr) ::close(errFds[0]);
    throw fail(opts.argv[0] + ": " + std::strerror(rc));
  }
  Child c;
  c.pid = pid;
  c.outFd = opts.captureStdout ? pipeFds[0] : -1;
  c.errFd = ownStderr ? errFds[0] : -1;
  return c;
}

WaitStatus waitChild(pid_t pid) {
  WaitStatus ws;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    ws.kind = WaitStatus::Failed;
    ws.error = std::string("wait: ") + std::strerror(errno);
    return ws;
  }
  if (WIFEXITED(status)) {
    ws.kind = WaitStatus::Exited;
    ws.code = WEXITSTATUS(status);
  } else {
    ws.kind = WaitStatus::Signaled;
    ws.code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return ws;
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  SpawnOptions o;
  o.argv = argv;
  o.discardStderr = true;
  return runWith(std::move(o), timeout);
}

void spawnDetached(const std::vector<std::string>& argv) {
  SpawnOptions o;
  o.argv = argv;
  const Child child = spawn(o);
  std::thread([pid = child.pid] { waitChild(pid); }).detach();
}

namespace {
// Process groups of the runs under way (newProcessGroup), for killRunningGroups.
std::mutex gGroupsMu;
std::set<pid_t> gGroups;
}  // namespace

void killRunningGroups() {
  std::lock_guard lock(gGroupsMu);
  for (pid_t group : gGroups) ::kill(-group, SIGKILL);
}

RunResult runWith(SpawnOptions o, std::chrono::milliseconds timeout) {
  RunLimits limits;
  limits.timeout = timeout;
  return runWith(std::move(o), limits);
}

namespace {
// Processes other than this one with a descriptor whose link text `matches`
// (/proc/PID/fd); unreadable entries are skipped.
template <typename Match>
std::vector<pid_t> descriptorHolders(Match matches) {
  std::set<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  while (dirent* de = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(de->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string fdDir = std::string("/proc/") + de->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;
    while (dirent* fe = ::readdir(fds)) {
      if (fe->d_name[0] == '.') continue;
      char target[128];
      ssize_t n = ::readlink((fdDir + "/" + fe->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (matches(target)) {
        pids.insert(static_cast<pid_t>(pid));
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return {pids.begin(), pids.end()};
}

// The "pipe:[inode]" link texts of the pipes behind the descriptors.
std::set<std::string> pipeLinks(const std::vector<int>& fds) {
  std::set<std::string> links;
  for (int fd : fds) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) links.insert("pipe:[" + std::to_string(st.st_ino) + "]");
  }
  return links;
}

// Whether the process holds one of the pipes (by link text) open for writing
// (/proc/PID/fdinfo): the end the child was given. The read ends are this
// process's own and reach no program it starts (they are close-on-exec).
bool holdsWriteEnd(pid_t pid, const std::set<std::string>& links) {
  const std::string base = "/proc/" + std::to_string(pid);
  DIR* fds = ::opendir((base + "/fd").c_str());
  if (!fds) return false;
  bool found = false;
  while (dirent* fe = ::readdir(fds)) {
    if (fe->d_name[0] == '.') continue;
    char target[128];
    ssize_t n = ::readlink((base + "/fd/" + fe->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (!links.count(target)) continue;
    std::ifstream info(base + "/fdinfo/" + fe->d_name);
    std::string key;
    unsigned long flags = 0;
    while (info >> key)
      if (key == "flags:" && (info >> std::oct >> flags)) break;
    if ((flags & O_ACCMODE) != O_RDONLY) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// Whether the process is a start under way of this program's own: a child of
// this process still running this program, between fork and exec. Such a
// child (of any run, or of anything else here that starts a program) holds
// copies of all our descriptors, every run's pipes among them, until it execs.
bool startUnderWay(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream in(base + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  char state = 0;
  long parent = 0;
  if (!(fields >> state >> parent) || parent != ::getpid()) return false;
  struct stat exe {};
  struct stat self {};
  return ::stat((base + "/exe").c_str(), &exe) == 0 && ::stat("/proc/self/exe", &self) == 0 &&
         exe.st_dev == self.st_dev && exe.st_ino == self.st_ino;
}

// Kills what the child left holding its pipes: every process that holds a
// write end of one of them, except starts of this program's own under way.
// Each is looked at again through a pidfd, which then carries the signal, so
// that a process that has exec'd since the scan or a reused pid is spared.
void killPipeHolders(const std::vector<int>& readEnds) {
  const std::set<std::string> links = pipeLinks(readEnds);
  if (links.empty()) return;
  for (pid_t pid : descriptorHolders([&](const char* link) { return links.count(link) > 0; })) {
    if (pid == ::getpid()) continue;
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFd < 0 && errno != ENOSYS) continue;  // gone
    if (!startUnderWay(pid) && holdsWriteEnd(pid, links)) {
      if (pidFd >= 0) ::syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0);
      else ::kill(pid, SIGKILL);
    }
    if (pidFd >= 0) ::close(pidFd);
  }
}

// Whether the child has ended, without reaping it: its pid (and process
// group) stay reserved until waitChild.
bool childEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}
}  // namespace

RunResult runWith(SpawnOptions o, const RunLimits& limits) {
  RunResult r;
  o.captureStdout = true;
  std::optional<Child> child;
  try {
    child = spawn(o);
  } catch (const std::runtime_error& e) {
    r.error = e.what();  // a start failure is part of the answer: callers tell it from a failed run
    return r;
  }
  r.started = true;
  const pid_t target = o.newProcessGroup ? -child->pid : child->pid;
  if (o.newProcessGroup) {
    std::lock_guard lock(gGroupsMu);
    gGroups.insert(child->pid);
  }
  // The child's end and the pipes' end are separate events: a tool may close
  // its pipes and keep running, and what it started may hold them open after
  // it ended. A pidfd tells the end; without one the loop looks every tick.
  const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid, 0));
  constexpr int kTickMs = 20;
  const auto timeout = limits.timeout;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[8192];
  pollfd fds[3] = {{child->outFd, POLLIN, 0}, {child->errFd, POLLIN, 0}, {pidFd, POLLIN, 0}};
  for (int i = 0; i < 2; ++i)
    if (fds[i].fd >= 0) ::fcntl(fds[i].fd, F_SETFL, ::fcntl(fds[i].fd, F_GETFL) | O_NONBLOCK);
  std::string* sinks[2] = {&r.out, &r.err};
  const size_t caps[2] = {limits.maxOutput, limits.maxError};
  size_t errRead = 0;
  // Reads up to `budget` bytes of what one pipe holds now; false once the
  // child is to be stopped for its output.
  auto readPipe = [&](int i, size_t budget) {
    while (fds[i].fd >= 0 && budget > 0) {
      ssize_t n = ::read(fds[i].fd, buf, std::min(sizeof buf, budget));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll ignores negative descriptors
        return true;
      }
      budget -= static_cast<size_t>(n);
      const size_t room = caps[i] - std::min(caps[i], sinks[i]->size());
      sinks[i]->append(buf, std::min(room, static_cast<size_t>(n)));
      if (i == 0 && static_cast<size_t>(n) > room) {
        r.outTruncated = true;
        return false;
      }
      if (i == 1 && (errRead += static_cast<size_t>(n)) > limits.maxErrorRead) {
        r.errFlooded = true;
        return false;
      }
    }
    return true;
  };
  bool ended = false;
  for (;;) {
    int waitMs = pidFd >= 0 ? -1 : kTickMs;
    if (timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        r.timedOut = true;
        break;
      }
      waitMs = waitMs < 0 ? static_cast<int>(left.count()) : std::min<int>(waitMs, static_cast<int>(left.count()));
    }
    int pr = ::poll(fds, 3, waitMs);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    bool stop = false;
    for (int i = 0; i < 2 && !stop; ++i)
      if (fds[i].fd >= 0 && fds[i].revents != 0) stop = !readPipe(i, sizeof buf);
    if (stop) break;
    if ((pidFd >= 0 && fds[2].revents != 0) || (pidFd < 0 && childEnded(child->pid))) {
      ended = true;
      break;
    }
  }
  // Whatever the child started in its group goes with it, and so does the
  // child itself unless it ended.
  if (o.newProcessGroup || !ended) ::kill(target, SIGKILL);
  // What the child wrote before it ended is in the pipes, at most a pipe's
  // capacity each; output that strays write after it is not waited for.
  if (ended && !r.outTruncated && !r.errFlooded)
    for (int i = 0; i < 2; ++i) {
      const int capacity = fds[i].fd >= 0 ? ::fcntl(fds[i].fd, F_GETPIPE_SZ) : 0;
      if (!readPipe(i, capacity > 0 ? static_cast<size_t>(capacity) + 1 : sizeof buf)) break;  // + 1: the end
    }
  std::vector<int> open;
  for (int i = 0; i < 2; ++i)
    if (fds[i].fd >= 0) open.push_back(fds[i].fd);
  // A process that still holds a pipe left the group (or there was none): it
  // is found by the pipe itself.
  if (!open.empty()) killPipeHolders(open);
  for (int fd : open) ::close(fd);
  if (pidFd >= 0) ::close(pidFd);
  r.status = waitChild(child->pid);
  if (o.newProcessGroup) {
    std::lock_guard lock(gGroupsMu);
    gGroups.erase(child->pid);
  }
  return r;
}

std::optional<std::string> commandLine(pid_t pid) {
  auto args = arguments(pid);
  if (!args) return std::nullopt;
  std::string s;
  for (const auto& a : *args) s += (s.empty() ? "" : " ") + a;
  return s;
}

std::optional<std::vector<std::string>> arguments(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  if (s.empty()) return std::nullopt;  // kernel threads and zombies have none
  if (s.back() != '\0') s.push_back('\0');
  std::vector<std::string> out;
  for (size_t at = 0; at < s.size();) {
    const size_t end = s.find('\0', at);
    out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::optional<ExecutableFile> executableFile(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // The link leads to the file itself, the one the process runs, whatever
  // has since become of the name it was started from.
  struct stat st {};
  if (::stat(link.c_str(), &st) != 0) return std::nullopt;
  std::error_code ec;
  std::string path = std::filesystem::read_symlink(link, ec).string();
  if (ec || path.empty()) return std::nullopt;
  ExecutableFile f;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.deleted = st.st_nlink == 0;
  // The kernel marks a file without a name; a file merely named so keeps its name.
  constexpr std::string_view kDeleted = " (deleted)";
  if (f.deleted && path.size() > kDeleted.size() && path.ends_with(kDeleted))
    path.resize(path.size() - kDeleted.size());
  f.path = std::move(path);
  return f;
}

bool setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

namespace {
// Socket inodes of /proc/net/tcp{,6} entries listening on the local port `port`.
std::unordered_set<unsigned long> listeningInodes(int port) {
  constexpr const char* kListen = "0A";  // TCP_LISTEN, as the kernel writes the state
  std::unordered_set<unsigned long> inodes;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout;
      unsigned long inode = 0;
      if (!(ls >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      const auto c = local.rfind(':');
      if (c == std::string::npos || st != kListen || inode == 0) continue;
      if (std::strtol(local.c_str() + c + 1, nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// The start time of the process (/proc/PID/stat), 0 when it cannot be read or
// the process has ended (a zombie).
unsigned long long startTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  char state = 0;
  if (!(fields >> state) || state == 'Z' || state == 'X') return 0;
  for (int i = 4; i < 22; ++i) fields >> field;  // fields 4 to 21
  unsigned long long start = 0;
  return (fields >> start) ? start : 0;
}
}  // namespace

std::vector<pid_t> tcpPortListeners(int port) {
  auto inodes = listeningInodes(port);
  if (inodes.empty()) return {};
  return descriptorHolders([&](const char* link) {
    unsigned long inode = 0;
    return std::sscanf(link, "socket:[%lu]", &inode) == 1 && inodes.count(inode) > 0;
  });
}

std::optional<ProcessRef> ProcessRef::open(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) return ProcessRef(pid, fd, 0);
  if (errno != ENOSYS) return std::nullopt;  // no such process
  const unsigned long long start = startTimeOf(pid);
  if (start == 0) return std::nullopt;
  return ProcessRef(pid, -1, start);
}

ProcessRef::ProcessRef(ProcessRef&& o) noexcept : pid_(o.pid_), fd_(o.fd_), startTime_(o.startTime_) { o.fd_ = -1; }

ProcessRef::~ProcessRef() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessRef::signal(int sig) const {
  if (fd_ >= 0) return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0;
  return !ended() && ::kill(pid_, sig) == 0;
}

bool ProcessRef::ended() const {
  if (fd_ < 0) return startTimeOf(pid_) != startTime_;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;  // readable once it has ended; an error counts as ended too
}

bool ProcessRef::waitEnded(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (r < 0 && errno == EINTR) continue;
      return r != 0;
    }
    if (ended()) return true;
    if (left <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 20)));
  }
}

}  // namespace pell::proc
