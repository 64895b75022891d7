// GGUF model files: mapped read-only with every tensor's byte range checked
// against the file size, then read through typed lookups of tensors and
// metadata keys that fail with a message instead of aborting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace ot {

struct GGUFModel {
    gguf_context* gguf = nullptr;
    ggml_context* meta = nullptr;
    const uint8_t* base = nullptr;  // start of the mapping
    size_t size = 0;                // file size
    size_t data_offset = 0;
    int fd = -1;
    std::string path;
};

// Maps and parses the file (after gguf_check_bytes); false, with the reason
// on stderr and `m` closed, when it cannot be read or a tensor lies past its end.
bool gguf_model_open(GGUFModel& m, const char* path);
// Releases everything `m` holds; a closed model is left as it is.
void gguf_model_close(GGUFModel& m);
// Stored type of a tensor; fails when it is absent.
ggml_type gguf_model_type(const GGUFModel& m, const char* name);
// Description of a stored tensor, or nullptr.
ggml_tensor* gguf_model_meta(const GGUFModel& m, const char* name);
// Address of a stored tensor's data in the mapping, or nullptr.
const void* gguf_model_data(const GGUFModel& m, const char* name);

// Metadata keys. Absent keys read as `def`; a key of another type fails with
// a message naming the key, its stored type and the expected one (ggml's own
// getters would abort the process).
uint32_t gguf_model_key_u32(const GGUFModel& m, const char* key, uint32_t def = 0);
float gguf_model_key_f32(const GGUFModel& m, const char* key, float def = 0.0f);
bool gguf_model_has_key(const GGUFModel& m, const char* key);
uint32_t gguf_model_key_u32(const gguf_context* g, const char* key, uint32_t def = 0);
// String array key; false when absent, fails when of another type.
bool gguf_model_key_str_array(const gguf_context* g, const char* key, std::vector<std::string>& out);

// Shape and type agreement of stored tensors. Extents are listed innermost
// first; fewer extents than the stored rank only pass when the rest are 1.
void gguf_model_expect_shape(const GGUFModel& m, const char* name, std::initializer_list<int64_t> ne);
// Types a stage can compute with (to-float conversion available).
void gguf_model_expect_computable(const GGUFModel& m, const char* name);
// Vector-like data read as floats: F32 or BF16 (and F16 where noted).
void gguf_model_expect_float_type(const GGUFModel& m, const char* name, bool allow_f16);

// A tensor's extents as "[a, b, ...]", up to its last extent other than 1
// (for messages).
std::string gguf_model_shape_text(const ggml_tensor* t);

}  // namespace ot
