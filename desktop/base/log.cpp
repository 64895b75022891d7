// Diagnostic log.
#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <mutex>

namespace pell::log {

static std::atomic<bool> gDebug{false};
static std::mutex gWriteMutex;

void setDebug(bool on) { gDebug = on; }
bool debugEnabled() { return gDebug; }

namespace {

// Where a URL or a bare "user:password@host" in running text ends.
bool endsRun(char c) { return std::string_view("\"'<> \t\r\n").find(c) != std::string_view::npos; }

// The characters a user name may hold: unreserved, percent escapes and sub-delimiters.
bool userNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~%!$&()*+,;=").find(c) != std::string_view::npos;
}

// Appends one run of text (no blanks or quotes) with its credentials redacted.
void redactRun(std::string_view run, std::string& out) {
  size_t from = 0;  // run before this is in `out`
  bool url = false;
  for (size_t at = 0; (at = run.find("://", at)) != std::string_view::npos;) {
    url = true;
    const size_t host = at + 3;
    // The authority as a URL parser reads it, up to the path, query or fragment.
    const size_t authEnd = std::min(run.find_first_of("/?#", host), run.size());
    const std::string_view authority = run.substr(host, authEnd - host);
    const std::string_view user = authority.substr(0, authority.find('@'));
    size_t userEnd = std::string_view::npos;
    if (!user.empty() && user.front() != '[' && user.find(':') != std::string_view::npos) {
      // "user:..." may go on with a password that holds a raw "/", "?", "#" or
      // "@", so it ends at the last "@" before the next URL. That reads the
      // same as a port, or a password, followed by a path or query with an "@"
      // in it; such rarer text loses its host too rather than a password leaking.
      const size_t last = run.substr(0, run.find("://", host)).rfind('@');
      if (last != std::string_view::npos && last > host) userEnd = last;
    } else if (const size_t last = authority.rfind('@'); last != std::string_view::npos) {
      // A user name alone: an "@" after the authority belongs to the path, query or fragment.
      userEnd = host + last;
    }
    if (userEnd == std::string_view::npos) {
      at = host;
      continue;
    }
    out.append(run.substr(from, host - from));
    out.append("***");
    from = userEnd;
    at = userEnd + 1;
  }
  if (!url) {
    // A proxy given without a scheme: "user:password@host[:port]". The user
    // name must be plain and the password is taken up to the last "@"; a bare
    // "user@host" (an e-mail address) carries no password and stays.
    const size_t colon = run.find(':'), last = run.rfind('@');
    if (colon != std::string_view::npos && colon > 0 && last != std::string_view::npos && colon < last &&
        last + 1 < run.size() && (std::isalnum(static_cast<unsigned char>(run[last + 1])) || run[last + 1] == '[') &&
        std::all_of(run.begin(), run.begin() + std::ptrdiff_t(colon), userNameChar)) {
      out.append("***");
      from = last;
    }
  }
  out.append(run.substr(from));
}

}  // namespace

std::string redactCredentials(std::string_view text) {
  if (text.find('@') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (endsRun(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    size_t end = i;
    while (end < text.size() && !endsRun(text[end])) ++end;
    redactRun(text.substr(i, end - i), out);
    i = end;
  }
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
