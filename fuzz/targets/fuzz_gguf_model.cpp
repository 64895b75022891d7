// Language model files: the structural check, ggml's reader, the tokenizer's
// reader and the engine's loader, on the input as a file. The seeds are test
// models' headers and tensor tables alone (a few kilobytes, so that mutations
// land where the readers look); a table that declares at most 16 MiB of data
// gets a zero-filled data section, so that the loader's own checks run too.
// The loader stops before the scheduler, which the file has no part in and
// whose tables (tens of megabytes) would make every loadable input slow.
#include <exception>

#include "bpe_gguf.h"
#include "fuzz_gguf.h"
#include "language_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ot::BackendPair& pair = fuzz::quietBackend();
  fuzz::MemFile f(data, size);
  fuzz::padToDeclared(f, data, size, 16u << 20);
  const std::string path = f.path();
  try {
    ot::TokenizerFile tf;
    ot::bpe_read_gguf(path.c_str(), tf);
  } catch (const std::exception&) {
  }
  ot::LanguageModel p;
  try {
    ot::language_model_load_weights(&p, path.c_str(), pair, false, false);
  } catch (const std::exception&) {
  }
  ot::language_model_free(&p);
  return 0;
}
