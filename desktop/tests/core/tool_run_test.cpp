// The program's own tools: the end of their messages kept for error texts,
// and the failure texts of runs stopped at their limits.
#include "core/tool_run.h"

#include <gtest/gtest.h>

namespace pell {
namespace {

TEST(ToolRun, LastLinesOfMessages) {
  // The long-line case below is 9 bytes. Its last 6 bytes begin on the second byte of a two-byte
  // letter, so that byte is dropped and 5 bytes remain.
  const std::string eight = "e\xc3\xa9\xc3\xa9\xc3\xa9x";  // 8 bytes, three two-byte letters
  struct Case {
    const char* name;
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"short text, trailing blanks dropped", "one\ntwo\n\n", 100, "one\ntwo"},
      {"whole lines that fit", "first line\nsecond\nthird\n", 14, "second\nthird"},
      {"one long line: its end, from a whole letter", "x" + eight, 6, "\xc3\xa9\xc3\xa9x"},
      {"nothing", "", 10, ""},
  };
  // In the whole-lines case, "second\nthird" is 12 bytes, and adding "first line\n" would exceed
  // 14. The trailing newline is not counted.
  for (const Case& c : cases) EXPECT_EQ(lastLines(c.text, c.max), c.want) << c.name;
}

TEST(ToolRun, StoppedRunsSayWhichLimit) {
  proc::RunLimits limits;
  // 1500 ms is reported as "2 s", so the text gives the timeout rounded to whole seconds.
  limits.timeout = std::chrono::milliseconds(1500);
  // 4u << 20 is 4 MiB and 64u << 20 is 64 MiB, the figures the failure texts quote.
  limits.maxOutput = 4u << 20;
  limits.maxErrorRead = 64u << 20;
  proc::RunResult r;
  r.started = true;
  r.status.kind = proc::WaitStatus::Signaled;
  r.status.code = 9;
  struct Case {
    bool proc::RunResult::*flag;
    const char* want;
  } cases[] = {
      {&proc::RunResult::timedOut, "timed out after 2 s"},
      {&proc::RunResult::outTruncated, "too much output (over 4 MiB)"},
      {&proc::RunResult::errFlooded, "too much error output (over 64 MiB)"},
  };
  // Each case copies the killed run and sets one limit flag. The flag's text then takes the place
  // of the plain signal text expected below.
  for (const Case& c : cases) {
    proc::RunResult stopped = r;
    stopped.*c.flag = true;
    EXPECT_EQ(toolFailure(stopped, limits), c.want);
  }
  // With no limit flag set, signal 9 is named by its signal description.
  EXPECT_EQ(toolFailure(r, limits), "signal: Killed");
  r.status = {proc::WaitStatus::Exited, 3, ""};
  EXPECT_EQ(toolFailure(r, limits), "exit status 3");
}

}  // namespace
}  // namespace pell
