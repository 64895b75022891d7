// Content-Range values of a mirror's 206 answers, as a resumed model download
// reads them: the first sixteen bytes are the requested offset and the
// expected size, the rest the header value.
#include <cstring>

#include "fuzz_input.h"
#include "models/file_download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  int64_t offset = 0, expected = 0;
  std::memcpy(&offset, data, 8);
  std::memcpy(&expected, data + 8, 8);
  const std::string_view value = fuzz::text(data + 16, size - 16);
  const auto r = pell::parseContentRange(value);
  if (r && (r->first < 0 || r->last < r->first || (r->total && *r->total <= r->last))) __builtin_trap();
  if (pell::contentRangeFits(value, offset, expected)) {
    // Only the bytes asked for, of the file listed.
    if (!r || r->first != offset) __builtin_trap();
    if (expected > 0 && r->total && *r->total != expected) __builtin_trap();
  }
  return 0;
}
