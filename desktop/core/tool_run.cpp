// The program's own tools: runs in process groups within limits, failure
// texts, and the stop at the program's end.
#include "core/tool_run.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>

namespace pell {

namespace {

// Runs under way and whether new ones are refused. A run counts from before
// its start, so that stopTools also waits for (and kills) a tool that was
// being started while it ran.
std::mutex gMu;
std::condition_variable gEnded;
bool gClosing = false;
int gRunning = 0;

std::string sizeText(size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

proc::RunResult runTool(proc::SpawnOptions opts, const proc::RunLimits& limits) {
  {
    std::lock_guard lock(gMu);
    if (gClosing) {
      proc::RunResult refused;
      refused.error = "the program is closing";
      return refused;
    }
    ++gRunning;
  }
  opts.newProcessGroup = true;
  proc::RunResult r = proc::runWith(std::move(opts), limits);
  {
    std::lock_guard lock(gMu);
    --gRunning;
  }
  gEnded.notify_all();
  return r;
}

std::string toolFailure(const proc::RunResult& r, const proc::RunLimits& limits) {
  if (!r.started) return r.error;
  if (r.timedOut) return "timed out after " + std::to_string((limits.timeout.count() + 999) / 1000) + " s";
  if (r.outTruncated) return "too much output (over " + sizeText(limits.maxOutput) + ")";
  if (r.errFlooded) return "too much error output (over " + sizeText(limits.maxErrorRead) + ")";
  switch (r.status.kind) {
    case proc::WaitStatus::Exited: return "exit status " + std::to_string(r.status.code);
    case proc::WaitStatus::Signaled: return "signal: " + std::string(::strsignal(r.status.code));
    case proc::WaitStatus::Failed: return r.status.error;
  }
  return r.status.error;
}

std::string lastLines(const std::string& text, size_t max) {
  std::string_view s = text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  if (s.size() <= max) return std::string(s);
  std::string_view tail = s.substr(s.size() - max);
  if (size_t nl = tail.find('\n'); nl != std::string_view::npos && nl + 1 < tail.size()) {
    tail.remove_prefix(nl + 1);
  } else {
    // Cut inside a line: start at a whole character.
    while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
  }
  return std::string(tail);
}

void stopTools(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(gMu);
  gClosing = true;
  // A run counted here may not have registered its group yet: kill again
  // until every run has ended.
  while (gRunning > 0 && std::chrono::steady_clock::now() < deadline) {
    proc::killRunningGroups();
    gEnded.wait_for(lock, std::chrono::milliseconds(20));
  }
}

}  // namespace pell
