// The voice-design vocabulary and the resolution of instructions against it.
#include "voice_design.h"

#include <utility>

#include "error.h"

namespace ot {

namespace {

// One vocabulary item in its English form and its Chinese counterpart; addPairs registers each
// pair in both translation maps.
struct Pair {
    const char* en;
    const char* zh;
};

// Each Pair table becomes one category in voice_design_init, and two items from the same table in
// one instruction are refused as a conflict.
constexpr Pair kGender[] = {{"male", "男"}, {"female", "女"}};
constexpr Pair kAge[] = {
    {"child", "儿童"}, {"teenager", "少年"}, {"young adult", "青年"}, {"middle-aged", "中年"}, {"elderly", "老年"}};
constexpr Pair kPitch[] = {{"very low pitch", "极低音调"},
                           {"low pitch", "低音调"},
                           {"moderate pitch", "中音调"},
                           {"high pitch", "高音调"},
                           {"very high pitch", "极高音调"}};
constexpr Pair kStyle[] = {{"whisper", "耳语"}};
// Accents exist only in English: they never enter en_to_zh or zh_to_en, so translation leaves them
// unchanged.
constexpr const char* kAccents[] = {"american accent", "british accent", "australian accent", "chinese accent",
                                    "canadian accent", "indian accent",  "korean accent",     "portuguese accent",
                                    "russian accent",  "japanese accent"};
// Dialects exist only in Chinese, and each ends in 话, which is the suffix voice_design_normalize
// tests to detect a dialect.
constexpr const char* kDialects[] = {"河南话", "陕西话",   "四川话", "贵州话", "云南话", "桂林话",
                                     "济南话", "石家庄话", "甘肃话", "宁夏话", "青岛话", "东北话"};

// The UTF-8 bytes of the full-width comma. It serves both as a split point for instructions and as
// the joiner for Chinese output.
constexpr std::string_view kFullWidthComma = "\xEF\xBC\x8C";  // U+FF0C

// Fills both translation maps and the three item sets, then appends one category that holds both
// languages' texts. The order of calls therefore fixes the order of categories.
template <class Table>
void addPairs(VoiceDesign& d, const Table& table) {
    std::set<std::string> cat;
    for (const Pair& p : table) {
        d.en_to_zh[p.en] = p.zh;
        d.zh_to_en[p.zh] = p.en;
        d.all_items.insert(p.en);
        d.all_items.insert(p.zh);
        d.en_items.insert(p.en);
        d.zh_items.insert(p.zh);
        cat.insert(p.en);
        cat.insert(p.zh);
    }
    d.categories.push_back(std::move(cat));
}

// Joins in the set's sorted byte order, not in table order.
std::string joinSet(const std::set<std::string>& s, std::string_view sep) {
    std::string out;
    for (const std::string& t : s) {
        if (!out.empty()) out += sep;
        out += t;
    }
    return out;
}

// Only ASCII letters change. UTF-8 bytes of Chinese text are all 0x80 or above, so they pass
// through untouched.
std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Resetting first means a second call rebuilds the vocabulary instead of appending duplicate
// categories. Categories end up in the order gender, age, pitch, style, accent, dialect.
void voice_design_init(VoiceDesign& design) {
    design = VoiceDesign{};
    addPairs(design, kGender);
    addPairs(design, kAge);
    addPairs(design, kPitch);
    addPairs(design, kStyle);
    std::set<std::string> accents;
    for (const char* a : kAccents) {
        design.all_items.insert(a);
        design.en_items.insert(a);
        accents.insert(a);
    }
    design.categories.push_back(std::move(accents));
    std::set<std::string> dialects;
    for (const char* d : kDialects) {
        design.all_items.insert(d);
        design.zh_items.insert(d);
        dialects.insert(d);
    }
    design.categories.push_back(std::move(dialects));
}

bool voice_design_has_cjk(std::string_view text) {
    // U+4E00..U+9FFF is E4 B8 80 .. E9 BF BF; the scan stays inside the text.
    for (size_t i = 0; i + 2 < text.size(); ++i) {
        unsigned char b0 = text[i], b1 = text[i + 1], b2 = text[i + 2];
        // Only a triple whose last two bytes are continuation bytes can be a three-byte character.
        // A lead byte of E4..E9 yields 0x4000..0x9FFF, so the range test below drops
        // 0x4000..0x4DFF.
        if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) continue;
        if (b0 >= 0xE4 && b0 <= 0xE9) {
            uint32_t cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
            if (cp >= 0x4E00 && cp <= 0x9FFF) return true;
        }
    }
    return false;
}

// Only spaces and tabs are removed; newlines and other whitespace stay.
std::string voice_design_strip(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    return std::string(text.substr(b, e - b));
}

// Finds the longest common run of bytes with a rolling two-row table, then recurses on the pieces
// left of it and right of it, and sums the matched lengths. Example: "male" against "female"
// matches "male" (length 4) at a 0, b 2. Both side pieces are empty, so the result is 4.
int voice_design_match(std::string_view a, int a_start, int a_len, std::string_view b, int b_start, int b_len) {
    if (a_len <= 0 || b_len <= 0) return 0;
    // prev holds row i-1. Column 0 stays 0 in both rows, so a run can start at j = 0.
    std::vector<int> prev(b_len + 1, 0), cur(b_len + 1, 0);
    int best = 0, best_a = 0, best_b = 0;
    for (int i = 0; i < a_len; ++i) {
        for (int j = 0; j < b_len; ++j) {
            if (a[a_start + i] == b[b_start + j]) {
                cur[j + 1] = prev[j] + 1;
                // The strict comparison keeps the first longest run in scan order: lowest i, then
                // lowest j.
                if (cur[j + 1] > best) {
                    best = cur[j + 1];
                    // Run starts are stored relative to a_start and b_start, which is how the
                    // recursive calls take them.
                    best_a = i + 1 - best;
                    best_b = j + 1 - best;
                }
            } else {
                cur[j + 1] = 0;
            }
        }
        std::swap(prev, cur);
    }
    if (best == 0) return 0;
    return voice_design_match(a, a_start, best_a, b, b_start, best_b) + best +
           voice_design_match(a, a_start + best_a + best, a_len - best_a - best, b, b_start + best_b + best,
                              b_len - best_b - best);
}

// Scores each vocabulary item as 2M / (len(item) + len(t)), with M from voice_design_match.
// Example: "femal" against "female" gives 10/11, about 0.91. Starting best at 0.6 sets the
// threshold, and >= lets a tie go to the later item in sorted order.
std::string voice_design_suggest(const VoiceDesign& design, const std::string& item) {
    float best = 0.6f;
    std::string suggestion;
    for (const std::string& t : design.all_items) {
        float score;
        if (item.empty() && t.empty()) {
            score = 1.0f;
        } else if (item.empty() || t.empty()) {
            score = 0.0f;
        } else {
            int m = voice_design_match(item, 0, int(item.size()), t, 0, int(t.size()));
            score = float(2 * m) / float(item.size() + t.size());
        }
        if (score >= best) {
            best = score;
            suggestion = t;
        }
    }
    return suggestion;
}

// Strips the instruction, splits it on ASCII or full-width commas, lowercases each part, checks
// every part against the vocabulary, and refuses a dialect mixed with an accent. It then
// translates the items into one language, refuses two items from one category, and joins the
// result.
bool voice_design_normalize(const VoiceDesign& design, std::string_view instruct, bool text_has_cjk, std::string& out,
                            std::string& refusal) {
    out.clear();
    refusal.clear();
    const std::string stripped = voice_design_strip(instruct);
    // A blank instruction succeeds with an empty out, meaning no instruction.
    if (stripped.empty()) return true;

    std::vector<std::string> parts;
    {
        size_t start = 0;
        // Strips the piece between start and end. Empty pieces, as from ",," or a trailing comma,
        // are dropped.
        auto cut = [&](size_t end) {
            std::string p = voice_design_strip(std::string_view(stripped).substr(start, end - start));
            if (!p.empty()) parts.push_back(std::move(p));
        };
        for (size_t i = 0; i < stripped.size();) {
            if (stripped[i] == ',') {
                cut(i);
                start = i += 1;
            } else if (std::string_view(stripped).substr(i, 3) == kFullWidthComma) {
                cut(i);
                start = i += 3;
            } else {
                ++i;
            }
        }
        // Takes the piece after the last comma, or the whole text when there is no comma.
        cut(stripped.size());
    }

    struct Unsupported {
        std::string part, item, suggestion;
    };
    std::vector<std::string> items;
    std::vector<Unsupported> bad;
    for (const std::string& part : parts) {
        // Lowercasing lets "Male" match "male"; Chinese parts are unchanged.
        std::string item = asciiLower(part);
        if (design.all_items.count(item)) {
            items.push_back(std::move(item));
        } else {
            std::string suggestion = voice_design_suggest(design, item);
            bad.push_back({part, std::move(item), std::move(suggestion)});
        }
    }
    // A single unknown part refuses the whole instruction. The message lists every such part with
    // its lowered form and any suggestion.
    if (!bad.empty()) {
        refusal = "Unsupported instruct items found in " + stripped + ":\n";
        for (const Unsupported& u : bad) {
            refusal += "  '" + u.part + "' -> '" + u.item + "' (unsupported";
            if (!u.suggestion.empty()) refusal += "; did you mean '" + u.suggestion + "'?";
            refusal += ")\n";
        }
        refusal += "\nValid English items: " + joinSet(design.en_items, ", ");
        refusal += "\nValid Chinese items: " + joinSet(design.zh_items, kFullWidthComma);
        refusal +=
            "\n\nTip: Use only English or only Chinese instructs. English instructs should use comma + "
            "space (e.g. 'male, indian accent'),\nChinese instructs should use full-width comma (e.g. "
            "'男，河南话').";
        return false;
    }

    bool dialect = false, accent = false;
    for (const std::string& it : items) {
        if (endsWith(it, "话")) dialect = true;
        if (it.find(" accent") != std::string::npos) accent = true;
    }
    if (dialect && accent) {
        refusal =
            "Cannot mix Chinese dialect and English accent in a single instruct. Dialects are for "
            "Chinese speech, accents for English speech.";
        return false;
    }

    // Chinese output is chosen when a dialect is present, or when there is no accent and the text
    // to speak contains CJK. Example: "男" with English text maps to "male" through zh_to_en.
    const bool chinese = dialect || (!accent && text_has_cjk);
    for (std::string& it : items) {
        // Items absent from the chosen table stay as they are: accents, dialects, and items
        // already in the target language.
        const auto& table = chinese ? design.en_to_zh : design.zh_to_en;
        auto f = table.find(it);
        if (f != table.end()) it = f->second;
    }

    // Runs after translation, so "male" and "女" land in the same gender category. A repeated item
    // such as "male, male" also counts twice and is refused.
    std::vector<std::string> groups;
    for (const auto& cat : design.categories) {
        std::vector<const std::string*> in;
        for (const std::string& it : items)
            if (cat.count(it)) in.push_back(&it);
        if (in.size() < 2) continue;
        std::string g;
        for (size_t i = 0; i < in.size(); ++i) {
            if (i) g += " vs ";
            g += "'" + *in[i] + "'";
        }
        groups.push_back(std::move(g));
    }
    if (!groups.empty()) {
        refusal = "Conflicting instruct items within the same category: ";
        for (size_t i = 0; i < groups.size(); ++i) {
            if (i) refusal += "; ";
            refusal += groups[i];
        }
        refusal += ". Each category (gender, age, pitch, style, accent, dialect) allows at most one item.";
        return false;
    }

    // The full-width comma joins the items when any of them holds CJK; otherwise ", " does. The
    // instruction's own order is kept.
    bool cjk = false;
    for (const std::string& it : items) cjk = cjk || voice_design_has_cjk(it);
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += cjk ? std::string(kFullWidthComma) : std::string(", ");
        out += items[i];
    }
    return true;
}

// The CJK test on the text decides the output language. A refusal becomes a level-3 log line
// instead of being returned.
bool voice_design_resolve(const VoiceDesign& design, std::string_view text, std::string_view instruct,
                          std::string& out) {
    std::string refusal;
    if (voice_design_normalize(design, instruct, voice_design_has_cjk(text), out, refusal)) return true;
    ot_log(3, "[TTS] %s", refusal.c_str());
    return false;
}

}  // namespace ot
