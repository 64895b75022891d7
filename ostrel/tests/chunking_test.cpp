// Chunking at punctuation and the duration estimate.
#include "chunking.h"

#include <gtest/gtest.h>

#include <memory>

#include "duration.h"

namespace {

// Each listed string holds one encoded character, and the predicate must accept every entry of the
// first list and refuse every entry of the second, the empty string included, so adding or
// dropping a character from the accepted set fails here.
TEST(ChunkerWhitespace, ExactSet) {
    for (const char* ws :
         {"\t", "\n", "\r", "\x0B", "\x0C", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x8A",
          "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF"})
        EXPECT_TRUE(ot::chunking_is_unicode_whitespace(ws)) << ws;
    for (const char* other :
         {"a", "\x08", "\x0E", "\xE2\x80\x8B", "\xC2\x84", "\xE3\x80\x81", "\xF0\x9F\x98\x80", "\xE3\x80", ""})
        EXPECT_FALSE(ot::chunking_is_unicode_whitespace(other)) << other;
}

// Stripping removes whitespace only at the two ends: the first case drops mixed whitespace on both
// sides, the second keeps a leading character that the previous test refuses as whitespace while
// dropping the trailing space, empty and all-space input give "", and inner spaces stay.
TEST(ChunkerStrip, Edges) {
    EXPECT_EQ(ot::chunking_strip(" \xE3\x80\x80 abc\xC2\xA0\n"), "abc");
    EXPECT_EQ(ot::chunking_strip("\xE2\x80\x8B"
                                 "abc "),
              "\xE2\x80\x8B"
              "abc");
    EXPECT_EQ(ot::chunking_strip(""), "");
    EXPECT_EQ(ot::chunking_strip("    "), "");
    EXPECT_EQ(ot::chunking_strip(" a b "), "a b");
}

// Pins the size of each of the four sets, so any added or removed entry fails; ">" is a closing
// mark but not end punctuation, and ")" is the reverse.
TEST(ChunkerSets, Sizes) {
    EXPECT_EQ(ot::chunking_split_punctuation().size(), 12u);
    EXPECT_EQ(ot::chunking_closing_marks().size(), 12u);
    EXPECT_EQ(ot::chunking_end_punctuation().size(), 25u);
    EXPECT_EQ(ot::chunking_abbreviations().size(), 53u);
    EXPECT_TRUE(ot::chunking_closing_marks().count(">"));
    EXPECT_FALSE(ot::chunking_closing_marks().count(")"));
    EXPECT_TRUE(ot::chunking_end_punctuation().count(")"));
    EXPECT_FALSE(ot::chunking_end_punctuation().count(">"));
}

// One table row: the name also becomes the generated test name, so it must be unique and usable as
// an identifier; chunks is the exact expected output.
struct ChunkCase {
    const char* name;
    std::string text;
    int chunk_len;
    std::vector<std::string> chunks;
};

class Chunk : public testing::TestWithParam<ChunkCase> {};

// Compares whole vectors, so the count, the order and the exact bytes of each chunk all matter.
TEST_P(Chunk, AsSpecified) {
    const ChunkCase& c = GetParam();
    EXPECT_EQ(ot::chunking_split_text(c.text, c.chunk_len), c.chunks);
}

// A 400-byte run with no punctuation at all, four times the 100 limit in its case: with no split
// point it must come back as one chunk rather than be cut.
const std::string k400(400, 'a');

// Among the rows: "Dr." never ends a chunk even at limit 20, a lower-case "etc." is split off like
// any word, short pieces are merged into a neighbour, and empty or whitespace-only input gives no
// chunks at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, Chunk,
    testing::Values(
        ChunkCase{"abbreviation_fits", "Dr. Smith arrived. He sat down!", 100, {"Dr. Smith arrived. He sat down!"}},
        ChunkCase{"abbreviation_split", "Dr. Smith arrived. He sat down!", 20, {"Dr. Smith arrived.", "He sat down!"}},
        ChunkCase{"closing_quote_joins", "He said: 'Wait!' Then left.", 10, {"He said:", "'Wait!'", "Then left."}},
        ChunkCase{"lower_etc_is_no_abbreviation", "A, B, etc. and more", 5, {"A, B,", "etc.", "and more"}},
        ChunkCase{"long_clause_whole", k400, 100, {k400}},
        ChunkCase{"tiny_first_chunk_merges", "A. Bcd.", 2, {"A. Bcd."}},
        ChunkCase{"cjk", "你好，世界。", 3, {"你好，", "世界。"}},
        ChunkCase{"repeated_marks_stay", "Really?! Yes...", 8, {"Really?!", "Yes..."}},
        ChunkCase{"packing_joins_short_clause", "Hello there. A. Bye now.", 12, {"Hello there.", "A. Bye now."}},
        ChunkCase{"tiny_later_chunk_joins_previous", "Hello there.x. Bye.", 3, {"Hello there.x.", "Bye."}},
        ChunkCase{"leading_punctuation", "...abc", 100, {"...abc"}}, ChunkCase{"empty", "", 10, {}},
        ChunkCase{"whitespace_only", " \n\xE3\x80\x80\t", 10, {}}),
    [](const testing::TestParamInfo<ChunkCase>& i) { return std::string(i.param.name); });

// For every prefix length n, exactly n bytes are copied into a heap buffer of that size, so some
// cuts fall inside a multi-byte character and any read past the view's end leaves the allocation;
// n == 0 still allocates one byte, but the view is empty.
TEST(ChunkBounds, CutCharactersStayInsideTheBuffer) {
    const std::string s = "a\xE4\xBD\xA0\xE3\x80\x82\xF0\x9F\x98\x80.\xC2\xA0";
    for (size_t n = 0; n <= s.size(); ++n) {
        std::unique_ptr<char[]> buf(new char[n ? n : 1]);
        std::copy(s.begin(), s.begin() + n, buf.get());
        std::string_view view(buf.get(), n);
        std::string joined;
        for (const auto& c : ot::chunking_split_text(view, 1)) joined += c;
        // The joined chunks may drop whitespace but must never be longer than the n input bytes.
        EXPECT_LE(joined.size(), n);
        (void)ot::chunking_strip(view);
        (void)ot::duration_total_weight(view);
    }
}

// Exact float equality, not EXPECT_FLOAT_EQ, so each table weight must match bit for bit; a
// failing code point is printed in hex.
TEST(Duration, CodePointWeights) {
    struct {
        uint32_t cp;
        float w;
    } cases[] = {
        {'a', 1.0f},     {'Z', 1.0f},     {' ', 0.2f},    {0x0640, 0.0f}, {'!', 0.5f},     {'$', 0.5f},
        {'0', 3.5f},     {'9', 3.5f},     {0x3000, 0.2f}, {0xFF0C, 0.5f}, {0xE0100, 0.0f}, {0xE01EF, 0.0f},
        {'\n', 1.0f},    {0xE9, 1.0f},    {0x0301, 0.0f}, {0x05D0, 1.5f}, {0x0915, 1.8f},  {0x0E01, 1.5f},
        {0x1100, 2.5f},  {0x1200, 3.0f},  {0x3042, 2.2f}, {0x30A2, 2.2f}, {0x3105, 3.0f},  {0x4E00, 3.0f},
        {0xAC00, 2.5f},  {0xF900, 3.0f},  {0xFB50, 1.5f}, {0xFF21, 1.0f}, {0x1F600, 0.5f}, {0x10400, 1.0f},
        {0x20000, 1.0f}, {0x20001, 3.0f}, {0x2FFC, 0.5f}, {0x31EF, 0.5f}, {0x2160, 3.5f},  {0x2028, 0.2f},
    };
    for (const auto& c : cases) EXPECT_EQ(ot::duration_code_point_weight(c.cp), c.w) << std::hex << c.cp;
}

// The range table must have exactly 879 rows, each with first <= last, ascending, and with no
// overlap or shared endpoint between neighbours.
TEST(Duration, CategoryRowsAreSortedAndDisjoint) {
    ASSERT_EQ(ot::kCategoryRangeCount, 879u);
    for (size_t i = 0; i < ot::kCategoryRangeCount; ++i) {
        EXPECT_LE(ot::kCategoryRanges[i].first, ot::kCategoryRanges[i].last);
        if (i) {
            EXPECT_LT(ot::kCategoryRanges[i - 1].last, ot::kCategoryRanges[i].first);
        }
    }
}

TEST(Duration, TotalsAndEstimates) {
    // 13 letters at 1.0, three spaces at 0.2 and the full stop at 0.5 make 13 + 0.6 + 0.5 = 14.1.
    EXPECT_FLOAT_EQ(ot::duration_total_weight("Nice to meet you."), 14.1f);
    EXPECT_EQ(ot::duration_total_weight(""), 0.0f);
    // Bytes that start no character weigh nothing.
    EXPECT_EQ(ot::duration_total_weight("\x80\xFF\xE4\xB8"), 0.0f);

    // Each row gives text, an anchor transcript with its frame count, and the expected frames;
    // empty text still gets 1 frame, and the "Hello. Hello." row is 11.2 / (5.5 / 100) = 203.6,
    // which comes back as 203.
    struct {
        std::string text, ref;
        int refT, frames;
    } cases[] = {
        {"Nice to meet you.", "", 0, 39},
        {"", "", 0, 1},
        {"Hello.", "", 0, 28},
        {"12345", "", 0, 42},
        {"Hello.", "Hello.", 0, 28},            // no frames: default anchor
        {"Hello.", "", 80, 28},                 // no transcript: default anchor
        {"Hello. Hello.", "Hello.", 100, 203},  // 11.2 / (5.5 / 100), not stretched
        {"Hello.", "...", 10, 45},              // 36.7 frames, stretched
        {"Hello.", "\xCC\x81", 10, 1},          // anchor weight 0
    };
    for (const auto& c : cases)
        EXPECT_EQ(ot::duration_estimate_tokens(c.text, c.ref, c.refT), c.frames) << c.text << "|" << c.ref;
}

}  // namespace
