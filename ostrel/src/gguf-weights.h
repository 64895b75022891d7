// GGUF model files: mapped read-only, every tensor's byte range checked
// against the file size; weight contexts that upload in one pass; the direct
// loaders of the convolution stages; stage dumps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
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

struct WeightCtx {
    struct PendingCopy {
        ggml_tensor* dst;
        const void* src;
        uint64_t nbytes;  // bytes of src, in src_type
        uint64_t offset;  // byte offset into dst when stored as src_type
        ggml_type src_type;
        bool mapped;  // src lies in a file mapping (released after the copy)
    };
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    // A matrix stored in a layout of the caller's (gf_weight_pack).
    struct Packed {
        ggml_tensor* dst;
        ggml_type src_type;
        int64_t ne0, rows;  // the stored matrix
        void (*pack)(const void* rows, int64_t ne0, int64_t nrows, uint8_t* out);
    };
    std::vector<PendingCopy> pending;
    std::vector<Packed> packed;
    std::vector<std::unique_ptr<float[]>> staging;
    size_t capacity = 0;
    size_t n_tensors = 0;
};

struct DebugDumper {
    char dir[512] = {0};
    bool enabled = false;
    void enable(const char* folder);
};

bool gf_model_open(GGUFModel& m, const char* path);
void gf_model_close(GGUFModel& m);
ggml_type gf_get_type(const GGUFModel& m, const char* name);
// Description of a stored tensor, or nullptr.
ggml_tensor* gf_meta(const GGUFModel& m, const char* name);
// Address of a stored tensor's data in the mapping, or nullptr.
const void* gf_data(const GGUFModel& m, const char* name);

// Metadata keys. Absent keys read as `def`; a key of another type fails with
// a message naming the key, its stored type and the expected one (ggml's own
// getters would abort the process).
uint32_t gf_key_u32(const GGUFModel& m, const char* key, uint32_t def = 0);
float gf_key_f32(const GGUFModel& m, const char* key, float def = 0.0f);
bool gf_has_key(const GGUFModel& m, const char* key);
uint32_t gf_key_u32(const gguf_context* g, const char* key, uint32_t def = 0);
// String array key; false when absent, fails when of another type.
bool gf_key_str_array(const gguf_context* g, const char* key, std::vector<std::string>& out);

// Shape and type agreement of stored tensors. Extents are listed innermost
// first; fewer extents than the stored rank only pass when the rest are 1.
void gf_expect_shape(const GGUFModel& m, const char* name, std::initializer_list<int64_t> ne);
// Types a stage can compute with (to-float conversion available).
void gf_expect_computable(const GGUFModel& m, const char* name);
// Vector-like data read as floats: F32 or BF16 (and F16 where noted).
void gf_expect_float_type(const GGUFModel& m, const char* name, bool allow_f16);

void gf_weight_ctx_init(WeightCtx& w, size_t capacity);
void gf_weight_ctx_free(WeightCtx& w);
ggml_tensor* gf_load_tensor(WeightCtx& w, const GGUFModel& m, const char* name);
ggml_tensor* gf_load_tensor_f32(WeightCtx& w, const GGUFModel& m, const char* name);
ggml_tensor* gf_load_pair_fused(WeightCtx& w, const GGUFModel& m, const char* a, const char* b);
ggml_tensor* gf_load_triple_fused(WeightCtx& w, const GGUFModel& m, const char* q, const char* k, const char* v);
// Converts a matrix loaded by the loaders above to `type` when it is uploaded
// (whole rows: dequantized to floats, then stored as `type`). Must be called
// before gf_weight_ctx_upload; fails when the tensor's rows do not fit `type`.
void gf_weight_retype(WeightCtx& w, ggml_tensor* t, ggml_type type);
// Stores a matrix loaded by the loaders above (ne0 x rows of one stored
// type) in a layout of the caller's: t becomes an I8 tensor [row_bytes,
// rows], and at upload `pack` receives all its stored rows at once and writes
// row_bytes * rows bytes. Must be called before gf_weight_ctx_upload.
void gf_weight_pack(WeightCtx& w, ggml_tensor* t, int64_t row_bytes,
                    void (*pack)(const void* rows, int64_t ne0, int64_t nrows, uint8_t* out));
// A computed F32 vector owned by the weight context until the upload.
ggml_tensor* gf_add_f32_vector(WeightCtx& w, const char* name, std::unique_ptr<float[]> data, int64_t n);
bool gf_weight_ctx_upload(WeightCtx& w, ggml_backend_t backend);

void gf_load_conv_f16(ggml_tensor* dst, const GGUFModel& m, const char* name);
void dac_load_bias_f32(ggml_tensor* dst, const GGUFModel& m, const char* name);
void dac_load_alpha(ggml_tensor* dst, const GGUFModel& m, const char* name, bool reciprocal);
void dac_load_passthrough(ggml_tensor* dst, const GGUFModel& m, const char* name);
void dac_load_conv_t1(ggml_tensor* dst, const GGUFModel& m, const char* name);

// Widens n stored values of an F32/F16/BF16/quantised tensor into floats.
bool gf_widen(ggml_type type, const void* src, float* dst, int64_t n);

void debug_dump(const DebugDumper& d, const char* name, const float* data, const int32_t* dims, int n_dims);

}  // namespace ot
