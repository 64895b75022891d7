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
    EXPECT_TRUE(json::accept(out)) << testing::PrintToString(c.in);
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

// Compact text goes to the page as it stands, so it must be byte for byte what
// parsing it and dumping it again would give; the file form keeps its own
// spelling of the same values.
TEST(JsonWriter, CompactTextIsTheReplyForm) {
  struct Case {
    double number;
    std::string text;
    std::string file;  // the indented writer's number
  } cases[] = {
      {3, "b\bf\f", "3"},
      {-2.5, std::string("\x00\x1f\x7f", 3), "-2.5"},
      {0.0001, "a\xC3", "1e-04"},
      {1e15, "\xED\xA0\x80", "1e+15"},
      {1e21, "\"\\\n", "1e+21"},
      {-0.0, "\xC3\xA9", "0"},
      {123456.789, "", "123456.789"},
      {2.5e-7, "x", "2.5e-07"},
  };
  for (const Case& c : cases) {
    JsonWriter w(false);
    w.beginObject();
    w.key(c.text);
    w.beginArray();
    w.number(c.number);
    w.string(c.text);
    w.endArray();
    w.endObject();
    EXPECT_EQ(w.text(), dumpCompact(json::parse(w.text()))) << c.number << " " << testing::PrintToString(c.text);
    JsonWriter file(true);
    file.number(c.number);
    EXPECT_EQ(file.text(), c.file);
  }
  std::string quoted;
  JsonWriter::appendQuoted(quoted, "\b\f");
  EXPECT_EQ(quoted, "\"\\u0008\\u000c\"");  // the file form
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
