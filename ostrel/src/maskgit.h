// Masked iterative generation: the unmasking schedule.
#pragma once

#include <cstdint>
#include <vector>

namespace ot {

// tau_0..tau_n of the time-shifted schedule, single precision.
std::vector<float> maskgit_schedule_taus(int num_step, float t_shift);

// Positions committed at each of num_step steps out of `total`; the last step
// takes the remainder. num_step 0 gives no steps; a negative one throws.
std::vector<int64_t> maskgit_unmask_counts(int num_step, float t_shift, int64_t total);

}  // namespace ot
