// Philox4x32-10 and the Gumbel noise drawn from it.
#include "philox.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace ot {

std::array<uint32_t, 4> philox4x32_10(std::array<uint32_t, 4> c, std::array<uint32_t, 2> k) {
    constexpr uint32_t kM0 = 0xD2511F53u, kM1 = 0xCD9E8D57u;
    constexpr uint32_t kW0 = 0x9E3779B9u, kW1 = 0xBB67AE85u;
    for (int round = 0; round < 10; ++round) {
        if (round > 0) {
            k[0] += kW0;
            k[1] += kW1;
        }
        const uint64_t p0 = uint64_t(kM0) * c[0];
        const uint64_t p1 = uint64_t(kM1) * c[2];
        c = {uint32_t(p1 >> 32) ^ c[1] ^ k[0], uint32_t(p1), uint32_t(p0 >> 32) ^ c[3] ^ k[1], uint32_t(p0)};
    }
    return c;
}

void philox_gumbel_inplace(float* x, int n, float temperature, int64_t seed, uint32_t& counter) {
    if (n < 0) throw std::invalid_argument("maskgit_gumbel_inplace: negative element count");
    const std::array<uint32_t, 2> key = {uint32_t(uint64_t(seed)), uint32_t(uint64_t(seed) >> 32)};
    const float inv_t = 1.0f / temperature;
    const float eps = 1e-10f;
    const float two_m32 = 0x1p-32f;
    // An element at -inf stays there whatever its noise (with a positive
    // scale), and element i's noise depends on i alone: such elements are
    // left as they are (the top-k cut and the decided positions make most
    // of them so).
    const bool skip_neg_inf = inv_t > 0.0f;
    for (int i = 0; i < n; ++i) {
        if (skip_neg_inf && x[i] == -std::numeric_limits<float>::infinity()) continue;
        const uint32_t w = philox4x32_10({counter, 0u, uint32_t(i), 0u}, key)[0];
        const float u = (static_cast<float>(w) + 0.5f) * two_m32;
        const float g = -std::log(eps - std::log(u + eps));
        x[i] = x[i] * inv_t + g;
    }
    ++counter;
}

}  // namespace ot
