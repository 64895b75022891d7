// Diagnostic log.
#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <mutex>
#include <vector>

namespace pell::log {

static std::atomic<bool> gDebug{false};
static std::mutex gWriteMutex;

void setDebug(bool on) { gDebug = on; }
bool debugEnabled() { return gDebug; }

namespace {

// Where a word of running text ends. Credentials without a scheme, and a
// password that reads like a port, never run past one.
bool endsWord(char c) { return std::string_view("\"'<> \t").find(c) != std::string_view::npos; }

bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool schemeChar(char c) { return alnum(c) || c == '+' || c == '-' || c == '.'; }

// The characters a user name may hold: unreserved, percent escapes and sub-delimiters.
bool userNameChar(char c) { return alnum(c) || std::string_view("-._~%!$&()*+,;=").find(c) != std::string_view::npos; }

// A user name written without a scheme: "=", ";", "," and "&" are taken as
// what separates it from a variable or query key before it.
bool bareUserChar(char c) { return alnum(c) || std::string_view("-._~%!$*+").find(c) != std::string_view::npos; }

bool hostChar(char c) { return alnum(c) || std::string_view("-._~%").find(c) != std::string_view::npos; }

// Whether the "@" at `at` is followed by a host ("name" or "[address]"), an
// optional port and then something that cannot go on a host: only such an
// "@" can end user information.
bool hostFollows(std::string_view line, size_t at) {
  size_t i = at + 1;
  if (i < line.size() && line[i] == '[') {
    while (++i < line.size() && (alnum(line[i]) || line[i] == ':' || line[i] == '.' || line[i] == '%')) {
    }
    if (i == line.size() || line[i] != ']') return false;
    ++i;
  } else {
    if (i == line.size() || !alnum(line[i])) return false;
    while (i < line.size() && hostChar(line[i])) ++i;
  }
  if (i < line.size() && line[i] == ':')
    while (++i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
    }
  return i == line.size() || !(hostChar(line[i]) || line[i] == '@' || line[i] == ':');
}

// One line of text and where credentials may begin and end in it.
class Line {
 public:
  explicit Line(std::string_view line) : s_(line) {
    for (size_t i = 0; i < s_.size(); ++i) {
      if (s_[i] == '@' && hostFollows(s_, i)) hostAts_.push_back(i);
      if (endsWord(s_[i])) wordEnds_.push_back(i);
    }
    for (size_t p = s_.find("://"); p != std::string_view::npos; p = s_.find("://", p + 1)) {
      size_t b = p;
      while (b > 0 && schemeChar(s_[b - 1])) --b;
      while (b < p && !std::isalpha(static_cast<unsigned char>(s_[b]))) ++b;
      if (b < p) starts_.push_back({b, p + 3, p + 3, true});
    }
    urlBegins_.reserve(starts_.size());
    for (const Start& u : starts_) urlBegins_.push_back(u.begin);
    // "user:password@host" without a scheme.
    for (size_t i = 0; i < s_.size();) {
      if (!bareUserChar(s_[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < s_.size() && bareUserChar(s_[j])) ++j;
      if (j < s_.size() && s_[j] == ':' && s_.substr(j, 3) != "://") starts_.push_back({i, j + 1, i, false});
      i = j;
    }
    std::sort(starts_.begin(), starts_.end(), [](const Start& a, const Start& b) { return a.begin < b.begin; });
  }

  // Appends the line with the user information of every URL and bare proxy replaced by "***".
  void redactInto(std::string& out) const {
    size_t copied = 0;
    for (const Start& st : starts_) {
      if (st.begin < copied) continue;  // inside credentials already replaced
      const size_t end = st.url ? urlUserEnd(st.from) : userEnd(st.from, false);
      if (end == std::string_view::npos) continue;
      out.append(s_.substr(copied, st.replaceFrom - copied));
      out.append("***");
      copied = end;
    }
    out.append(s_.substr(copied));
  }

 private:
  struct Start {
    size_t begin;        // where the URL's scheme or the bare user name begins
    size_t from;         // where the user information (or the bare password) begins
    size_t replaceFrom;  // what "***" stands in for begins here
    bool url;
  };

  static size_t firstAtOrAfter(const std::vector<size_t>& v, size_t k) {
    auto it = std::lower_bound(v.begin(), v.end(), k);
    return it == v.end() ? std::string_view::npos : *it;
  }

  // The "@" that ends credentials whose password begins at `from`: the last
  // host "@" of the first word holding one (blanks and quotes may be part of
  // the password when `acrossWords`, else the password's own word), before
  // the next URL begins; npos when there is none.
  size_t userEnd(size_t from, bool acrossWords) const {
    const size_t at = firstAtOrAfter(hostAts_, from);
    if (at == std::string_view::npos) return at;
    const size_t wordEnd = std::min(firstAtOrAfter(wordEnds_, at), s_.size());
    if (!acrossWords && firstAtOrAfter(wordEnds_, from) < at) return std::string_view::npos;
    const size_t stop = std::min(wordEnd, firstAtOrAfter(urlBegins_, at + 1));
    return *(std::lower_bound(hostAts_.begin(), hostAts_.end(), stop) - 1);
  }

  // Where the user information of the URL whose authority begins at `from` ends.
  size_t urlUserEnd(size_t from) const {
    size_t segEnd = from;
    while (segEnd < s_.size() && !endsWord(s_[segEnd]) &&
           std::string_view("/?#@").find(s_[segEnd]) == std::string_view::npos)
      ++segEnd;
    const std::string_view first = s_.substr(from, segEnd - from);
    const size_t colon = first.find(':');
    if (first.empty() || first.front() == '[' || colon == std::string_view::npos ||
        !std::all_of(first.begin(), first.begin() + std::ptrdiff_t(colon), userNameChar)) {
      // A user name alone holds no raw delimiter: it ends at the authority's
      // last "@"; an "@" after the authority belongs to the path, query or fragment.
      size_t authEnd = from;
      while (authEnd < s_.size() && !endsWord(s_[authEnd]) &&
             std::string_view("/?#").find(s_[authEnd]) == std::string_view::npos)
        ++authEnd;
      const size_t at = s_.substr(from, authEnd - from).rfind('@');
      return at == std::string_view::npos ? at : from + at;
    }
    // "user:password", where a password may hold raw "/", "?", "#", "@",
    // "://", quotes and blanks. Only "host:port" (the port may be empty)
    // could read the same, and such a password is taken to end with its word.
    const std::string_view user = first.substr(0, colon), pw = first.substr(colon + 1);
    const bool port =
        !user.empty() && std::all_of(user.begin(), user.end(), hostChar) && pw.size() <= 5 &&
        std::all_of(pw.begin(), pw.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
    return userEnd(from, !port);
  }

  std::string_view s_;
  std::vector<size_t> hostAts_, wordEnds_, urlBegins_;
  std::vector<Start> starts_;
};

}  // namespace

std::string redactCredentials(std::string_view text) {
  if (text.find('@') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0;;) {
    const size_t e = std::min(text.find_first_of("\r\n", i), text.size());
    Line(text.substr(i, e - i)).redactInto(out);
    if (e == text.size()) break;
    out.push_back(text[e]);
    i = e + 1;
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
