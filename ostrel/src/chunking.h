// Text chunking at punctuation for long-form synthesis, and the estimate of a
// text's duration in codec frames from per-character weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ot {

// One character of the text as its bytes (1 to 4; a character cut by the end
// of the text is shorter).
bool chunker_is_unicode_whitespace(std::string_view ch);

std::string chunker_strip(std::string_view text);

const std::unordered_set<std::string>& chunker_split_punctuation();
const std::unordered_set<std::string>& chunker_closing_marks();
const std::unordered_set<std::string>& chunker_abbreviations();
const std::unordered_set<std::string>& chunker_end_punctuation();

std::vector<std::string> chunk_text_punctuation(std::string_view text, int chunk_len);

float duration_total_weight(std::string_view text);
int duration_estimate_tokens(std::string_view text, std::string_view ref_text, int ref_T);

// Weight of one code point, by the first matching rule.
float duration_code_point_weight(uint32_t cp);

// Code-point ranges of the general categories M, P, S, Z and N (Unicode 15.1).
struct CategoryRange {
    uint32_t first;
    uint32_t last;
    char cls;  // 'M', 'P', 'S', 'Z' or 'N'
};
extern const CategoryRange kCategoryRanges[];
extern const size_t kCategoryRangeCount;

}  // namespace ot
