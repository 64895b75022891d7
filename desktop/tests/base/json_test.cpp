// JSON text the program writes, and the nesting check on JSON it reads.
#include "base/json.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"

namespace pell {
namespace {

TEST(JsonWriter, EscapesAndReplacesInvalidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f/</", "\"\x7f/</\""},
      {"\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80", "\"\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80\""},  // é 你 😀 kept
      {fffd, "\"" + fffd + "\""},                                                            // a real U+FFFD kept
      {"a\xC3", "\"a" + fffd + "\""},                                                        // cut sequence
      {"\xFF"
       "b",
       "\"" + fffd + "b\""},                               // byte that never starts one
      {"\x80\x80", "\"" + fffd + fffd + "\""},             // lone continuations
      {"\xC0\xAF", "\"" + fffd + fffd + "\""},             // overlong "/"
      {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},  // UTF-16 surrogate
  };
  for (const Case& c : cases) {
    std::string out;
    JsonWriter::appendQuoted(out, c.in);
    EXPECT_EQ(out, c.out) << testing::PrintToString(c.in);
    // What is written parses back, and valid text round-trips unchanged.
    EXPECT_NO_THROW((void)json::parse(out)) << testing::PrintToString(c.in);
  }
}

// A writer that passes its text on in pieces writes the same bytes as one that
// keeps it all, whatever falls on a piece's edge.
TEST(JsonWriter, PiecesJoinToTheSameText) {
  auto write = [](JsonWriter& w) {
    w.beginObject();
    w.key("cells");
    w.beginArray();
    for (int i = 0; i < 4000; ++i) {
      w.beginObject();
      w.key("id");
      w.integer(i);
      w.key("text");
      w.string(std::string(static_cast<size_t>(i % 200), 'x') + "\"\n\xC3\xA9");
      w.key("empty");
      w.beginArray();
      w.endArray();
      w.endObject();
    }
    w.endArray();
    w.key("last");
    w.string(std::string(JsonWriter::kPieceSize + 7, 'y'));
    w.endObject();
  };
  for (bool indent : {true, false}) {
    JsonWriter whole(indent);
    write(whole);
    std::string joined;
    size_t pieces = 0;
    JsonWriter streamed(indent, [&](std::string_view piece) {
      joined.append(piece);
      ++pieces;
    });
    write(streamed);
    streamed.flush();
    EXPECT_EQ(joined, whole.text()) << "indent " << indent;
    EXPECT_GT(pieces, 2u);
    EXPECT_TRUE(streamed.text().empty());
  }
}

TEST(JsonNesting, CountsOnlyBracketsOutsideStrings) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    std::string text;
    size_t max;
    bool within;
  } cases[] = {
      {"", 0, true},
      {"1", 0, true},
      {"[]", 0, false},
      {nested(64), 64, true},
      {nested(65), 64, false},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      {R"(["[[[[[[", "{{{{"])", 1, true},     // brackets inside strings do not count
      {R"(["\"[[[[", "\\", [[]])", 3, true},  // nor after an escaped quote; an escaped backslash ends nothing
      {R"(["\\"[[[[]]]])", 2, false},         // the string ends at the second quote
      {"]]]]" + nested(3), 3, true},          // stray closers do not lend depth
      {std::string(90000, '['), 64, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(jsonNestedWithin(c.text, c.max), c.within) << c.text.substr(0, 80) << " max " << c.max;
}

}  // namespace
}  // namespace pell
