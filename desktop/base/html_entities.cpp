// Decoding of HTML character references (named and numeric) in text, as the HTML standard reads them in content.
#include "base/html_entities.h"

#include <algorithm>
#include <cstring>

#include "base/utf8.h"

namespace pell::html {

namespace {

struct Entity {
  const char* name;
  const char* value;
};

// findName uses lower_bound over this table, so the included entries must be sorted by name in
// std::string_view order.
const Entity kEntities[] = {
#include "base/html_entities.inc"
};

// Only an exact match is returned; a name looked up with its ";" matches only a table name that
// also carries one.
const Entity* findName(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return std::string_view(e.name) < n; });
  if (it != std::end(kEntities) && std::string_view(it->name) == name) return it;
  return nullptr;
}

// Windows-1252 meanings of the C1 range, as the standard maps numeric references.
const char32_t kC1[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                          0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                          0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

bool isNameChar(char c) {
  return c != '\t' && c != '\n' && c != '\f' && c != ' ' && c != '<' && c != '&' && c != '#' && c != ';';
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string unescape(std::string_view s) {
  // Text without '&' is returned as a copy without scanning.
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    size_t p = amp + 1;
    if (p < s.size() && s[p] == '#') {
      bool hex = p + 1 < s.size() && (s[p + 1] == 'x' || s[p + 1] == 'X');
      size_t q = p + (hex ? 2 : 1);
      size_t start = q;
      uint64_t num = 0;
      while (q < s.size() && (hex ? isHex(s[q]) : (s[q] >= '0' && s[q] <= '9'))) {
        char c = s[q];
        int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        // Accumulation stops once num passes 0x10FFFF, so a long digit run cannot overflow
        // uint64_t. Example: "&#1114112;" gives 0x110000, which falls out of range and becomes the
        // replacement character.
        if (num <= 0x10FFFF) num = num * (hex ? 16 : 10) + static_cast<uint64_t>(v);
        ++q;
      }
      // The '&' is copied alone and scanning resumes at '#', so the rest is copied as plain text.
      if (q == start) {  // "&#" without digits stays as it is
        out.push_back('&');
        i = p;
        continue;
      }
      if (q < s.size() && s[q] == ';') ++q;
      char32_t cp;
      // Zero, values past 0x10FFFF and surrogates give the replacement character. Values 0x80 to
      // 0x9F are looked up in kC1 at index num - 0x80.
      if (num == 0 || num > 0x10FFFF || (num >= 0xD800 && num <= 0xDFFF)) cp = utf8::kReplacement;
      else if (num >= 0x80 && num <= 0x9F) cp = kC1[num - 0x80];
      else cp = static_cast<char32_t>(num);
      utf8::append(out, cp);
      i = q;
      continue;
    }
    size_t q = p;
    while (q < s.size() && q - p < 32 && isNameChar(s[q])) ++q;
    bool semi = q < s.size() && s[q] == ';';
    std::string_view name = s.substr(p, q - p + (semi ? 1 : 0));
    if (name.empty()) {
      out.push_back('&');
      i = p;
      continue;
    }
    if (const Entity* e = findName(name)) {
      out.append(e->value);
      i = p + name.size();
      continue;
    }
    // The longest known name at the start of the text (names without ";").
    bool found = false;
    // Tries ever shorter prefixes of the name without its ";", down to two characters. Example:
    // for "ampx" it tries "amp", then "am", and the first one the table holds is used.
    for (size_t len = name.size() - 1; len >= 2; --len) {
      if (const Entity* e = findName(name.substr(0, len))) {
        out.append(e->value);
        i = p + len;
        found = true;
        break;
      }
    }
    // With no match, the '&' is copied and scanning resumes right after it, so the name passes
    // through as plain text.
    if (!found) {
      out.push_back('&');
      i = p;
    }
  }
  return out;
}

}  // namespace pell::html
