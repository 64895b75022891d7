// Child processes from argument lists: output capture modes, limits and
// process groups, detached starts, and the ffmpeg runner built on them.
#include "base/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/ffmpeg.h"
#include "support/child_support.h"
#include "support/doc_test_util.h"

namespace pell {
namespace {

TEST(Subprocess, CapturesOutputAndOptionallyErrors) {
  const std::vector<std::string> argv = {"/bin/sh", "-c", "echo out; echo err >&2; echo more; exit 3"};
  struct Case {
    const char* name;
    bool merge;
    std::string want;
  } cases[] = {
      {"stdout only", false, "out\nmore\n"},
      {"stdout and stderr", true, "out\nerr\nmore\n"},
  };
  for (const auto& c : cases) {
    proc::SpawnOptions o;
    o.argv = argv;
    o.discardStderr = true;
    o.stderrToStdout = c.merge;
    proc::RunResult r = proc::runWith(o);
    EXPECT_TRUE(r.started) << c.name;
    EXPECT_EQ(r.out, c.want) << c.name;
    EXPECT_EQ(r.status.kind, proc::WaitStatus::Exited) << c.name;
    EXPECT_EQ(r.status.code, 3) << c.name;
    EXPECT_FALSE(r.ok()) << c.name;
  }
  EXPECT_EQ(proc::run(argv).out, "out\nmore\n");

  proc::RunResult slow = proc::run({"/bin/sleep", "5"}, std::chrono::milliseconds(100));
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.status.kind, proc::WaitStatus::Signaled);
}

// Both pipes are read as they fill: a child that writes a mebibyte to each,
// standard error first, finishes.
TEST(Subprocess, CapturesBothPipesWithoutStalling) {
  proc::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o"};
  o.captureStderr = true;
  proc::RunResult r = proc::runWith(o, std::chrono::seconds(60));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.err, std::string(1 << 20, 'e'));
  EXPECT_EQ(r.out, std::string(1 << 20, 'o'));

  // Output written in one go just before the child ends is read whole after
  // its end, however little of it the run had read by then.
  for (int i = 0; i < 20; ++i) {
    proc::RunResult last =
        proc::run({"dd", "if=/dev/zero", "bs=60000", "count=1", "status=none"}, std::chrono::seconds(60));
    EXPECT_TRUE(last.ok()) << i;
    ASSERT_EQ(last.out.size(), 60000u) << i;
  }
}

// A started program holds no descriptor of ours but 0-2, whatever we opened
// without close-on-exec: here its input and its two pipes.
TEST(Subprocess, ChildrenInheritOnlyTheirStandardDescriptors) {
  const int file = ::open("/dev/null", O_RDONLY);
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  proc::SpawnOptions o;
  o.argv = {"/bin/sleep", "30"};
  o.captureStdout = true;
  o.captureStderr = true;
  const proc::Child child = proc::spawn(o);
  ::close(file);
  ::close(sock);
  auto link = [](int fd) { return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(); };
  const std::map<std::string, std::string> want = {
      {"0", "/dev/null"}, {"1", link(child.outFd)}, {"2", link(child.errFd)}};
  // Looked at until the program has settled: while it starts, the loader
  // opens files of its own for a moment; what it inherited stays.
  std::map<std::string, std::string> held;
  const std::string dir = "/proc/" + std::to_string(child.pid) + "/fd";
  for (int i = 0; i < 100 && (i == 0 || held != want); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held.clear();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      if (!ec) held[e.path().filename().string()] = target;
    }
  }
  EXPECT_EQ(held, want);
  ::kill(child.pid, SIGKILL);
  proc::waitChild(child.pid);
  ::close(child.outFd);
  ::close(child.errFd);
}

// With a group of its own, what the child started ends with it: a background
// sleep that holds the output pipe open would otherwise keep the run waiting.
TEST(Subprocess, LimitsEndTheWholeGroup) {
  struct Case {
    const char* name;
    const char* script;
    proc::RunLimits limits;
    bool timedOut, outTruncated;
    std::string out, err;
  } cases[] = {
      {"time limit", "sleep 60 & echo started; wait", {std::chrono::milliseconds(300)}, true, false, "started\n", ""},
      {"output limit", "sleep 60 & echo 0123456789; wait", {std::chrono::seconds(60), 4}, false, true, "0123", ""},
      {"error limit", "echo abcdef >&2; echo done", {std::chrono::seconds(60), 100, 3}, false, false, "done\n", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proc::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", c.script};
    o.captureStderr = true;
    o.newProcessGroup = true;
    const auto t0 = std::chrono::steady_clock::now();
    proc::RunResult r = proc::runWith(o, c.limits);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));  // the sleep did not hold it
    EXPECT_EQ(r.timedOut, c.timedOut);
    EXPECT_EQ(r.outTruncated, c.outTruncated);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.ok(), !c.timedOut && !c.outTruncated);
  }

  // killRunningGroups reaches a run under way, however long its limit.
  proc::RunResult killed;
  std::atomic<bool> done{false};
  std::thread run([&] {
    proc::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "sleep 60 & wait"};
    o.newProcessGroup = true;
    killed = proc::runWith(o);
    done = true;
  });
  while (!done) {
    proc::killRunningGroups();  // nothing to kill until the run has started
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.join();
  EXPECT_TRUE(killed.started);
  EXPECT_EQ(killed.status.kind, proc::WaitStatus::Signaled);
}

// Whether the process runs (a zombie has ended).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Tools that misuse their pipes or children still end within the time limit,
// and nothing they started is left running. Each script writes the pids of
// its processes to $PIDS.
TEST(Subprocess, MisbehavingToolsAreHeldToTheLimit) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    const char* script;
    bool group;
    bool timedOut, errFlooded;
    std::string out;
  } cases[] = {
      {"closes its pipes and sleeps", "echo $$ > \"$PIDS\"; exec >&- 2>&-; exec sleep 30", true, true, false, ""},
      // The child notes its pid once it has left the group, and only then does the tool end.
      {"a child that left the group holds the output",
       "setsid sh -c 'echo $$ > \"$PIDS\"; exec sleep 30' & while [ ! -s \"$PIDS\" ]; do sleep 0.01; done; echo done",
       true, false, false, "done\n"},
      {"a child left in the group, output elsewhere", "sleep 30 >/dev/null 2>&1 & echo $! > \"$PIDS\"; echo done", true,
       false, false, "done\n"},
      {"a child holds the output, no group", "sleep 30 & echo $! > \"$PIDS\"; echo done", false, false, false,
       "done\n"},
      {"floods its error output", "echo $$ > \"$PIDS\"; exec yes flood >&2", true, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir tmp;
    const std::string pids = (tmp.path() / "pids").string();
    proc::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", c.script};
    auto env = proc::currentEnvironment();
    env.push_back("PIDS=" + pids);
    o.env = env;
    o.captureStderr = true;
    o.newProcessGroup = c.group;
    proc::RunLimits limits;
    limits.timeout = 1500ms;
    limits.maxError = 100;
    limits.maxErrorRead = 1 << 20;
    const auto t0 = std::chrono::steady_clock::now();
    const proc::RunResult r = proc::runWith(o, limits);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(r.timedOut, c.timedOut);
    EXPECT_EQ(r.errFlooded, c.errFlooded);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.ok(), !c.timedOut && !c.errFlooded);
    std::ifstream in(pids);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid);
    for (int i = 0; i < 100 && running(pid); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(running(pid)) << pid;
  }
}

// The holder one run leaves is killed, and nothing of the other runs: their
// tools, between fork and exec, hold copies of every descriptor here, that
// run's pipes among them, and must not be taken for it.
TEST(Subprocess, APipeHolderLeftByOneRunCostsNoOtherRunItsTool) {
  std::atomic<int> provoking{4};
  std::atomic<int> ordinary{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 40; ++n) {
        proc::SpawnOptions o;
        o.argv = {"/bin/sh", "-c", "sleep 30 & echo done"};
        const proc::RunResult r = proc::runWith(o, std::chrono::seconds(60));
        if (!r.ok() || r.out != "done\n") {
          std::lock_guard lock(mu);
          failures.push_back("holder run: " + std::to_string(r.status.code) + " " + r.out);
        }
      }
      --provoking;
    });
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      while (provoking > 0) {
        const proc::RunResult r = proc::run({"/bin/echo", "ok"}, std::chrono::seconds(60));
        ++ordinary;
        if (!r.ok() || r.out != "ok\n") {
          std::lock_guard lock(mu);
          failures.push_back("ordinary run: kind " + std::to_string(r.status.kind) + " code " +
                             std::to_string(r.status.code) + " out '" + r.out + "'");
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_GT(ordinary.load(), 100);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed of " << ordinary.load() << ", first: " << failures[0];
}

TEST(Subprocess, DetachedStartReportsOnlyStartFailures) {
  testing::ScratchDir tmp;
  const auto marker = tmp.path() / "ran";
  EXPECT_NO_THROW(proc::spawnDetached({"/bin/sh", "-c", "touch '" + marker.string() + "'; exit 1"}));
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(marker));
  const std::pair<std::vector<std::string>, const char*> failures[] = {
      {{"/no/such/program"}, "/no/such/program: No such file or directory"},
      {{}, "no program given"},
  };
  for (const auto& [argv, want] : failures) {
    try {
      proc::spawnDetached(argv);
      ADD_FAILURE() << "started " << want;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), want);
    }
  }
}

void endChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  proc::waitChild(pid);
}

// A port's listeners are the processes listening on it; one connected to it
// (its remote port) is none of them.
TEST(Subprocess, PortListenersLeaveOutClientsOfThePort) {
  const auto [listener, port] =
      testing::startUntilFirstLine({"/usr/bin/python3", "-c",
                                    "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',0))\ns.listen()\n"
                                    "print(s.getsockname()[1],flush=True)\ntime.sleep(60)"});
  ASSERT_FALSE(port.empty());
  const auto [client, up] =
      testing::startUntilFirstLine({"/usr/bin/python3", "-c",
                                    "import socket,time\ns=socket.create_connection(('127.0.0.1'," + port +
                                        "))\nprint('up',flush=True)\ntime.sleep(60)"});
  ASSERT_EQ(up, "up");
  EXPECT_EQ(proc::tcpPortListeners(std::stoi(port)), std::vector<pid_t>{listener});
  endChild(client);
  endChild(listener);
  EXPECT_TRUE(proc::tcpPortListeners(std::stoi(port)).empty());
}

// A process taken by a ProcessRef is the one every later look and signal
// concerns: once it has ended, nothing is signalled.
TEST(Subprocess, AProcessRefFollowsTheProcessItTook) {
  proc::SpawnOptions o;
  o.argv = {"/bin/sleep", "60"};
  const pid_t pid = proc::spawn(o).pid;
  auto ref = proc::ProcessRef::open(pid);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->pid(), pid);
  EXPECT_TRUE(ref->signal(0));
  EXPECT_FALSE(ref->ended());
  EXPECT_FALSE(ref->waitEnded(std::chrono::milliseconds(20)));
  EXPECT_TRUE(ref->signal(SIGTERM));
  EXPECT_TRUE(ref->waitEnded(std::chrono::seconds(30)));
  EXPECT_TRUE(ref->ended());  // not reaped yet: ended all the same
  EXPECT_EQ(proc::waitChild(pid).kind, proc::WaitStatus::Signaled);
  EXPECT_FALSE(ref->signal(0));
  EXPECT_FALSE(ref->signal(SIGKILL));
  EXPECT_FALSE(proc::ProcessRef::open(pid));
}

// The file a process runs is told by device and inode, and a file replaced
// since the start (an upgrade renamed over it) is marked so, under the path it
// was started from.
TEST(Subprocess, ExecutableFileIsTheFileRunAlsoOnceReplaced) {
  testing::ScratchDir tmp;
  const auto program = tmp.path() / "prog";
  std::filesystem::copy_file("/bin/sleep", program);
  proc::SpawnOptions o;
  o.argv = {program.string(), "60"};
  const pid_t pid = proc::spawn(o).pid;
  struct stat before {};
  ASSERT_EQ(::stat(program.c_str(), &before), 0);
  auto exe = proc::executableFile(pid);  // the spawn returns once the program runs
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->path, program.string());
  EXPECT_EQ(exe->dev, before.st_dev);
  EXPECT_EQ(exe->ino, before.st_ino);
  EXPECT_FALSE(exe->deleted);

  std::filesystem::copy_file("/bin/sleep", program.string() + ".new");
  std::filesystem::rename(program.string() + ".new", program);
  exe = proc::executableFile(pid);
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->deleted);
  EXPECT_EQ(exe->path, program.string());
  EXPECT_EQ(exe->ino, before.st_ino);
  endChild(pid);
  EXPECT_FALSE(proc::executableFile(pid));
}

TEST(FfmpegRunner, AnswersOutputAndFailureTexts) {
  ToolResult ok = runFfmpeg({"-version"});
  EXPECT_TRUE(ok.ok) << ok.error;
  EXPECT_NE(ok.output.find("ffmpeg version"), std::string::npos);

  // ffmpeg's complaint arrives on stderr and is collected with the rest.
  ToolResult bad = runFfmpeg({"-i", "/nonexistent/input.wav", "-f", "null", "-"});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "exit status 1");
  EXPECT_NE(bad.output.find("No such file or directory"), std::string::npos) << bad.output;

  testing::ScratchDir empty;
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  ToolResult missing = runFfmpeg({"-version"});
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "exec: \"ffmpeg\": No such file or directory");
}

}  // namespace
}  // namespace pell
