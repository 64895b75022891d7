#pragma once
// A strict, fast pull reader of JSON text for records that are decoded field by
// field (large cell data files). Invalid UTF-8 inside strings becomes U+FFFD,
// as do lone surrogate escapes. Errors throw JsonReadError.
#include <stdexcept>
#include <string>
#include <string_view>

namespace pell {

struct JsonReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class JsonReader {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  explicit JsonReader(std::string_view text) : s_(text) {}

  // Kind of the next value (after white space). Every reading member throws
  // JsonReadError ("... at offset N") when the text is not what it expects.
  Kind peek();
  // Consumes a null and answers true, or answers false and consumes nothing.
  bool readNull();
  // The next value, which must be of the member's kind.
  bool readBool();
  double readNumber();
  void readString(std::string& out);
  std::string readString() {
    std::string s;
    readString(s);
    return s;
  }

  // Objects: beginObject(), then while (nextKey(first, key)) { read value }.
  void beginObject();
  bool nextKey(bool& first, std::string& key);
  // Arrays: beginArray(), then while (nextElement(first)) { read value }.
  void beginArray();
  bool nextElement(bool& first);

  // Passes over the next value, whatever its kind.
  void skipValue();
  // Only white space may follow the value.
  void finish();

  // Throws JsonReadError with `what` and the current offset.
  [[noreturn]] void fail(const std::string& what) const;
  // Name of a kind for error texts ("number", "string", ...).
  static const char* kindName(Kind k);

 private:
  void ws();
  void expect(char c);
  void literal(std::string_view word);
  void skipValueAt(int depth);

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace pell
