// Cell data files, cell deltas and voice settings as the page or the disk
// hands them over: decoded, and what decodes is encoded and decoded again.
#include <exception>

#include "documents/cell_data.h"
#include "fuzz_input.h"
#include "documents/cell_data_json.h"
#include "documents/cell_edits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  try {
    pell::FileData d = pell::decodeFileData(in);
    const std::string again = pell::encodeFileData(d);
    pell::decodeFileData(again);  // what we write we must read back
  } catch (const std::exception&) {
  }
  try {
    pell::FileData d;
    pell::applyDelta(d, pell::decodeCellDelta(in));
  } catch (const std::exception&) {
  }
  try {
    pell::decodeVoiceParams(in);
  } catch (const std::exception&) {
  }
  return 0;
}
