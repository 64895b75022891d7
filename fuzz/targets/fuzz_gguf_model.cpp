// Language model files: the structural check, ggml's reader and the engine's
// loader with its tokenizer, on the input as a file.
#include <exception>

#include "backend.h"
#include "bpe_gguf.h"
#include "fuzz_input.h"
#include "ggml.h"
#include "language_model.h"

namespace {
void quiet(ggml_log_level, const char*, void*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ot::BackendPair pair = [] {
    ggml_log_set(quiet, nullptr);
    ot::BackendPair p;
    ot::backend_init("fuzz", p);
    return p;
  }();
  fuzz::MemFile f(data, size);
  const std::string path = f.path();
  try {
    ot::TokenizerFile tf;
    ot::bpe_read_gguf(path.c_str(), tf);
  } catch (const std::exception&) {
  }
  ot::PipelineTTS p;
  try {
    ot::pipeline_tts_load(&p, path.c_str(), pair, false, false);
  } catch (const std::exception&) {
  }
  ot::pipeline_tts_free(&p);
  return 0;
}
