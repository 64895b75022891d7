// JSON for records the page and the files see.
#include "base/json.h"

#include <charconv>
#include <cmath>

namespace pell {

std::string formatNumber(double v) {
  char buf[64];
  // Integral values below 1e15 fit a long long exactly, so they print as integers: 3.0 gives "3".
  // Others, such as 1e20 or 0.5, take to_chars' shortest double form.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
    return std::string(buf, r.ptr);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// error_handler_t::replace turns invalid UTF-8 into U+FFFD instead of throwing.
std::string dumpCompact(const json& j) { return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

std::string dumpIndented(const json& j) { return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace); }

// Brackets count only outside strings, where a backslash skips the next character so \" does not
// end a string. Closers at depth 0 are ignored. For example, "[[1]]" with maxDepth 1 fails at its
// second "[".
bool jsonNestedWithin(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace pell
