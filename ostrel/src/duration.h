// The estimate of a text's duration in codec frames from per-character
// weights (by Unicode general category and script), scaled by a reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ot {

// Sum of the code points' weights; malformed bytes weigh nothing.
float duration_total_weight(std::string_view text);
// Frames for `text` at the rate of the reference (ref_text spoken in ref_T
// frames; without one, "Nice to meet you." in 25), short texts stretched; at least 1.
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
