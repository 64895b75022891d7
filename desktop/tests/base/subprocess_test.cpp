// Child processes from argument lists: output capture modes, detached starts,
// and the ffmpeg runner built on them.
#include "base/subprocess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "audio/ffmpeg.h"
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
