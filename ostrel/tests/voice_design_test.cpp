// The voice-design vocabulary and the resolution of instructions.
#include "voice_design.h"

#include <gtest/gtest.h>

#include "ostrel.h"

namespace {

// A function-local static builds the tables once, on first use, and every test shares them
// read-only.
const ot::VoiceDesign& design() {
    static const ot::VoiceDesign d = [] {
        ot::VoiceDesign v;
        ot::voice_design_init(v);
        return v;
    }();
    return d;
}

// Must match byte for byte the tail of every refusal for unsupported items, including its leading
// newline.
const std::string kValidLists =
    "\nValid English items: american accent, australian accent, british accent, canadian accent, child, "
    "chinese accent, elderly, female, high pitch, indian accent, japanese accent, korean accent, low pitch, "
    "male, middle-aged, moderate pitch, portuguese accent, russian accent, teenager, very high pitch, very "
    "low pitch, whisper, young adult"
    "\nValid Chinese items: 东北话，中年，中音调，云南话，低音调，儿童，四川话，女，宁夏话，少年，极低音调，"
    "极高音调，桂林话，河南话，济南话，甘肃话，男，石家庄话，老年，耳语，贵州话，陕西话，青岛话，青年，高音调"
    "\n\nTip: Use only English or only Chinese instructs. English instructs should use comma + space (e.g. "
    "'male, indian accent'),\nChinese instructs should use full-width comma (e.g. '男，河南话').";

// Also checked as the text logged by ResolveLogsRefusals, after the "[TTS] " prefix.
const std::string kMix =
    "Cannot mix Chinese dialect and English accent in a single instruct. Dialects are for Chinese speech, "
    "accents for English speech.";

// Pairs are quoted and joined by "; ". In two_conflicts the gender pair comes first even though
// "child" leads the input, so the order follows the categories.
std::string conflict(const std::string& groups) {
    return "Conflicting instruct items within the same category: " + groups +
           ". Each category (gender, age, pitch, style, accent, dialect) allows at most one item.";
}

TEST(VoiceDesign, TablesHoldEveryItem) {
    // 23 English plus 25 Chinese items make 48. Taking out 10 accents and 12 dialects leaves 13 on
    // each side, which matches en_to_zh.
    const auto& d = design();
    EXPECT_EQ(d.all_items.size(), 48u);
    EXPECT_EQ(d.en_items.size(), 23u);
    EXPECT_EQ(d.zh_items.size(), 25u);
    EXPECT_EQ(d.en_to_zh.size(), 13u);
    EXPECT_EQ(d.zh_to_en.at("极高音调"), "very high pitch");
    ASSERT_EQ(d.categories.size(), 6u);
    EXPECT_EQ(d.categories[0], (std::set<std::string>{"male", "female", "男", "女"}));
    EXPECT_EQ(d.categories[4].size(), 10u);
    EXPECT_EQ(d.categories[5].size(), 12u);
}

struct Case {
    const char* name;
    std::string instruct;
    std::string text;
    bool ok;
    // For a refusal, this is the full message expected.
    std::string result;  // the normalised instruction, or the refusal
};

class Resolve : public testing::TestWithParam<Case> {};

TEST_P(Resolve, AsSpecified) {
    const Case& c = GetParam();
    // Presetting "stale" checks that success clears refusal. out is not checked on failure.
    std::string out = "stale", refusal = "stale";
    // Whether the text has CJK picks the output language, unless a dialect or an accent forces
    // one.
    bool ok = ot::voice_design_normalize(design(), c.instruct, ot::voice_design_has_cjk(c.text), out, refusal);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
        EXPECT_EQ(out, c.result);
        EXPECT_EQ(refusal, "");
    } else {
        EXPECT_EQ(refusal, c.result);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Resolve,
    testing::Values(Case{"english_lowered", "Male, Indian Accent", "Hello there.", true, "male, indian accent"},
                    Case{"dialect_forces_chinese", "female，四川话", "Hello", true, "女，四川话"},
                    Case{"cjk_text_translates", "male, young adult", "你好世界", true, "男，青年"},
                    Case{"kana_is_not_cjk", "male, young adult", "こんにちは", true, "male, young adult"},
                    Case{"chinese_to_english", "男，中年", "Good morning", true, "male, middle-aged"},
                    Case{"accent_blocks_chinese", "male, indian accent", "你好", true, "male, indian accent"},
                    Case{"tab_stripped", "\tmale", "x", true, "male"},
                    Case{"only_commas_and_blanks", " , ，  ,", "x", true, ""}, Case{"blank", "   \t ", "x", true, ""},
                    Case{"empty", "", "x", true, ""},
                    Case{"pitch_and_style_chinese", "very low pitch,whisper", "中文", true, "极低音调，耳语"},
                    Case{"dialect_with_accent", "四川话, british accent", "x", false, kMix},
                    Case{"two_genders", "male, female", "x", false, conflict("'male' vs 'female'")},
                    Case{"repeated_item", "male, male", "x", false, conflict("'male' vs 'male'")},
                    Case{"same_item_two_languages", "male, 男", "hello", false, conflict("'male' vs 'male'")},
                    Case{"two_conflicts", "child, male, elderly, female", "x", false,
                         conflict("'male' vs 'female'; 'child' vs 'elderly'")},
                    Case{"suggestion", "yong adult", "x", false,
                         "Unsupported instruct items found in yong adult:\n"
                         "  'yong adult' -> 'yong adult' (unsupported; did you mean 'young adult'?)\n" +
                             kValidLists},
                    Case{"no_suggestion_and_case_kept_in_part", "male, Zzzz Qqq", "x", false,
                         "Unsupported instruct items found in male, Zzzz Qqq:\n"
                         "  'Zzzz Qqq' -> 'zzzz qqq' (unsupported)\n" +
                             kValidLists},
                    Case{"line_break_inside", "ma\nle", "x", false,
                         "Unsupported instruct items found in ma\nle:\n"
                         "  'ma\nle' -> 'ma\nle' (unsupported; did you mean 'male'?)\n" +
                             kValidLists}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(VoiceDesign, MatchAndSuggestion) {
    // The arguments are each text with a start and a length, and the result counts matching
    // characters. "yong adult" matches all 10 of its letters in "young adult".
    EXPECT_EQ(ot::voice_design_match("yong adult", 0, 10, "young adult", 0, 11), 10);
    EXPECT_EQ(ot::voice_design_match("abcd", 0, 4, "xyz", 0, 3), 0);
    // A zero-length range matches nothing.
    EXPECT_EQ(ot::voice_design_match("abc", 0, 0, "abc", 0, 3), 0);
    // Longest run first, then both sides: "ab" + "d" + "f".
    EXPECT_EQ(ot::voice_design_match("abxdyf", 0, 6, "abzdwf", 0, 6), 4);
    // Sub-ranges.
    EXPECT_EQ(ot::voice_design_match("--male", 2, 4, "female", 2, 4), 4);

    // The score appears to be 2·matches / total length, and a suggestion needs at least 0.6, as
    // the worked ratios below show.
    EXPECT_EQ(ot::voice_design_suggest(design(), "yong adult"), "young adult");
    EXPECT_EQ(ot::voice_design_suggest(design(), "qqqq"), "");
    // "mal" vs "male": 6/7; vs "female": 6/9.
    EXPECT_EQ(ot::voice_design_suggest(design(), "mal"), "male");
    // Exactly 0.6 is enough: "chixy" vs "child" scores 6/10.
    EXPECT_EQ(ot::voice_design_suggest(design(), "chixy"), "child");
    // Only "ch" matches "child", giving 4/10, so nothing is suggested.
    EXPECT_EQ(ot::voice_design_suggest(design(), "chxyz"), "");
}

TEST(VoiceDesign, HelpersOnEdges) {
    EXPECT_TRUE(ot::voice_design_has_cjk("a\xE4\xB8\x80"));  // U+4E00
    EXPECT_TRUE(ot::voice_design_has_cjk("\xE9\xBF\xBF"));   // U+9FFF
    EXPECT_FALSE(ot::voice_design_has_cjk("\xE3\x90\x80"));  // U+3400, extension A
    EXPECT_FALSE(ot::voice_design_has_cjk("\xEA\xB0\x80"));  // Hangul
    EXPECT_FALSE(ot::voice_design_has_cjk("\xE4\xB8"));      // cut short
    // The leading blanks and tab go, but the trailing tab, blank and newline stay.
    EXPECT_EQ(ot::voice_design_strip(" \t a b\t \n"), "a b\t \n");
    EXPECT_EQ(ot::voice_design_strip(" \t "), "");
}

TEST(VoiceDesign, ResolveLogsRefusals) {
    struct Lines {
        std::vector<std::pair<int, std::string>> v;
    } lines;
    // The callback receives the level, the text and the user pointer given here, and it appends
    // every logged line.
    ot_log_set([](int level, const char* text, void* user) { static_cast<Lines*>(user)->v.emplace_back(level, text); },
               &lines);
    std::string out = "stale";
    // A success logs nothing, which is why lines is still empty.
    EXPECT_TRUE(ot::voice_design_resolve(design(), "你好", "male, young adult", out));
    EXPECT_EQ(out, "男，青年");
    EXPECT_TRUE(lines.v.empty());
    EXPECT_FALSE(ot::voice_design_resolve(design(), "x", "四川话, british accent", out));
    // Cleared before the ASSERT below, which could return early and leave the callback pointing at
    // the destroyed local lines.
    ot_log_set(nullptr, nullptr);
    ASSERT_EQ(lines.v.size(), 1u);
    // The refusal is logged once, at level 3, with the "[TTS] " prefix.
    EXPECT_EQ(lines.v[0], (std::pair<int, std::string>{3, "[TTS] " + kMix}));
}

}  // namespace
