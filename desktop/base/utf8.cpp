// UTF-8 helpers for text work.
#include "base/utf8.h"

#include <unicode/uchar.h>

namespace pell::utf8 {

// Decodes one character at byte i, which must be below s.size(). Malformed input answers
// kReplacement with len 1, so callers step one byte; a kReplacement spelled out in valid bytes
// comes back with a longer len, which is how callers tell the two apart.
char32_t decode(std::string_view s, size_t i, size_t& len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t left = s.size() - i;
  const unsigned c = p[0];
  len = 1;
  if (c < 0x80) return c;
  size_t need;
  char32_t cp;
  char32_t min;
  // Lead bytes C0 and C1 can only start overlong two-byte forms, and F5 upward only values past
  // U+10FFFF, so they fail here.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  // A sequence cut off by the end of the text fails.
  if (left < need + 1) return kReplacement;
  for (size_t k = 1; k <= need; ++k) {
    const unsigned b = p[k];
    if ((b & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` refuses overlong forms (E0 80 80 would give 0), and the range checks refuse values past
  // U+10FFFF and UTF-16 surrogates. C3 A9 gives (3 << 6) | 0x29 = U+00E9.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  len = need + 1;
  return cp;
}

bool isValid(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    char32_t cp = decode(s, i, len);
    if (cp == kReplacement && len == 1) return false;
    i += len;
  }
  return true;
}

std::string sanitize(std::string_view s) {
  // Valid text is copied as it is; otherwise each byte that starts no valid sequence becomes one
  // encoded kReplacement, and valid sequences are copied byte for byte.
  if (isValid(s)) return std::string(s);
  std::string out;
  // Leaves room for some growth, since a replacement can take more bytes than the byte it
  // replaces.
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = decode(s, i, len);
    if (cp == kReplacement && len == 1) append(out, kReplacement);
    else out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// Encodes cp in one to four bytes chosen by its size; U+00E9 gives C3 A9.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t count(std::string_view s) {
  size_t n = 0;
  // Steps by charLen, so it counts characters rather than bytes.
  for (size_t i = 0; i < s.size(); i += charLen(s, i)) ++n;
  return n;
}

// Byte length of the first n characters, stopping at the end of the text when it has fewer.
size_t prefixBytes(std::string_view s, size_t n) {
  size_t i = 0;
  while (n > 0 && i < s.size()) {
    i += charLen(s, i);
    --n;
  }
  return i;
}

bool isSpace(char32_t cp) {
  // ASCII whitespace is the space and the controls from tab through carriage return; everything
  // else is left to ICU's u_isUWhiteSpace.
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

// The character ending at byte `end` (exclusive): its start offset.
static size_t prevStart(std::string_view s, size_t end) {
  // end must be above 0; walks back over at most three continuation bytes to a possible lead byte.
  size_t b = end - 1;
  size_t back = 0;
  while (b > 0 && back < 3 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b, ++back;
  size_t len;
  decode(s, b, len);
  // If decoding from there does not end exactly at `end`, the last byte counts as a character of
  // its own. For "aé" (61 C3 A9) with end 3, the walk stops at 1, which decodes with length 2, so
  // 1 is answered.
  return b + len == end ? b : end - 1;
}

std::string_view trimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        ++i;
        continue;
      }
      break;
    }
    size_t len;
    char32_t cp = decode(s, i, len);
    // A malformed byte stops the leading trim, so invalid text is never cut into.
    if (!isSpace(cp) || (cp == kReplacement && len == 1)) break;
    i += len;
  }
  size_t j = s.size();
  while (j > i) {
    unsigned char c = static_cast<unsigned char>(s[j - 1]);
    if (c < 0x80) {
      if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        --j;
        continue;
      }
      break;
    }
    size_t st = prevStart(s, j);
    size_t len;
    char32_t cp = decode(s, st, len);
    // The trailing trim stops at bytes that do not form a whole character ending at j.
    if (st + len != j || !isSpace(cp)) break;
    j = st;
  }
  return s.substr(i, j - i);
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = decode(s, i, len);
    // Malformed bytes are copied unchanged; u_tolower is ICU's one-to-one mapping, so the output
    // can differ from the input in byte length.
    if (cp == kReplacement && len == 1) {
      out.push_back(s[i]);
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    } else {
      append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    }
    i += len;
  }
  return out;
}

// Only A-Z change; bytes at 0x80 and above are left alone, so multi-byte characters stay intact.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Captureless lambdas convert to the function pointer that the callers pass in.
static std::string_view trimWhere(std::string_view s, bool (*strip)(char)) {
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimAsciiSpace(std::string_view s) {
  return trimWhere(s, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Always answers at least one piece: "" gives one empty view, and "a,,b," gives "a", "", "b" and
// "". The views point into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string_view::npos; start = at + 1)
    out.push_back(s.substr(start, at - start));
  out.push_back(s.substr(start));
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  // Only spaces and tabs are trimmed, so a '\r' at a line end survives this trim.
  return trimWhere(s, [](char c) { return c == ' ' || c == '\t'; });
}

}  // namespace pell::utf8
