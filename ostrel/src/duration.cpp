// The estimate of a text's duration in codec frames (see duration.h).
#include "duration.h"

#include <algorithm>
#include <cmath>

#include "utf8.h"

namespace ot {

namespace {

// Upper bound of each script range and its weight; the first row whose bound
// is not below the code point applies. Neighbouring rows of equal weight are merged.
struct ScriptRow {
    uint32_t bound;
    float weight;
};
// Bounds ascend, so the linear scan in `duration_code_point_weight` stops at the first row that
// covers the code point. For example, U+0E01 passes 0x0DFF and stops at the 0x0EFF row, weight
// 1.5.
constexpr ScriptRow kScriptRows[] = {
    {0x058F, 1.0f}, {0x08FF, 1.5f}, {0x0DFF, 1.8f}, {0x0EFF, 1.5f}, {0x109F, 1.8f}, {0x10FF, 1.0f}, {0x11FF, 2.5f},
    {0x139F, 3.0f}, {0x177F, 1.0f}, {0x17FF, 1.8f}, {0x18FF, 1.0f}, {0x1C7F, 1.8f}, {0x1CBF, 1.0f}, {0x1CFF, 1.8f},
    {0x1EFF, 1.0f}, {0x30FF, 2.2f}, {0x312F, 3.0f}, {0x318F, 2.5f}, {0xA4CF, 3.0f}, {0xA7FF, 1.0f}, {0xA82F, 1.8f},
    {0xA87F, 1.0f}, {0xA95F, 1.8f}, {0xA97F, 2.5f}, {0xAAFF, 1.8f}, {0xAB2F, 3.0f}, {0xABBF, 1.0f}, {0xABFF, 1.8f},
    {0xD7AF, 2.5f}, {0xFAFF, 3.0f}, {0xFDFF, 1.5f}, {0xFE6F, 1.0f}, {0xFEFF, 1.5f}, {0xFFEF, 1.0f},
};

// Combining marks add no length and digits weigh 3.5. Any other class, such as letters, weighs 1.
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

// The rules are tried in order: ASCII letters, space and U+0640 first, then the general-category
// ranges, then script rows up to U+FFEF. Above that, code points beyond U+20000 weigh 3.0 and the
// rest weigh 1.0.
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
        uint32_t cp = 0;
        if (ot::utf8_next(text, i, cp)) sum += duration_code_point_weight(cp);
    }
    return sum;
}

// Worked example: a reference of weight 20 spoken in 40 frames gives a rate of 0.5 weight per
// frame, so a text of weight 100 maps to 200 frames.
int duration_estimate_tokens(std::string_view text, std::string_view ref_text, int ref_T) {
    std::string_view anchor = "Nice to meet you.";
    float anchor_frames = 25.0f;
    if (ref_T > 0 && !ref_text.empty()) {
        anchor = ref_text;
        anchor_frames = static_cast<float>(ref_T);
    }
    const float wa = duration_total_weight(anchor);
    // An anchor of zero weight would make the rate zero and the division undefined, so 1 frame is
    // returned.
    if (wa == 0.0f) return 1;
    const float rate = wa / anchor_frames;
    float est = duration_total_weight(text) / rate;
    // Cube-root stretch below 50 frames, continuous at 50. For example, est 10 becomes 50 *
    // 0.2^(1/3) ≈ 29.2, which truncates to 29.
    if (est < 50.0f) est = 50.0f * std::pow(est / 50.0f, 1.0f / 3.0f);
    // An empty or weightless text gives est 0, and the function then falls through to 1.
    if (est > 0.0f) {
        // Far beyond any real text; keeps the conversion defined.
        if (est >= 2147483647.0f) return 2147483647;
        return static_cast<int>(est);
    }
    return 1;
}

}  // namespace ot
