// A strict, fast pull reader of JSON text for records that are decoded field by field (large cell data files).
#include "base/json_reader.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace pell {

// The offset is i_ at the moment of failure, which is usually the offending character.
void JsonReader::fail(const std::string& what) const { throw JsonReadError(what + " at offset " + std::to_string(i_)); }

const char* JsonReader::kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

void JsonReader::ws() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') ++i_;
    else break;
  }
}

void JsonReader::expect(char c) {
  ws();
  if (i_ >= s_.size()) fail(std::string("unexpected end of JSON input, expected '") + c + "'");
  if (s_[i_] != c) fail(std::string("invalid character '") + s_[i_] + "', expected '" + c + "'");
  ++i_;
}

// Only the first character is looked at. A bad literal such as "nul", or a bad number, is caught
// later by the member that reads it. fail never returns, so the default case cannot fall out of
// the switch.
JsonReader::Kind JsonReader::peek() {
  ws();
  if (i_ >= s_.size()) fail("unexpected end of JSON input");
  switch (s_[i_]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) return Kind::Number;
      fail(std::string("invalid character '") + s_[i_] + "' looking for beginning of value");
  }
}

// substr stops at the end of the text, so a truncated literal compares unequal and fails instead
// of reading past the end.
void JsonReader::literal(std::string_view word) {
  if (s_.substr(i_, word.size()) != word) fail("invalid literal");
  i_ += word.size();
}

bool JsonReader::readNull() {
  if (peek() != Kind::Null) return false;
  literal("null");
  return true;
}

bool JsonReader::readBool() {
  if (peek() != Kind::Bool) fail("expected a boolean");
  if (s_[i_] == 't') {
    literal("true");
    return true;
  }
  literal("false");
  return false;
}

// The span is checked against the JSON number grammar before conversion, so a leading "+", ".5" or
// a bare "-" fail here. from_chars then converts exactly that span, and 1e400 fails as out of
// range.
double JsonReader::readNumber() {
  if (peek() != Kind::Number) fail("expected a number");
  const size_t start = i_;
  auto isDigit = [&](size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
  if (s_[i_] == '-') ++i_;
  if (!isDigit(i_)) fail("invalid number");
  // A leading zero ends the integer part: "01" reads 0 and leaves "1", which the next expect or
  // finish rejects.
  if (s_[i_] == '0') {
    ++i_;
  } else {
    while (isDigit(i_)) ++i_;
  }
  if (i_ < s_.size() && s_[i_] == '.') {
    ++i_;
    if (!isDigit(i_)) fail("invalid number");
    while (isDigit(i_)) ++i_;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (!isDigit(i_)) fail("invalid number");
    while (isDigit(i_)) ++i_;
  }
  double v = 0;
  auto r = std::from_chars(s_.data() + start, s_.data() + i_, v);
  if (r.ec != std::errc()) fail("number out of range");
  return v;
}

static int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at p (lead byte >= 0x80), or 0.
static inline size_t validSeqLen(const unsigned char* p, size_t left) {
  const unsigned c = p[0];
  // C0 and C1 are excluded as leads because they could only encode ASCII in two bytes.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    // F0 with a second byte below 0x90 is overlong, and F4 with 0x90 or more lies beyond U+10FFFF.
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Each pass of the outer loop copies a run of plain text at once, then handles the single byte
// that stopped it: the closing quote, a control character (an error), an invalid high byte or an
// escape.
void JsonReader::readString(std::string& out) {
  if (peek() != Kind::String) fail("expected a string");
  ++i_;
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
  const size_t n = s_.size();
  for (;;) {
    // A run of plain characters (valid UTF-8 included) is copied at once.
    size_t start = i_;
    while (i_ < n) {
      // Eight plain ASCII bytes at a time (no quote, backslash, control or high byte).
      while (i_ + 8 <= n) {
        uint64_t v;
        // memcpy loads the eight bytes without an alignment requirement.
        std::memcpy(&v, p + i_, 8);
        constexpr uint64_t k01 = 0x0101010101010101ull, k80 = 0x8080808080808080ull;
        const uint64_t q = v ^ (k01 * '"'), b = v ^ (k01 * '\\');
        // For each byte, the high bit of `special` is set when the byte is 0x80 or above, below
        // 0x20, a quote or a backslash (the subtract-and-mask zero-byte test). A flagged word only
        // ends the fast path, and the byte loop below decides exactly, so a spurious flag costs
        // speed, not correctness.
        const uint64_t special = (v | ((v - k01 * 0x20) & ~v) | ((q - k01) & ~q) | ((b - k01) & ~b)) & k80;
        if (special) break;
        i_ += 8;
      }
      if (i_ >= n) break;
      const unsigned c = p[i_];
      if (c < 0x80) {
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
        continue;
      }
      size_t len = validSeqLen(p + i_, n - i_);
      if (len == 0) break;
      i_ += len;
    }
    // The run is appended before its stopping byte is examined, so out already holds everything
    // before it when a failure is thrown.
    out.append(s_.data() + start, i_ - start);
    if (i_ >= n) fail("unexpected end of JSON input in string");
    const unsigned c = p[i_];
    if (c == '"') {
      ++i_;
      return;
    }
    if (c < 0x20) fail("invalid control character in string");
    // Each invalid byte becomes its own replacement: the bytes FF FE give two U+FFFD.
    if (c >= 0x80) {  // invalid byte
      utf8::append(out, utf8::kReplacement);
      ++i_;
      continue;
    }
    // Escape.
    if (i_ + 1 >= n) fail("unexpected end of JSON input in string");
    char e = static_cast<char>(p[i_ + 1]);
    i_ += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&](size_t at) -> int {
          if (at + 4 > n) return -1;
          int v = 0;
          for (size_t k = 0; k < 4; ++k) {
            int h = hexVal(p[at + k]);
            if (h < 0) return -1;
            v = v * 16 + h;
          }
          return v;
        };
        int u = hex4(i_);
        if (u < 0) fail("invalid \\u escape in string");
        i_ += 4;
        char32_t cp = static_cast<char32_t>(u);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          int lo = (i_ + 1 < n && p[i_] == '\\' && p[i_ + 1] == 'u') ? hex4(i_ + 2) : -1;
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
            i_ += 6;
          } else {
            cp = utf8::kReplacement;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = utf8::kReplacement;
        }
        utf8::append(out, cp);
        break;
      }
      // i_ is moved back onto the escape letter, so the reported offset points at it.
      default: i_ -= 1; fail("invalid escape in string");
    }
  }
}

void JsonReader::beginObject() {
  if (peek() != Kind::Object) fail("expected an object");
  ++i_;
}

// `first` must start true for each object; a comma is required only between members. A trailing
// comma fails, because after it peek finds "}" instead of a string key.
bool JsonReader::nextKey(bool& first, std::string& key) {
  ws();
  if (i_ >= s_.size()) fail("unexpected end of JSON input in object");
  if (s_[i_] == '}') {
    ++i_;
    return false;
  }
  if (!first) expect(',');
  first = false;
  if (peek() != Kind::String) fail("expected an object key");
  readString(key);
  expect(':');
  return true;
}

void JsonReader::beginArray() {
  if (peek() != Kind::Array) fail("expected an array");
  ++i_;
}

// As with nextKey, a trailing comma leaves "]" where the caller's next read expects a value, and
// that read fails.
bool JsonReader::nextElement(bool& first) {
  ws();
  if (i_ >= s_.size()) fail("unexpected end of JSON input in array");
  if (s_[i_] == ']') {
    ++i_;
    return false;
  }
  if (!first) expect(',');
  first = false;
  return true;
}

void JsonReader::skipValue() { skipValueAt(0); }

void JsonReader::skipValueAt(int depth) {
  // The cap bounds the recursion of skipping; the other reading members do not recurse.
  if (depth > 512) fail("JSON nested too deeply");
  // scratch receives the keys and strings whose content is dropped.
  std::string scratch;
  switch (peek()) {
    case Kind::Null: literal("null"); break;
    case Kind::Bool: readBool(); break;
    case Kind::Number: readNumber(); break;
    case Kind::String: readString(scratch); break;
    case Kind::Array: {
      beginArray();
      bool first = true;
      while (nextElement(first)) skipValueAt(depth + 1);
      break;
    }
    case Kind::Object: {
      beginObject();
      bool first = true;
      while (nextKey(first, scratch)) skipValueAt(depth + 1);
      break;
    }
  }
}

// Called after the top-level value to reject anything but white space after it.
void JsonReader::finish() {
  ws();
  if (i_ != s_.size()) fail(std::string("invalid character '") + s_[i_] + "' after top-level value");
}

}  // namespace pell
