// Subtitle files (SRT, WebVTT, SSA/ASS): the first byte picks the format.
#include <exception>

#include "base/subtitles.h"
#include "documents/text_extraction.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The readers take the extension with its dot, as the import passes it.
  static const char* const kExt[] = {".srt", ".vtt", ".ass", ".ssa"};
  const char* ext = kExt[data[0] % 4];
  const auto in = fuzz::text(data + 1, size - 1);
  try {
    pell::subtitles::read(in, ext);
    pell::stripSubtitleBasic(in, ext);
  } catch (const std::exception&) {
  }
  return 0;
}
