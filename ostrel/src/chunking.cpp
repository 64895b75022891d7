// Text chunking at punctuation for long-form synthesis (see chunking.h).
#include "chunking.h"

#include <algorithm>
#include <cmath>

namespace ot {

namespace {

// Byte length of the character starting at s[i], cut at the end of the text.
inline size_t charLen(std::string_view s, size_t i) {
    // A lead byte below 0x80 gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx gives 4. A
    // stray continuation byte or any other byte counts as 1, so a walk always advances. The min
    // trims a character cut by the end of the text: a three-byte lead with only two bytes left
    // yields 2.
    unsigned char b = s[i];
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    return std::min(len, s.size() - i);
}

// The views point into s, so the list is only valid while the caller's text lives. Reserving
// s.size() is an upper bound, since each character takes at least one byte.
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

}  // namespace

// Decodes a one-, two- or three-byte character to a code point. A four-byte character, or one
// whose length and lead byte disagree, returns false; none of the listed blanks needs four bytes.
// Example: bytes C2 A0 give (0x02<<6)|0x20 = 0xA0, the no-break space.
bool chunking_is_unicode_whitespace(std::string_view ch) {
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

// begin and end start at the text's size and only move once a non-blank character is found, so an
// empty or all-blank text returns an empty string. Walking whole characters keeps a multi-byte
// blank such as U+3000 from being cut.
std::string chunking_strip(std::string_view text) {
    size_t i = 0, begin = text.size(), end = text.size();
    bool found = false;
    while (i < text.size()) {
        size_t len = charLen(text, i);
        if (!chunking_is_unicode_whitespace(text.substr(i, len))) {
            if (!found) begin = i;
            found = true;
            end = i + len;
        }
        i += len;
    }
    if (!found) return "";
    return std::string(text.substr(begin, end - begin));
}

const std::unordered_set<std::string>& chunking_split_punctuation() {
    static const std::unordered_set<std::string> s = {".", ",", ";", ":", "!", "?", "。", "，", "；", "：", "！", "？"};
    return s;
}

const std::unordered_set<std::string>& chunking_closing_marks() {
    static const std::unordered_set<std::string> s = {"\"", "'", "]", ">", "“", "”", "‘", "’", "）", "》", "」", "】"};
    return s;
}

const std::unordered_set<std::string>& chunking_end_punctuation() {
    static const std::unordered_set<std::string> s = {";",  ":",  ",",  ".",  "!",  "?",  ")", "]",  "}",
                                                      "\"", "'",  "…",  "“",  "”",  "‘",  "’", "；", "：",
                                                      "，", "。", "！", "？", "、", "）", "】"};
    return s;
}

const std::unordered_set<std::string>& chunking_abbreviations() {
    static const std::unordered_set<std::string> s = {
        "Mr.",  "Mrs.",  "Ms.",  "Dr.",  "Prof.", "Sr.",   "Jr.",     "Rev.", "Fr.",   "Hon.", "Pres.",
        "Gov.", "Capt.", "Gen.", "Sen.", "Rep.",  "Col.",  "Maj.",    "Lt.",  "Cmdr.", "Sgt.", "Cpl.",
        "Co.",  "Corp.", "Inc.", "Ltd.", "Est.",  "Dept.", "St.",     "Ave.", "Blvd.", "Rd.",  "Mt.",
        "Ft.",  "No.",   "Jan.", "Feb.", "Mar.",  "Apr.",  "Aug.",    "Sep.", "Sept.", "Oct.", "Nov.",
        "Dec.", "i.e.",  "e.g.", "vs.",  "Vs.",   "Etc.",  "approx.", "fig.", "def."};
    return s;
}

std::vector<std::string> chunking_split_text(std::string_view text, int chunk_len) {
    const auto& split = chunking_split_punctuation();
    const auto& closing = chunking_closing_marks();
    const auto& abbrev = chunking_abbreviations();

    // 1. Clauses, never cut inside.
    std::vector<CharList> clauses;
    CharList cur;
    std::string key;
    // Reuses one key string for every lookup, because the sets hold std::string and c is a view.
    auto inSet = [&](const std::unordered_set<std::string>& set, std::string_view c) {
        key.assign(c);
        return set.count(key) != 0;
    };
    for (std::string_view c : splitChars(text)) {
        // A mark that would open a new clause sticks to the previous clause instead. In 'Why?!'
        // the '!' joins 'Why?', and in '"Stop."' the closing quote stays after the full stop.
        if (cur.empty() && !clauses.empty() && (inSet(split, c) || inSet(closing, c))) {
            clauses.back().push_back(c);
            continue;
        }
        cur.push_back(c);
        if (!inSet(split, c)) continue;
        // Collects the word since the last blank in the current clause, so 'Dr.' in 'Ask Dr. Lee.'
        // keeps the clause open. The match is case-sensitive, so 'dr.' still ends a clause.
        if (c == ".") {
            size_t b = cur.size();
            while (b > 0 && !chunking_is_unicode_whitespace(cur[b - 1])) --b;
            std::string word;
            for (size_t k = b; k < cur.size(); ++k) word += cur[k];
            if (abbrev.count(word)) continue;
        }
        clauses.push_back(std::move(cur));
        cur.clear();
    }
    // Text after the last mark becomes a final clause.
    if (!cur.empty()) clauses.push_back(std::move(cur));

    // 2. Packing up to chunk_len characters; a longer clause stands alone.
    std::vector<CharList> chunks;
    CharList acc;
    for (CharList& cl : clauses) {
        // Sizes are counted in characters, not bytes. Example with chunk_len 10: clauses of 6 and
        // 5 characters make 11, so the first becomes a chunk and the second starts the next. A
        // chunk_len of 0 or less makes every clause its own chunk.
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
    // The first chunk has nothing before it, so when tiny it stays, and the second chunk is
    // appended to it instead. Example sizes 1, 8, 2: chunk 0 is pushed, chunk 1 joins it (9), and
    // chunk 2 joins too, giving one chunk of 11.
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
        // Stripping runs after joining, so a chunk of only blanks vanishes and the result can hold
        // fewer strings than merged.
        std::string s = chunking_strip(join(m));
        if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
}

}  // namespace ot
