#include "chunking.h"

#include <algorithm>
#include <cmath>

namespace ot {

namespace {

// Byte length of the character starting at s[i], cut at the end of the text.
inline size_t charLen(std::string_view s, size_t i) {
    unsigned char b = s[i];
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    return std::min(len, s.size() - i);
}

std::vector<std::string_view> splitChars(std::string_view s) {
    std::vector<std::string_view> out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t len = charLen(s, i);
        out.push_back(s.substr(i, len));
        i += len;
    }
    return out;
}

using CharList = std::vector<std::string_view>;

std::string join(const CharList& cs) {
    std::string out;
    for (std::string_view c : cs) out += c;
    return out;
}

// Upper bound of each script range and its weight; the first row whose bound
// is not below the code point applies. Neighbouring rows of equal weight are merged.
struct ScriptRow {
    uint32_t bound;
    float weight;
};
constexpr ScriptRow kScriptRows[] = {
    {0x058F, 1.0f}, {0x08FF, 1.5f}, {0x0DFF, 1.8f}, {0x0EFF, 1.5f}, {0x109F, 1.8f}, {0x10FF, 1.0f}, {0x11FF, 2.5f},
    {0x139F, 3.0f}, {0x177F, 1.0f}, {0x17FF, 1.8f}, {0x18FF, 1.0f}, {0x1C7F, 1.8f}, {0x1CBF, 1.0f}, {0x1CFF, 1.8f},
    {0x1EFF, 1.0f}, {0x30FF, 2.2f}, {0x312F, 3.0f}, {0x318F, 2.5f}, {0xA4CF, 3.0f}, {0xA7FF, 1.0f}, {0xA82F, 1.8f},
    {0xA87F, 1.0f}, {0xA95F, 1.8f}, {0xA97F, 2.5f}, {0xAAFF, 1.8f}, {0xAB2F, 3.0f}, {0xABBF, 1.0f}, {0xABFF, 1.8f},
    {0xD7AF, 2.5f}, {0xFAFF, 3.0f}, {0xFDFF, 1.5f}, {0xFE6F, 1.0f}, {0xFEFF, 1.5f}, {0xFFEF, 1.0f},
};

float categoryWeight(char cls) {
    switch (cls) {
        case 'M': return 0.0f;
        case 'P': return 0.5f;
        case 'S': return 0.5f;
        case 'Z': return 0.2f;
        case 'N': return 3.5f;
        default: return 1.0f;
    }
}

}  // namespace

bool chunker_is_unicode_whitespace(std::string_view ch) {
    if (ch.empty()) return false;
    unsigned char b0 = ch[0];
    uint32_t cp;
    if (ch.size() == 1) {
        cp = b0;
    } else if (ch.size() == 2 && (b0 & 0xE0) == 0xC0) {
        cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(ch[1]) & 0x3Fu);
    } else if (ch.size() == 3 && (b0 & 0xF0) == 0xE0) {
        cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(ch[1]) & 0x3Fu) << 6) |
             (static_cast<unsigned char>(ch[2]) & 0x3Fu);
    } else {
        return false;
    }
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000 || cp == 0xFEFF;
}

std::string chunker_strip(std::string_view text) {
    size_t i = 0, begin = text.size(), end = text.size();
    bool found = false;
    while (i < text.size()) {
        size_t len = charLen(text, i);
        if (!chunker_is_unicode_whitespace(text.substr(i, len))) {
            if (!found) begin = i;
            found = true;
            end = i + len;
        }
        i += len;
    }
    if (!found) return "";
    return std::string(text.substr(begin, end - begin));
}

const std::unordered_set<std::string>& chunker_split_punctuation() {
    static const std::unordered_set<std::string> s = {".", ",", ";", ":", "!", "?", "。", "，", "；", "：", "！", "？"};
    return s;
}

const std::unordered_set<std::string>& chunker_closing_marks() {
    static const std::unordered_set<std::string> s = {"\"", "'", "]", ">", "“", "”", "‘", "’", "）", "》", "」", "】"};
    return s;
}

const std::unordered_set<std::string>& chunker_end_punctuation() {
    static const std::unordered_set<std::string> s = {";",  ":",  ",",  ".",  "!",  "?",  ")", "]",  "}",
                                                      "\"", "'",  "…",  "“",  "”",  "‘",  "’", "；", "：",
                                                      "，", "。", "！", "？", "、", "）", "】"};
    return s;
}

const std::unordered_set<std::string>& chunker_abbreviations() {
    static const std::unordered_set<std::string> s = {
        "Mr.",  "Mrs.",  "Ms.",  "Dr.",  "Prof.", "Sr.",   "Jr.",     "Rev.", "Fr.",   "Hon.", "Pres.",
        "Gov.", "Capt.", "Gen.", "Sen.", "Rep.",  "Col.",  "Maj.",    "Lt.",  "Cmdr.", "Sgt.", "Cpl.",
        "Co.",  "Corp.", "Inc.", "Ltd.", "Est.",  "Dept.", "St.",     "Ave.", "Blvd.", "Rd.",  "Mt.",
        "Ft.",  "No.",   "Jan.", "Feb.", "Mar.",  "Apr.",  "Aug.",    "Sep.", "Sept.", "Oct.", "Nov.",
        "Dec.", "i.e.",  "e.g.", "vs.",  "Vs.",   "Etc.",  "approx.", "fig.", "def."};
    return s;
}

std::vector<std::string> chunk_text_punctuation(std::string_view text, int chunk_len) {
    const auto& split = chunker_split_punctuation();
    const auto& closing = chunker_closing_marks();
    const auto& abbrev = chunker_abbreviations();

    // 1. Clauses, never cut inside.
    std::vector<CharList> clauses;
    CharList cur;
    std::string key;
    auto inSet = [&](const std::unordered_set<std::string>& set, std::string_view c) {
        key.assign(c);
        return set.count(key) != 0;
    };
    for (std::string_view c : splitChars(text)) {
        if (cur.empty() && !clauses.empty() && (inSet(split, c) || inSet(closing, c))) {
            clauses.back().push_back(c);
            continue;
        }
        cur.push_back(c);
        if (!inSet(split, c)) continue;
        if (c == ".") {
            size_t b = cur.size();
            while (b > 0 && !chunker_is_unicode_whitespace(cur[b - 1])) --b;
            std::string word;
            for (size_t k = b; k < cur.size(); ++k) word += cur[k];
            if (abbrev.count(word)) continue;
        }
        clauses.push_back(std::move(cur));
        cur.clear();
    }
    if (!cur.empty()) clauses.push_back(std::move(cur));

    // 2. Packing up to chunk_len characters; a longer clause stands alone.
    std::vector<CharList> chunks;
    CharList acc;
    for (CharList& cl : clauses) {
        if (static_cast<long long>(acc.size()) + static_cast<long long>(cl.size()) > chunk_len) {
            if (!acc.empty()) chunks.push_back(std::move(acc));
            acc = std::move(cl);
        } else {
            acc.insert(acc.end(), cl.begin(), cl.end());
        }
    }
    if (!acc.empty()) chunks.push_back(std::move(acc));

    // 3. Chunks of at most two characters join the one before (a tiny first one the next).
    std::vector<CharList> merged;
    const bool tinyFirst = !chunks.empty() && chunks[0].size() <= 2;
    for (size_t i = 0; i < chunks.size(); ++i) {
        CharList& ch = chunks[i];
        bool append = (i == 1 && tinyFirst) || ch.size() <= 2;
        if (append && !merged.empty()) {
            merged.back().insert(merged.back().end(), ch.begin(), ch.end());
        } else {
            merged.push_back(std::move(ch));
        }
    }

    std::vector<std::string> out;
    for (const CharList& m : merged) {
        std::string s = chunker_strip(join(m));
        if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
}

float duration_code_point_weight(uint32_t cp) {
    if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z')) return 1.0f;
    if (cp == 0x20) return 0.2f;
    if (cp == 0x640) return 0.0f;
    const CategoryRange* end = kCategoryRanges + kCategoryRangeCount;
    const CategoryRange* r =
        std::upper_bound(kCategoryRanges, end, cp, [](uint32_t v, const CategoryRange& row) { return v < row.first; });
    if (r != kCategoryRanges && cp <= (r - 1)->last) return categoryWeight((r - 1)->cls);
    if (cp <= 0xFFEF) {
        for (const ScriptRow& s : kScriptRows)
            if (s.bound >= cp) return s.weight;
        return 1.0f;
    }
    return cp > 0x20000 ? 3.0f : 1.0f;
}

float duration_total_weight(std::string_view text) {
    float sum = 0.0f;
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char b = text[i];
        size_t len;
        uint32_t cp;
        if (b < 0x80) {
            len = 1;
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            cp = b & 0x1Fu;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0Fu;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            cp = b & 0x07u;
        } else {
            ++i;  // stray continuation byte or 0xF8..0xFF
            continue;
        }
        if (len > n - i) {
            ++i;  // sequence runs past the end
            continue;
        }
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        sum += duration_code_point_weight(cp);
        i += len;
    }
    return sum;
}

int duration_estimate_tokens(std::string_view text, std::string_view ref_text, int ref_T) {
    std::string_view anchor = "Nice to meet you.";
    float anchor_frames = 25.0f;
    if (ref_T > 0 && !ref_text.empty()) {
        anchor = ref_text;
        anchor_frames = static_cast<float>(ref_T);
    }
    const float wa = duration_total_weight(anchor);
    if (wa == 0.0f) return 1;
    const float rate = wa / anchor_frames;
    float est = duration_total_weight(text) / rate;
    if (est < 50.0f) est = 50.0f * std::pow(est / 50.0f, 1.0f / 3.0f);
    if (est > 0.0f) {
        // Far beyond any real text; keeps the conversion defined.
        if (est >= 2147483647.0f) return 2147483647;
        return static_cast<int>(est);
    }
    return 1;
}

}  // namespace ot
