// Builds JSON text directly, in the program's file form.
#include "base/json_writer.h"

#include <cmath>
#include <stdexcept>

#include "base/json.h"
#include "base/utf8.h"

namespace pell {

// In the compact form no newlines or spaces are written.
void JsonWriter::newline(size_t depth) {
  if (!indent_) return;
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// A value right after a key stays on the key's line with no comma, and a top-level value needs no
// separator. Any other value gets a comma unless it comes first in its container, then a newline
// indented by the number of open containers.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (!l.empty) out_.push_back(',');
  l.empty = false;
  newline(stack_.size());
}

void JsonWriter::open(char c) {
  beforeValue();
  out_.push_back(c);
  stack_.push_back({c == '{' ? '}' : ']'});
}

// Only a non-empty container puts its closer on its own line, so empty ones print as {} and [].
// The sink is fed only after a container closes, so pieces run past kPieceSize by at most the text
// of one container.
void JsonWriter::close(char c) {
  Level l = stack_.back();
  stack_.pop_back();
  if (!l.empty) newline(stack_.size());
  out_.push_back(c);
  if (sink_ && out_.size() >= kPieceSize) flush();
}

void JsonWriter::flush() {
  if (!sink_ || out_.empty()) return;
  sink_(out_);
  out_.clear();
}

// A container must be open; key is meant to be called inside an object.
void JsonWriter::key(std::string_view k) {
  Level& l = stack_.back();
  if (!l.empty) out_.push_back(',');
  l.empty = false;
  newline(stack_.size());
  appendQuoted(out_, k, !indent_);
  out_.append(indent_ ? ": " : ":");
  afterKey_ = true;
}

void JsonWriter::appendQuoted(std::string& out, std::string_view v) { appendQuoted(out, v, false); }

// Plain ASCII runs are copied at once, and valid multi-byte sequences as they stand. An invalid
// byte, which decode reports as a replacement of length 1, is written as EF BF BD, the UTF-8 form
// of U+FFFD.
void JsonWriter::appendQuoted(std::string& out, std::string_view v, bool shortEscapes) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  const size_t n = v.size();
  while (i < n) {
    size_t start = i;
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(v[i]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i;
    }
    out.append(v.data() + start, i - start);
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c >= 0x80) {
      size_t len;
      char32_t cp = utf8::decode(v, i, len);
      if (cp == utf8::kReplacement && len == 1) out.append("\xEF\xBF\xBD");
      else out.append(v.data() + i, len);
      i += len;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b':
      case '\f':
        if (shortEscapes) {
          out.append(c == '\b' ? "\\b" : "\\f");
          break;
        }
        [[fallthrough]];
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.push_back('"');
}

void JsonWriter::string(std::string_view v) {
  beforeValue();
  appendQuoted(out_, v, !indent_);
}

void JsonWriter::number(double v) {
  if (!std::isfinite(v)) throw std::invalid_argument("json: unsupported value: " + std::to_string(v));
  beforeValue();
  // Integral values below 1e15 print as integers in both forms; others in the
  // compact form as dumpCompact prints a double (0.0001 rather than 1e-04).
  if (!indent_ && !(v == std::floor(v) && std::fabs(v) < 1e15)) out_ += dumpCompact(json(v));
  else out_ += formatNumber(v);
}

// std::to_string keeps 64-bit values exact, including those above 2^53 that a double would round.
void JsonWriter::integer(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::boolean(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
}

void JsonWriter::null() {
  beforeValue();
  out_.append("null");
}

}  // namespace pell
