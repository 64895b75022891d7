#pragma once
// Bytes from the system's cryptographic random source.
#include <cstddef>
#include <string>

namespace pell::random {

// Fills `out` with `n` random bytes; false when the source fails.
bool fill(void* out, size_t n);

// `n` random bytes as lowercase hex (2n characters). Throws std::runtime_error
// when the random source fails.
std::string hex(size_t n);

}  // namespace pell::random
