// Range headers against a file size, as the resource server reads them: the
// first eight bytes are the size, the rest the header.
#include <cstring>

#include "fuzz_input.h"
#include "core/resource_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t fileSize = 0;
  std::memcpy(&fileSize, data, 8);
  std::vector<pell::ByteRange> ranges;
  if (pell::parseRanges(std::string(fuzz::text(data + 8, size - 8)), fileSize, ranges)) {
    for (const auto& r : ranges)
      if (r.length == 0 || r.start >= fileSize || r.length > fileSize - r.start) __builtin_trap();  // inside the file
  }
  return 0;
}
