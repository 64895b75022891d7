// Weight contexts: a stage's stored tensors collected from a GGUF model file,
// converted or packed as the stage asks, and uploaded to a backend buffer in
// one pass; and the direct loaders that fill already allocated tensors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf_model.h"

namespace ot {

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
    // A matrix stored in a layout of the caller's (weights_pack).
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

// Releases what `w` holds, then makes room for `capacity` tensors (no data
// yet); fails when the context cannot be made.
void weights_init(WeightCtx& w, size_t capacity);
// Releases the context, its backend buffer and every pending copy.
void weights_free(WeightCtx& w);
// The loaders add one tensor to `w` and note the copy that weights_upload
// makes; each fails when the context is full.
// A stored tensor as stored (type and extents); fails when it is absent.
ggml_tensor* weights_load_tensor(WeightCtx& w, const GGUFModel& m, const char* name);
// The same, with F16 and BF16 data widened to F32 now (other types stay as
// stored, with a warning on stderr).
ggml_tensor* weights_load_tensor_f32(WeightCtx& w, const GGUFModel& m, const char* name);
// Two matrices of one width and type as one: a's rows, then b's. nullptr
// when either is absent or they do not fit together (the caller loads them apart).
ggml_tensor* weights_load_pair_fused(WeightCtx& w, const GGUFModel& m, const char* a, const char* b);
// The same for three matrices (q's rows, k's, v's); fails when one is absent
// or the widths differ, nullptr when the types differ or one is not a matrix.
ggml_tensor* weights_load_triple_fused(WeightCtx& w, const GGUFModel& m, const char* q, const char* k, const char* v);
// Converts a matrix loaded by the loaders above to `type` when it is uploaded
// (whole rows: dequantized to floats, then stored as `type`). Must be called
// before weights_upload; fails when the tensor's rows do not fit `type`.
void weights_retype(WeightCtx& w, ggml_tensor* t, ggml_type type);
// Stores a matrix loaded by the loaders above (ne0 x rows of one stored
// type) in a layout of the caller's: t becomes an I8 tensor [row_bytes,
// rows], and at upload `pack` receives all its stored rows at once and writes
// row_bytes * rows bytes. Must be called before weights_upload.
void weights_pack(WeightCtx& w, ggml_tensor* t, int64_t row_bytes,
                  void (*pack)(const void* rows, int64_t ne0, int64_t nrows, uint8_t* out));
// A computed F32 vector owned by the weight context until the upload.
ggml_tensor* weights_add_f32_vector(WeightCtx& w, const char* name, std::unique_ptr<float[]> data, int64_t n);
// Allocates every tensor of `w` in one buffer of `backend` and makes the
// noted copies (converting and packing where asked), handing copied pages of
// the file mapping back to the kernel. False when the buffer cannot be allocated.
bool weights_upload(WeightCtx& w, ggml_backend_t backend);

// Direct loaders: the stored tensor `name` into an allocated tensor `dst`
// at once. Each fails when the tensor is absent or does not fit `dst`.
// Convolution weights of dst's extents, converted to dst's F16.
void weights_load_conv_f16(ggml_tensor* dst, const GGUFModel& m, const char* name);
// A vector (F32, F16 or BF16) into F32 dst of as many values.
void weights_load_bias_f32(ggml_tensor* dst, const GGUFModel& m, const char* name);
// Snake alphas [1, C, 1] into F32 dst; with reciprocal, 1 / (alpha + 1e-9).
void weights_load_alpha(ggml_tensor* dst, const GGUFModel& m, const char* name, bool reciprocal);
// The stored bytes, when type and extents equal dst's.
void weights_load_passthrough(ggml_tensor* dst, const GGUFModel& m, const char* name);
// Transposed-convolution weights [K, OC, IC] into F16 dst [IC, K*OC], row
// oc*K + k holding tap k of output channel oc.
void weights_load_conv_t1(ggml_tensor* dst, const GGUFModel& m, const char* name);

// Widens n stored values of an F32/F16/BF16/quantised tensor into floats.
bool weights_widen(ggml_type type, const void* src, float* dst, int64_t n);

}  // namespace ot
