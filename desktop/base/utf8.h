#pragma once
// UTF-8 helpers for text work: "character" means Unicode code point; an
// invalid byte counts as one character of its own. None of them fails.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pell::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at s[i]. Sets `len` to the bytes used (>= 1).
// An invalid or truncated sequence gives kReplacement with len 1.
char32_t decode(std::string_view s, size_t i, size_t& len);

// Length of the character starting at s[i] (1 for an invalid byte).
inline size_t charLen(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t len;
  decode(s, i, len);
  return len;
}

// Whether the bytes are valid UTF-8.
bool isValid(std::string_view s);

// Invalid bytes replaced by U+FFFD, one per byte.
std::string sanitize(std::string_view s);

// Appends the code point's UTF-8 bytes (encoded as given: callers pass scalar values).
void append(std::string& out, char32_t cp);

// Number of characters.
size_t count(std::string_view s);

// Byte offset just past the first n characters (or s.size()).
size_t prefixBytes(std::string_view s, size_t n);

// Unicode White_Space property (tab..CR, space, U+0085, U+00A0, U+3000, ...).
bool isSpace(char32_t cp);

// Removes Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);

// Simple per-character lower case (Unicode).
std::string toLower(std::string_view s);
// Only A-Z lowered, every other byte kept: for protocol words, extensions and
// names compared without case, where Unicode case rules must not apply.
std::string asciiLower(std::string_view s);

// ASCII white space (space, \t \n \v \f \r) removed at both ends: for system
// files, tool output and protocol values, where other Unicode spaces are data.
std::string_view trimAsciiSpace(std::string_view s);

// The pieces between the `sep` bytes (an ASCII separator), empty ones kept:
// n separators give n + 1 pieces. Views into `s`.
std::vector<std::string_view> split(std::string_view s, char sep);

// Only spaces and tabs removed at both ends (HTTP optional white space,
// subtitle lines).
std::string_view trimBlanks(std::string_view s);

}  // namespace pell::utf8
