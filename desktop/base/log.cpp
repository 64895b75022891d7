// Diagnostic log.
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

namespace pell::log {

static std::atomic<bool> gDebug{false};
static std::mutex gWriteMutex;

void setDebug(bool on) { gDebug = on; }
bool debugEnabled() { return gDebug; }

void writeLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(message);
  line.push_back('\n');
  std::lock_guard lock(gWriteMutex);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void error(std::string_view message) { writeLine(std::string("ERR | ").append(message)); }

}  // namespace pell::log
