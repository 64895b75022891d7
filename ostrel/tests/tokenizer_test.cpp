// The byte-level BPE tokenizer: byte map, pre-tokenizer, merges, special tokens, loading.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "bpe_tokenizer.h"

namespace {

using ot::BPETokenizer;

// The byte characters, then merged tokens, then specials.
struct TestVocab {
    // Each text's position in this list becomes its id: BpeLoad shows a repeated text keeping its
    // later position.
    std::vector<std::string> tokens;
    // Merge lines are "left right", and a line's position is its rank. BpeLoad shows a repeated "a
    // b" ending with rank 1, so the later line wins.
    std::vector<std::string> merges;
    BPETokenizer tok;

    // Pushes the 256 byte characters first, so byte b gets id b, and the merged tokens then start
    // at 256. Loading also registers "<|endoftext|>" as a special by itself, as
    // SpecialsSplitTheText checks.
    explicit TestVocab(std::vector<std::string> merged = {}, std::vector<std::string> mergeLines = {},
                       std::vector<std::string> specials = {}) {
        auto enc = ot::bpe_byte_encoder();
        tokens.assign(enc.begin(), enc.end());
        for (auto& m : merged) tokens.push_back(m);
        for (auto& s : specials) tokens.push_back(s);
        merges = std::move(mergeLines);
        // Runs only after all pushes, so the vocabulary order is final when ids are assigned.
        ot::bpe_load_vocab(tok, tokens, merges);
    }
    // at() throws std::out_of_range for a text missing from the vocabulary, so a mistyped expected
    // token fails the test instead of giving some id.
    int32_t id(const std::string& t) const { return tok.token_to_id.at(t); }
};

// Some bytes map to themselves and others to multi-byte characters.
TEST(ByteEncoder, MapsBytesToPrintableCharacters) {
    auto enc = ot::bpe_byte_encoder();
    EXPECT_EQ(enc['A'], "A");
    EXPECT_EQ(enc['!'], "!");
    EXPECT_EQ(enc[0], "\xC4\x80");    // U+0100
    EXPECT_EQ(enc[32], "\xC4\xA0");   // U+0120
    EXPECT_EQ(enc[160], "\xC5\x82");  // U+0142
    EXPECT_EQ(enc[173], "\xC5\x83");  // U+0143
    EXPECT_EQ(enc[174], "\xC2\xAE");  // U+00AE, itself
    EXPECT_EQ(enc[255], "\xC3\xBF");
    // The map must be one-to-one, so that a token string can be turned back into bytes; two bytes
    // sharing a character would make that ambiguous.
    std::set<std::string> distinct(enc.begin(), enc.end());
    EXPECT_EQ(distinct.size(), 256u);
}

// name becomes the gtest parameter name, so it must be unique and use only identifier characters.
struct PreCase {
    const char* name;
    std::string text;
    std::vector<std::string> pieces;
};

class PreTokenize : public testing::TestWithParam<PreCase> {};

// The pieces must match exactly and in order; an empty input gives an empty list rather than one
// empty piece.
TEST_P(PreTokenize, CutsAsSpecified) {
    const PreCase& c = GetParam();
    EXPECT_EQ(ot::bpe_pre_tokenize(c.text), c.pieces);
}

// Blanks before a word attach to it and the rest stays a piece of its own: "a  b" gives "a", " ",
// " b". Digits are cut one at a time. "'ll" is a contraction only when no letter follows it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreTokenize,
    testing::Values(
        PreCase{"contraction", "don't", {"don", "'t"}}, PreCase{"suffix_followed_by_letter", "'sa", {"'sa"}},
        PreCase{"upper_case_curly_apostrophe", "I\xE2\x80\x99LL", {"I", "\xE2\x80\x99LL"}},
        PreCase{"ll_before_letter_is_no_contraction", "x'llama", {"x", "'llama"}},
        PreCase{"apostrophe_at_end", "a'", {"a", "'"}}, PreCase{"two_blanks", "a  b", {"a", " ", " b"}},
        PreCase{"blank_newlines_blanks", "a \n\n  b", {"a", " \n\n  ", "b"}},
        PreCase{"newline_then_blanks", "a\n  b", {"a", "\n", " ", " b"}},
        PreCase{"digits_single", "1234", {"1", "2", "3", "4"}}, PreCase{"blank_before_digit", " 1", {" ", "1"}},
        PreCase{"tab_letters_marks", "\tabc!!", {"\tabc", "!!"}},
        PreCase{"blank_parenthesis_letter", " (a", {" (", "a"}},
        PreCase{"no_break_space_word", "\xC2\xA0word", {"\xC2\xA0word"}},
        PreCase{"words", "Hello world", {"Hello", " world"}}, PreCase{"trailing_blanks", "x  ", {"x", "  "}},
        PreCase{"blank_newline_at_end", "x \n", {"x", " \n"}},
        PreCase{"punct_takes_newlines", "!!\n\nabc", {"!!\n\n", "abc"}},
        PreCase{"ideographic_space_is_other", "3\xE3\x80\x80x", {"3", "\xE3\x80\x80x"}},
        PreCase{"em_space_is_other",
                "ab\xE2\x80\x83"
                "cd",
                {"ab",
                 "\xE2\x80\x83"
                 "cd"}},
        PreCase{"cjk_is_letter_run", "\xE4\xBD\xA0\xE5\xA5\xBD!", {"\xE4\xBD\xA0\xE5\xA5\xBD", "!"}},
        PreCase{"multiplication_sign_is_other",
                "a\xC3\x97"
                "b",
                {"a",
                 "\xC3\x97"
                 "b"}},
        PreCase{"newline_piece_is_newlines_only", "\r\n x", {"\r\n", " x"}},
        PreCase{"space_before_punct_run", "a ...\nb", {"a", " ...\n", "b"}}, PreCase{"empty", "", {}}),
    [](const testing::TestParamInfo<PreCase>& i) { return std::string(i.param.name); });

// Every prefix of texts with multi-byte characters, each in an exact-size heap
// buffer, so that a read past the end is caught by the address sanitizer.
TEST(PreTokenizeBounds, CutSequencesStayInsideTheBuffer) {
    // Several samples end partway through a multi-byte sequence, so the full-length pass also
    // checks cut characters, not just the shorter prefixes.
    const std::string samples[] = {"ab\xE4\xBD\xA0\xF0\x9F\x98\x80 x\xC3\xA9'", "\xF0\x9F\x98", "'\xE2\x80", " \xC2",
                                   "\xE2\x80\x99s"};
    for (const std::string& s : samples) {
        for (size_t n = 0; n <= s.size(); ++n) {
            // new char[0] is avoided by allocating one byte. The view still has length n, so that
            // spare byte never becomes input.
            std::unique_ptr<char[]> buf(new char[n ? n : 1]);
            std::copy(s.begin(), s.begin() + n, buf.get());
            std::string_view view(buf.get(), n);
            std::string joined;
            // Non-empty pieces that join back to the view show that no byte was dropped, repeated
            // or read from outside the buffer.
            for (const std::string& p : ot::bpe_pre_tokenize(view)) {
                EXPECT_FALSE(p.empty());
                joined += p;
            }
            EXPECT_EQ(joined, view);
        }
    }
}

// Plain reference merge: rescan every pass.
std::vector<std::string> naiveMerge(const BPETokenizer& tok, std::vector<std::string> sym) {
    // Each pass scans every adjacent pair, merges the single pair with the lowest rank, and
    // repeats until no pair has a rank. For "aaa" both "a a" pairs tie, the first wins, and "aa a"
    // is no merge, so the result is "aa", "a".
    for (;;) {
        int best = -1;
        // Read only once best >= 0, so its starting value never decides anything.
        int32_t bestRank = 0;
        for (size_t i = 0; i + 1 < sym.size(); ++i) {
            auto it = tok.merge_rank.find(sym[i] + " " + sym[i + 1]);
            // Strict < keeps the leftmost pair among equal ranks.
            if (it != tok.merge_rank.end() && (best < 0 || it->second < bestRank)) {
                best = int(i);
                bestRank = it->second;
            }
        }
        if (best < 0) return sym;
        sym[best] += sym[best + 1];
        // Erasing shifts later indices down by one, which is why the next pass rescans from the
        // start.
        sym.erase(sym.begin() + best + 1);
    }
}

// Ranks follow line order: "b c" is rank 0 and "a b" rank 1, so "abc" gives "a", "bc". "hello"
// builds up through "he", "ll", "hell" and then "hello".
TEST(BpeEncode, MergesByRankLeftmostFirst) {
    TestVocab v({"bc", "ab", "aa", "he", "ll", "hell", "hello", "\xC4\xA0w"},
                {"b c", "a b", "a a", "h e", "l l", "he ll", "hell o", "\xC4\xA0 w"});
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"abc", {"a", "bc"}},  // "b c" ranks before "a b"
        {"aaa", {"aa", "a"}},  // leftmost of equal ranks
        {"aaaa", {"aa", "aa"}}, {"hello", {"hello"}}, {"hello w", {"hello", "\xC4\xA0w"}}, {"x", {"x"}},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> want;
        for (const auto& t : c.tokens) want.push_back(v.id(t));
        EXPECT_EQ(ot::bpe_encode(v.tok, c.text), want) << c.text;
    }
}

TEST(BpeEncode, AgreesWithRescanningMergeOnRandomText) {
    // Overlapping merges over a tiny alphabet exercise stale heap entries.
    std::vector<std::string> merged, lines;
    // Each merged text is the two halves joined. Every left half used later is produced by an
    // earlier pair ("ab a" needs "ab" from rank 0), so every result of naiveMerge is in the
    // vocabulary.
    const char* pairs[][2] = {{"a", "b"},  {"b", "a"},   {"ab", "a"}, {"a", "a"},  {"ba", "b"},
                              {"aa", "b"}, {"ab", "ab"}, {"b", "b"},  {"bb", "a"}, {"aba", "b"}};
    for (auto& p : pairs) {
        lines.push_back(std::string(p[0]) + " " + p[1]);
        merged.push_back(std::string(p[0]) + p[1]);
    }
    TestVocab v(merged, lines);
    // A fixed seed yields the same 300 words every run, so a failing word reproduces.
    std::mt19937 rng(7);
    for (int iter = 0; iter < 300; ++iter) {
        std::string word;
        // Word lengths run from 1 to 24.
        int len = 1 + int(rng() % 24);
        for (int i = 0; i < len; ++i) word += (rng() % 2) ? 'a' : 'b';
        std::vector<std::string> sym;
        for (char ch : word) sym.emplace_back(1, ch);
        std::vector<int32_t> want;
        for (const auto& s : naiveMerge(v.tok, sym)) {
            auto it = v.tok.token_to_id.find(s);
            // Stops this test at the first merged string with no id, instead of comparing against
            // a shorter expected list.
            ASSERT_NE(it, v.tok.token_to_id.end()) << s;
            want.push_back(it->second);
        }
        EXPECT_EQ(ot::bpe_encode(v.tok, word), want) << word;
    }
}

TEST(BpeEncode, SpecialsSplitTheText) {
    // "<|end" is a prefix of "<|endoftext|>", which tests how a match at the same start position
    // is chosen.
    TestVocab v({}, {}, {"<|endoftext|>", "<|end", "<|text_start|>", "<|text_end|>"});
    BPETokenizer& tok = v.tok;
    ot::bpe_add_special(tok, "<|end", v.id("<|end"));
    ot::bpe_add_special(tok, "<|text_start|>", v.id("<|text_start|>"));
    ot::bpe_add_special(tok, "<|text_end|>", v.id("<|text_end|>"));
    // Loading alone registered "<|endoftext|>", and it was first, so it beats "<|end" at the same
    // start.
    ASSERT_EQ(tok.specials.front().first, "<|endoftext|>");

    const int32_t a = v.id("a"), b = v.id("b");
    EXPECT_EQ(ot::bpe_encode(tok, "<|endoftext|>"), (std::vector<int32_t>{v.id("<|endoftext|>")}));
    // Same start: the earlier registration wins.
    EXPECT_EQ(ot::bpe_encode(tok, "a<|endoftext|>b"), (std::vector<int32_t>{a, v.id("<|endoftext|>"), b}));
    // Only "<|end" matches here, and the "b" after it is encoded as ordinary text.
    EXPECT_EQ(ot::bpe_encode(tok, "<|endb"), (std::vector<int32_t>{v.id("<|end"), b}));
    EXPECT_EQ(ot::bpe_encode(tok, "<|text_start|>ab<|text_end|>"),
              (std::vector<int32_t>{v.id("<|text_start|>"), a, b, v.id("<|text_end|>")}));
    EXPECT_EQ(ot::bpe_encode(tok, "<|text_end|><|text_end|>"),
              (std::vector<int32_t>{v.id("<|text_end|>"), v.id("<|text_end|>")}));
    EXPECT_TRUE(ot::bpe_encode(tok, "").empty());
    // Not registered: ordinary text.
    EXPECT_EQ(ot::bpe_encode(tok, "<|x").size(), 3u);

    // Re-registering a text keeps the first id.
    ot::bpe_add_special(tok, "<|end", 3);
    // The second registration with id 3 is ignored and the text keeps its first id.
    EXPECT_EQ(ot::bpe_encode(tok, "<|end"), (std::vector<int32_t>{v.id("<|end")}));
}

TEST(BpeEncode, UnknownSymbolFallsBackToSingleByteTokens) {
    // "ab" is produced by a merge but missing from the vocabulary; the blank's
    // mapped character is missing as well.
    auto enc = ot::bpe_byte_encoder();
    std::vector<std::string> tokens;
    // Leaves out the blank's character, so " x" has a symbol with no token.
    for (int b = 0; b < 256; ++b)
        if (b != ' ') tokens.push_back(enc[b]);
    BPETokenizer tok;
    // The merge "a b" produces "ab", which has no id.
    ot::bpe_load_vocab(tok, tokens, {"a b"});
    testing::internal::CaptureStderr();
    auto ids = ot::bpe_encode(tok, "ab x");
    std::string err = testing::internal::GetCapturedStderr();
    // The unknown "ab" falls back to "a" and "b". The blank has no single-byte token either and
    // adds no id, so only "x" stays from " x".
    EXPECT_EQ(ids, (std::vector<int32_t>{tok.token_to_id.at("a"), tok.token_to_id.at("b"), tok.token_to_id.at("x")}));
    EXPECT_NE(err.find("[BPE] WARNING: unknown token 'ab'\n"), std::string::npos);
    EXPECT_NE(err.find("[BPE] WARNING: unknown token '\xC4\xA0'\n"), std::string::npos);
}

TEST(BpeLoad, RepeatedTextsAndSpecialKeys) {
    // "dup" appears at 2 and 4: the later index wins and id 2 stays unclaimed.
    std::vector<std::string> tokens = {"a", "b", "dup", "<|endoftext|>", "dup", "<|lang_start|>", "c"};
    BPETokenizer tok;
    testing::internal::CaptureStderr();
    ot::bpe_load_vocab(tok, tokens, {"a b", "a b"});
    // Each key has a name, a presence flag and an id. "denoise" is absent, and the rest test an id
    // that is too large, one that is unclaimed, one that is negative, and one that repeats a
    // registered text.
    std::vector<ot::SpecialKeyValue> keys = {
        {"ostrel.special.denoise", false, 0},       {"ostrel.special.lang_start", true, 5},
        {"ostrel.special.lang_end", true, 6},        // beyond n_vocab (6 distinct texts)
        {"ostrel.special.instruct_start", true, 2},  // unclaimed id
        {"ostrel.special.instruct_end", true, -1},  {"ostrel.special.text_start", true, 1},
        {"ostrel.special.text_end", true, 5},  // same text as lang_start
    };
    int n = ot::bpe_load_ostrel_specials(tok, keys);
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(tok.n_vocab, 6);
    EXPECT_EQ(tok.token_to_id.at("dup"), 4);
    EXPECT_EQ(tok.merge_rank.at("a b"), 1);
    EXPECT_EQ(tok.eos_id, 3);
    EXPECT_TRUE(tok.id_to_token[2].empty());
    EXPECT_EQ(tok.id_to_token[4], "dup");
    // Three keys pass the checks: lang_start, text_start and text_end. text_end adds no entry,
    // because its text was already registered by lang_start, yet it still counts toward the 3.
    EXPECT_EQ(n, 3);
    ASSERT_EQ(tok.specials.size(), 3u);
    EXPECT_EQ(tok.specials[0], (std::pair<std::string, int32_t>{"<|endoftext|>", 3}));
    EXPECT_EQ(tok.specials[1], (std::pair<std::string, int32_t>{"<|lang_start|>", 5}));
    // text_start points at id 1, so the plain text "b" becomes a special.
    EXPECT_EQ(tok.specials[2], (std::pair<std::string, int32_t>{"b", 1}));
    // Warnings follow the order of the keys. The id 6 counts as out of range because it is not
    // below n_vocab, which is 6.
    EXPECT_EQ(err,
              "[BPE] Loaded from GGUF: 6 vocab, 2 merges, eos_id=3\n"
              "[BPE] WARNING: missing ostrel.special.denoise in GGUF\n"
              "[BPE] WARNING: ostrel.special.lang_end id=6 out of vocab range\n"
              "[BPE] WARNING: ostrel.special.instruct_start id=2 has empty vocab string\n"
              "[BPE] WARNING: ostrel.special.instruct_end id=-1 out of vocab range\n"
              "[BPE] Registered 3 Ostrel special tokens (total specials=3)\n");
}

TEST(BpeLoad, NoEndOfTextToken) {
    BPETokenizer tok;
    testing::internal::CaptureStderr();
    ot::bpe_load_vocab(tok, {"a"}, {});
    // Captured only to keep the load message off the test output.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(tok.eos_id, -1);
    EXPECT_TRUE(tok.specials.empty());
}

}  // namespace
