// Codec files: the structural check, ggml's reader and the codec loader. A
// codec's weights are hundreds of megabytes, so the seed is a codec's header
// and tensor table alone; a table that declares up to 16 MiB of data gets a
// zero-filled data section so that the loader's own checks run.
#include <exception>

#include "codec.h"
#include "fuzz_gguf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ot::BackendPair& pair = fuzz::quietBackend();
  fuzz::MemFile f(data, size);
  fuzz::padToDeclared(f, data, size, 16u << 20);
  ot::Codec c;
  try {
    ot::codec_load(&c, f.path().c_str(), pair);
  } catch (const std::exception&) {
  }
  ot::codec_free(&c);
  return 0;
}
