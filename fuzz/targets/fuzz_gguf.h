// Helpers shared by the GGUF fuzz targets: the backend they load into, and the
// data section a tensor table declares, so that a seed can hold a model's
// header and tensor table alone and still reach the loader's own checks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "backend.h"
#include "fuzz_input.h"
#include "ggml.h"
#include "gguf.h"
#include "gguf_check.h"

namespace fuzz {

// The CPU backend, made once for the run, with ggml's log silenced.
inline ot::BackendPair& quietBackend() {
  static ot::BackendPair pair = [] {
    ggml_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    ot::BackendPair p;
    ot::backend_init("fuzz", p);
    return p;
  }();
  return pair;
}

// Bytes the header and tensor table of `f` (holding `data`) ask for: the end
// of the last tensor's data, or 0 when the structural check or ggml's reader
// refuses them.
inline size_t declaredSize(const MemFile& f, const uint8_t* data, size_t size) {
  std::string why;
  if (!ot::gguf_check_bytes(data, size, why)) return 0;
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

// Fills the data section of `f` (holding `data`) with zeros up to what its
// table declares, when that is at most `maxPad` bytes.
inline void padToDeclared(MemFile& f, const uint8_t* data, size_t size, size_t maxPad) {
  const size_t want = declaredSize(f, data, size);
  if (want <= maxPad) f.padTo(want);
}

}  // namespace fuzz
