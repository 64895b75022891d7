#pragma once
// Child processes started from an argument list (never through a shell).
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace pell::proc {

// The program's own environment as NAME=value entries, in order; never fails.
std::vector<std::string> currentEnvironment();

// Keeps only the last entry of each name (the one that takes effect), in the
// position of that last entry. glibc's getenv answers the first match, so a
// child given duplicates would otherwise see the overridden value. Never fails.
std::vector<std::string> dedupeEnvironment(const std::vector<std::string>& env);

struct SpawnOptions {
  std::vector<std::string> argv;                // argv[0] is the program; searched in PATH when it has no '/'
  std::optional<std::vector<std::string>> env;  // nullopt: inherit the program's environment
  std::string cwd;                              // empty: the current folder
  bool captureStdout = false;                   // stdout into a pipe (see Child::outFd)
  bool discardStderr = false;                   // stderr to /dev/null instead of inherited
  bool stderrToStdout = false;                  // with captureStdout: stderr into the same pipe
  bool captureStderr = false;                   // stderr into a pipe of its own (see Child::errFd)
  // The child leads a process group of its own, so that ending it (a time-out
  // or too much output in runWith, killRunningGroups) ends what it started too.
  bool newProcessGroup = false;
  // The child's standard input: this open descriptor of the caller's (a file
  // it checked, for the child to read through /proc/self/fd/0), else /dev/null.
  int stdinFd = -1;
};

struct Child {
  pid_t pid = -1;
  int outFd = -1;  // read end of the stdout pipe when captured; the caller closes it
  int errFd = -1;  // read end of the stderr pipe when captured; the caller closes it
};

// Starts the program with stdin from /dev/null (or opts.stdinFd) and answers
// the running child, which inherits no descriptor of ours but 0-2.
// Throws std::runtime_error "no program given", "pipe: <reason>" or
// "<program>: <reason>" when it cannot be started.
Child spawn(const SpawnOptions& opts);

struct WaitStatus {
  enum Kind { Exited, Signaled, Failed } kind = Failed;
  int code = 0;       // exit status (Exited) or signal number (Signaled)
  std::string error;  // Failed: why the wait failed
};

// Blocks until the child ends (retrying on EINTR); never throws: a failed
// wait answers kind Failed with its reason.
WaitStatus waitChild(pid_t pid);

struct RunResult {
  bool started = false;
  bool timedOut = false;
  bool outTruncated = false;  // standard output passed RunLimits::maxOutput: the child was killed
  bool errFlooded = false;    // standard error passed RunLimits::maxErrorRead: the child was killed
  WaitStatus status;
  std::string out;    // captured standard output
  std::string err;    // captured standard error (with SpawnOptions::captureStderr)
  std::string error;  // start failure
  bool ok() const {
    return started && !timedOut && !outTruncated && !errFlooded && status.kind == WaitStatus::Exited &&
           status.code == 0;
  }
};

struct RunLimits {
  std::chrono::milliseconds timeout{0};                      // zero: no limit
  size_t maxOutput = std::numeric_limits<size_t>::max();     // standard output kept; more kills the child
  size_t maxError = std::numeric_limits<size_t>::max();      // standard error kept; the rest is dropped
  size_t maxErrorRead = std::numeric_limits<size_t>::max();  // standard error read in all; more kills the child
};

// Runs a program to its end, capturing standard output (stderr discarded); the
// child is killed when it outlives the time limit (zero: no limit). Never
// throws: a start failure answers started = false with its text in `error`.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
// The same with the caller's options; standard output is always captured, and
// with captureStderr both pipes are read as they fill, so a child that writes
// much to either never blocks.
RunResult runWith(SpawnOptions opts, std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
// The same within the given limits: the child (its process group with
// newProcessGroup) is killed when it outlives the time limit or writes more
// standard output than maxOutput or more standard error than maxErrorRead.
// The run ends with the child, whatever holds its pipes: what it wrote before
// it ended is collected, what it left running in its group is killed, and so
// is any process still holding the pipes it was given (one that left the
// group); a start of this program's own under way, which holds copies of all
// our descriptors until it execs, is no such process. A child that closes its
// pipes is still held to the time limit.
RunResult runWith(SpawnOptions opts, const RunLimits& limits);

// Kills the process group of every child started by runWith with
// newProcessGroup that has not ended yet (for a program that is ending).
// Never fails.
void killRunningGroups();

// Starts a program that is not waited for (a thread reaps it when it ends).
// Throws as spawn does when it cannot be started.
void spawnDetached(const std::vector<std::string>& argv);

// The command line of a process (/proc/PID/cmdline, arguments joined by blanks), or nullopt.
std::optional<std::string> commandLine(pid_t pid);
// The same, one entry per argument; nullopt when it cannot be read or is empty.
std::optional<std::vector<std::string>> arguments(pid_t pid);

// The file a process runs, as /proc/PID/exe shows it.
struct ExecutableFile {
  dev_t dev = 0;  // the file itself: also when it has been replaced or deleted since the start
  ino_t ino = 0;
  std::string path;      // where it was started from (without the kernel's " (deleted)" mark)
  bool deleted = false;  // no name is left to the file (replaced or deleted since)
};
// nullopt when it cannot be read (gone, or not ours to look at).
std::optional<ExecutableFile> executableFile(pid_t pid);

// Marks the descriptor close-on-exec, for sockets that a library opens
// without it, so that no program this one starts keeps them open. Answers
// whether it could.
bool setCloseOnExec(int fd);

// Process ids listening on the local TCP port `port` (/proc/net/tcp and tcp6
// entries in the listening state, matched against each process's open
// descriptors); a process only connected to the port is none of them.
// Unreadable entries are skipped, so the answer may be empty but never fails.
std::vector<pid_t> tcpPortListeners(int port);

// One process, taken by a pidfd when it is looked at: whatever is checked of
// it and every signal sent through the object concern that process, never one
// that has reused its pid since. Without pidfds (kernels before 5.3) the
// process is told by its pid and start time, looked at before each signal.
class ProcessRef {
 public:
  // nullopt when no process has this pid.
  static std::optional<ProcessRef> open(pid_t pid);
  ~ProcessRef();
  ProcessRef(ProcessRef&& o) noexcept;
  ProcessRef& operator=(ProcessRef&&) = delete;
  ProcessRef(const ProcessRef&) = delete;
  ProcessRef& operator=(const ProcessRef&) = delete;

  pid_t pid() const { return pid_; }
  // Sends the signal (0: only probes); false when the process is gone (or,
  // without a pidfd, has ended) or may not be signalled by us.
  bool signal(int sig) const;
  // Whether the process has ended (a zombie included); never fails.
  bool ended() const;
  // Waits until it ends or the time passes; answers ended().
  bool waitEnded(std::chrono::milliseconds limit) const;

 private:
  ProcessRef(pid_t pid, int fd, unsigned long long startTime) : pid_(pid), fd_(fd), startTime_(startTime) {}
  pid_t pid_ = 0;
  int fd_ = -1;
  unsigned long long startTime_ = 0;  // without a pidfd: /proc/PID/stat's start time
};

}  // namespace pell::proc
