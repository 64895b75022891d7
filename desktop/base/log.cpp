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

std::string redactCredentials(std::string_view text) {
  std::string out;
  size_t from = 0;  // text before this is in `out`
  size_t at = 0;
  while ((at = text.find("://", at)) != std::string_view::npos) {
    const size_t host = at + 3;
    // The authority ends where the path, query or fragment begins, or where
    // the text around the URL resumes.
    size_t end = host;
    while (end < text.size() && std::string_view("/?#\"'<> \t\r\n").find(text[end]) == std::string_view::npos) ++end;
    const size_t userEnd = text.substr(host, end - host).rfind('@');
    if (userEnd != std::string_view::npos) {
      out.append(text.substr(from, host - from));
      out.append("***");
      from = host + userEnd;
    }
    at = end;
  }
  if (from == 0) return std::string(text);
  out.append(text.substr(from));
  return out;
}

void writeLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(redactCredentials(message));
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
