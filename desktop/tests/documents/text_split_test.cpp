// Tests of splitting text into paragraphs and segments for cells.
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "documents/text_extraction.h"

using namespace pell;

namespace {

// Collects each segment's text and also checks that every segment carries the "paragraph" cell
// type, so each case below tests that as well.
std::vector<std::string> texts(const std::vector<Segment>& segs) {
  std::vector<std::string> out;
  for (const auto& s : segs) {
    EXPECT_EQ(s.cellType, "paragraph");
    out.push_back(s.text);
  }
  return out;
}

using Texts = std::vector<std::string>;

// Appends whole copies of unit while they still fit, counting UTF-8 characters rather than bytes,
// then pads with "x" to reach exactly chars. For example, a 40-character unit and 500 give 12
// copies (480) plus 20 x's.
std::string repeatTo(const std::string& unit, size_t chars) {
  std::string out;
  while (utf8::count(out) + utf8::count(unit) <= chars) out += unit;
  while (utf8::count(out) < chars) out += "x";
  return out;
}

}  // namespace

TEST(SplitParagraphs, Cases) {
  // Padded to 600 characters, past the 500 at which ordinary paragraphs are cut, and full of ". "
  // sentence ends, so only table handling keeps it in one piece.
  const std::string table = "| a | b |\n| --- | --- |\n" + repeatTo("| word. Word. | more. |\n", 600);
  struct Case {
    const char* label;
    std::string in;
    Texts out;
  } cases[] = {
      {"heading then text", "# Title\nText line", {"# Title", "Text line"}},
      {"hashtag counts as heading", "before\n#hashtag text\nafter", {"before", "#hashtag text", "after"}},
      {"lines joined, ends trimmed", "  a\nb  ", {"a\nb"}},
      {"inner indentation kept", "first\n    indented\n\n\n  second para", {"first\n    indented", "second para"}},
      {"crlf", "one\r\ntwo\r\n\r\nthree\r\n", {"one\ntwo", "three"}},
      {"lone cr stays", "a\rb", {"a\rb"}},
      {"unicode blank lines", "one\n\u3000\u00a0\ntwo", {"one", "two"}},
      {"empty", "", {""}},
      {"blank only", " \n\t\n\u3000", {""}},
      {"table kept whole", table, {std::string(utf8::trimSpace(table))}},
  };
  // Empty and blank-only input still give one empty segment here, whereas splitBySentence gives
  // none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(texts(splitParagraphs(c.in)), c.out);
  }
}

// The unit is 40 characters including its trailing blank, so copies of it land on exact sentence
// ends.
TEST(SplitParagraphs, LongParagraphsAreCutAtSentenceEnds) {
  const std::string unit = "This is a sentence of forty chars here. ";
  struct Case {
    const char* label;
    std::string text;
    size_t chars;
    size_t segments;
  } cases[] = {
      {"500 characters stay whole", repeatTo(unit, 500), 500, 1},
      {"501 characters are cut", repeatTo(unit, 480) + std::string(20, 'y') + ".", 501, 13},
      {"no sentence end stays whole", repeatTo("word ", 2000), 2000, 1},
      // 500 characters in 1500 bytes.
      {"counted in characters", repeatTo("这是一个用来测试按字符计数而不是按字节计数的句子。", 500), 500, 1},
  };
  // "501 characters are cut" gives 13 segments: 12 unit sentences plus the closing 21-character
  // run of y's and its stop. "No sentence end" shows that length alone never forces a cut. The
  // Chinese sentence is 25 characters (75 bytes), so 20 copies stay whole.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Guards the case table itself: repeatTo must have produced exactly the stated length before
    // splitting is judged.
    ASSERT_EQ(utf8::count(c.text), c.chars);
    const auto segs = splitParagraphs(c.text);
    EXPECT_EQ(segs.size(), c.segments);
    if (c.segments > 1) {
      // The first piece is the unit with its trailing blank trimmed.
      EXPECT_EQ(segs[0].text, "This is a sentence of forty chars here.");
    }
  }
}

// The tested piece is kShortPieceChars - 1, kShortPieceChars and kShortPieceChars + 1 characters
// long, the stop included. Only the first rejoins, so a piece rejoins only when it is shorter than
// the threshold.
TEST(SplitBySentence, ShortPieceThresholdOnBothSides) {
  const std::string first = "This first sentence is long enough.";
  struct Case {
    std::string piece;
    bool rejoined;
  } cases[] = {
      {repeatTo("a", kShortPieceChars - 2) + ".", true},   // one character short of the threshold
      {repeatTo("a", kShortPieceChars - 1) + ".", false},  // exactly the threshold
      {repeatTo("a", kShortPieceChars) + ".", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    const Texts want = c.rejoined ? Texts{first + " " + c.piece} : Texts{first, c.piece};
    EXPECT_EQ(splitBySentence(first + " " + c.piece), want);
  }
}

// A stop cuts only when whitespace other than a tab follows it ("3.14", "Wait...what" and ".\t" do
// not cut), while a line break does cut. The expected outputs keep leading short sentences
// together rather than gluing them onto the long one after them.
TEST(SplitBySentence, Cases) {
  struct Case {
    std::string in;
    Texts out;
  } cases[] = {
      {"第一句。第二句！", {"第一句。第二句！"}},
      {"Pi is 3.14 and that is that. Next one is a longer sentence here.",
       {"Pi is 3.14 and that is that.", "Next one is a longer sentence here."}},
      {"This sentence is long enough to stand alone. Yes.", {"This sentence is long enough to stand alone. Yes."}},
      // A short piece rejoins with the line break or blanks that stood there.
      {"The last line of this first stanza.\nShort line.\nAnd then a long one to end the poem.",
       {"The last line of this first stanza.\nShort line.", "And then a long one to end the poem."}},
      {"A sentence that is long enough here.  Two blanks.", {"A sentence that is long enough here.  Two blanks."}},
      {"It was late when they came, e.g. 06:30 or so. Done.", {"It was late when they came, e.g. 06:30 or so. Done."}},
      // A closing quote after "." prevents the cut.
      {"He said \"go home now.\" and then he left the house.",
       {"He said \"go home now.\" and then he left the house."}},
      // After 。 the quote begins the next piece, which is glued back when short.
      {"他说：“我们现在就走吧，不要再等了，时间已经不早了。”然后他离开了。",
       {"他说：“我们现在就走吧，不要再等了，时间已经不早了。”然后他离开了。"}},
      {"这是一个很长的句子，用来测试中文句号的切分规则是否正确。这是第二个同样很长的句子，它也应该独立成为一段。",
       {"这是一个很长的句子，用来测试中文句号的切分规则是否正确。",
        "这是第二个同样很长的句子，它也应该独立成为一段。"}},
      {"Wait...what happened here? I do not know at all!\nNew line starts here and goes on.",
       {"Wait...what happened here?", "I do not know at all!", "New line starts here and goes on."}},
      {"Tab after stop.\tis not a cut at all here", {"Tab after stop.\tis not a cut at all here"}},
      {"Short. Also short. But this one is a long sentence indeed.",
       {"Short. Also short.", "But this one is a long sentence indeed."}},
      {"", {}},
      {"   ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(splitBySentence(c.in), c.out);
  }
}

// True only when the paragraph holds nothing but complete image tags and whitespace. Neighbouring
// text, an unclosed or bracket-only tag, and empty or blank input all give false.
TEST(ImageOnlyParagraph, Cases) {
  struct Case {
    const char* in;
    bool imageOnly;
  } cases[] = {
      {"![a](x.png)  ![b](y.png)", true},
      {" ![](img/1.jpg)\n", true},
      {"![a](x.png) Chapter 1", false},
      {"![not an image] text", false},
      {"![open](never closed", false},
      {"", false},
      {"   ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(isImageOnlyParagraph(c.in), c.imageOnly);
  }
}
