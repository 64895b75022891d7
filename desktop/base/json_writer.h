#pragma once
// Builds JSON text directly, in the program's file form: keys in the order
// written, two-space indentation (or compact), empty containers as {} and [],
// numbers in their shortest round-trip form (1.0 is written 1), strings with
// invalid UTF-8 replaced by U+FFFD. Compact text is in the form the page
// receives (dumpCompact's): \b and \f escaped short, and fractional or very
// large numbers spelled as dumpCompact spells them, so a compact text can be
// sent as a reply as it stands.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pell {

class JsonWriter {
 public:
  explicit JsonWriter(bool indent = true) : indent_(indent) {}

  // A writer that hands its text to `sink` in pieces of about kPieceSize bytes
  // (after a container closes) instead of holding all of it: a large document
  // goes to its file through one small buffer. flush() passes what is left;
  // text() and take() then hold only what has not been passed yet. The sink's
  // exceptions pass through.
  using Sink = std::function<void(std::string_view)>;
  static constexpr size_t kPieceSize = 256 * 1024;
  JsonWriter(bool indent, Sink sink) : indent_(indent), sink_(std::move(sink)) { out_.reserve(kPieceSize * 2); }
  void flush();

  // The writing members never fail but where noted; a sink's exception passes through them.
  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view k);
  void string(std::string_view v);
  void number(double v);  // throws std::invalid_argument for NaN and infinities
  void integer(int64_t v);
  void boolean(bool v);
  void null();

  // The text written so far (not yet passed to a sink); take() hands it over.
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

  // Appends `v` as a JSON string literal in the file form (quotes and escapes).
  static void appendQuoted(std::string& out, std::string_view v);
  // `v` as a JSON string literal: for log lines that show a value exactly.
  static std::string quoted(std::string_view v) {
    std::string out;
    appendQuoted(out, v);
    return out;
  }

 private:
  struct Level {
    char close;
    bool empty = true;
  };
  // shortEscapes: \b and \f as two characters (the compact form).
  static void appendQuoted(std::string& out, std::string_view v, bool shortEscapes);
  void beforeValue();
  void open(char c);
  void close(char c);
  void newline(size_t depth);

  bool indent_;
  Sink sink_;
  bool afterKey_ = false;
  std::string out_;
  std::vector<Level> stack_;
};

}  // namespace pell
