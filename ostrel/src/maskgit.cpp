#include "maskgit.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ot {

std::vector<float> maskgit_schedule_taus(int num_step, float t_shift) {
    if (num_step < 0) throw std::invalid_argument("maskgit: negative num_step");
    std::vector<float> tau;
    if (num_step == 0) return tau;
    tau.reserve(num_step + 1);
    const float s = t_shift;
    for (int i = 0; i <= num_step; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(num_step);
        const float num = s * t;
        const float den = t * (s - 1.0f) + 1.0f;
        tau.push_back(num / den);
    }
    return tau;
}

std::vector<int64_t> maskgit_unmask_counts(int num_step, float t_shift, int64_t total) {
    const std::vector<float> tau = maskgit_schedule_taus(num_step, t_shift);
    std::vector<int64_t> counts;
    if (num_step == 0) return counts;
    counts.reserve(num_step);
    int64_t remaining = total;
    for (int i = 0; i + 1 < num_step; ++i) {
        const float d = tau[i + 1] - tau[i];
        const double want = std::ceil(static_cast<double>(d) * static_cast<double>(total));
        int64_t c = 0;
        if (want >= static_cast<double>(remaining)) {
            c = remaining;
        } else if (want > 0.0) {  // also false for NaN from a degenerate shift
            c = static_cast<int64_t>(want);
        }
        counts.push_back(c);
        remaining -= c;
    }
    counts.push_back(remaining);
    return counts;
}

}  // namespace ot
