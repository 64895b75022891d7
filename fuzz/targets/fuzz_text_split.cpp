// Imported text: legacy encodings decoded to UTF-8, Markdown tables repaired,
// paragraphs and sentences split.
#include <iconv.h>

#include <exception>
#include <iterator>

#include "documents/text_extraction.h"
#include "fuzz_input.h"

// iconv loads an encoding's module on open and unloads it on the last close, so
// every decode would map and unmap shared objects; one descriptor per
// encoding held for the whole run (in static storage, so that the leak check
// sees them as reachable) keeps them loaded.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const char* const kEncodings[] = {"BIG5-HKSCS", "GB18030",     "CP932",    "EUC-JP",  "CP949",
                                           "CP1252",     "ISO-8859-15", "UTF-16LE", "UTF-16BE"};
  static iconv_t held[std::size(kEncodings)];
  for (size_t i = 0; i < std::size(kEncodings); ++i) held[i] = ::iconv_open("UTF-8", kEncodings[i]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const std::string utf8 = pell::decodeText(std::string(fuzz::text(data, size)));
    const std::string fixed = pell::fixMarkdownTables(utf8);
    // The repair grows a text at most linearly: padding rows to the widest
    // table it repairs costs up to kMaxTableGrowth (97) bytes per input byte,
    // so a smaller constant would trap on rows of lone bars under a wide
    // separator, and a quadratic growth still passes any constant on large inputs.
    if (fixed.size() > pell::kMaxTableGrowth * utf8.size() + 4096) __builtin_trap();
    for (const auto& seg : pell::splitParagraphs(fixed)) pell::splitBySentence(seg.text);
  } catch (const std::exception&) {
  }
  return 0;
}
