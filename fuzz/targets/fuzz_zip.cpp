// PowerPoint and Excel uploads (ZIP archives of XML) read by the speech
// server's converter; the first byte picks the kind.
#include <string>

#include "convert.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string ext = data[0] & 1 ? "xlsx" : "pptx";
  fuzz::MemFile f(data + 1, size - 1);
  std::string text, err;
  // A small bound, so that the fuzzer also meets the answer to text past it.
  vocald::Converter::ooxmlText(f.path(), ext, 1u << 20, text, err);
  return 0;
}
