// Codec files: the structural check, ggml's reader and the codec loader. A
// codec's weights are hundreds of megabytes, so the seed is a codec's header
// and tensor table alone; a table that declares up to 16 MiB of data gets a
// zero-filled data section so that the loader's own checks run.
#include <exception>

#include "backend.h"
#include "codec.h"
#include "fuzz_input.h"
#include "ggml.h"
#include "gguf_check.h"
#include "gguf.h"

namespace {
void quiet(ggml_log_level, const char*, void*) {}

// Bytes the tensor table asks for past the header, or 0 when unreadable.
size_t declaredSize(const uint8_t* data, size_t size) {
  std::string why;
  if (!ot::gguf_check_bytes(data, size, why)) return 0;
  fuzz::MemFile f(data, size);
  gguf_init_params p{};
  p.no_alloc = true;
  gguf_context* g = gguf_init_from_file(f.path().c_str(), p);
  if (!g) return 0;
  size_t end = gguf_get_data_offset(g);
  for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
    size_t e = gguf_get_data_offset(g) + gguf_get_tensor_offset(g, i) + gguf_get_tensor_size(g, i);
    if (e > end) end = e;
  }
  gguf_free(g);
  return end;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ot::BackendPair pair = [] {
    ggml_log_set(quiet, nullptr);
    ot::BackendPair p;
    ot::backend_init("fuzz", p);
    return p;
  }();
  const size_t want = declaredSize(data, size);
  fuzz::MemFile f(data, size, want <= (16u << 20) ? want : 0);
  ot::PipelineCodec c;
  try {
    ot::pipeline_codec_load(&c, f.path().c_str(), pair);
  } catch (const std::exception&) {
  }
  ot::pipeline_codec_free(&c);
  return 0;
}
