// Bytes from the system's cryptographic random source.
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace pell::random {

bool fill(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::string hex(size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string bytes(n, '\0');
  if (!fill(bytes.data(), n)) throw std::runtime_error("random source failed");
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace pell::random
