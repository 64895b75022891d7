// Imported text: legacy encodings decoded to UTF-8, Markdown tables repaired,
// paragraphs and sentences split.
#include <exception>

#include "fuzz_input.h"
#include "documents/text_extraction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const std::string utf8 = pell::decodeText(std::string(fuzz::text(data, size)));
    const std::string fixed = pell::fixMarkdownTables(utf8);
    // The repair grows a text at most linearly.
    if (fixed.size() > 16 * utf8.size() + 4096) __builtin_trap();
    for (const auto& seg : pell::splitParagraphs(fixed)) pell::splitBySentence(seg.text);
  } catch (const std::exception&) {
  }
  return 0;
}
