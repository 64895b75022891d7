// Counter-based random numbers (Philox4x32-10) and the Gumbel noise drawn
// from them, so that a seed and a call counter reproduce a generation.
#pragma once

#include <array>
#include <cstdint>

namespace ot {

std::array<uint32_t, 4> philox4x32_10(std::array<uint32_t, 4> counter, std::array<uint32_t, 2> key);

// x[i] = x[i] / temperature + Gumbel noise of element i under (seed, counter);
// the counter then advances by one (also for n = 0). Throws on n < 0.
void philox_gumbel_inplace(float* x, int n, float temperature, int64_t seed, uint32_t& counter);

}  // namespace ot
