// Weight contexts and the direct loaders (see weights.h).
#include "weights.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "error.h"
#include "ggml-cpu.h"

namespace ot {
namespace {

// Throws with name formatted into fmt when the tensor has no meta entry.
ggml_tensor* require_meta(const GGUFModel& m, const char* name, const char* fmt) {
    ggml_tensor* t = gguf_model_meta(m, name);
    if (!t) ot_throw(fmt, name);
    return t;
}

const void* require_data(const GGUFModel& m, const char* name, const char* fmt) {
    const void* p = gguf_model_data(m, name);
    if (!p) ot_throw(fmt, name);
    return p;
}

// The context was sized for exactly capacity tensor headers in weights_init. This count check
// throws before ggml_new_tensor could run out of room. Fused tensors pass a null name and stay
// unnamed.
ggml_tensor* new_weight(WeightCtx& w, ggml_type type, int n_dims, const int64_t* ne, const char* name) {
    if (w.n_tensors >= w.capacity)
        ot_throw("[GGUF] weight context full (%zu tensors) at '%s'", w.capacity, name ? name : "");
    ggml_tensor* t = ggml_new_tensor(w.ctx, type, n_dims, ne);
    ++w.n_tensors;
    if (name) ggml_set_name(t, name);
    return t;
}

// Refuses to write past dst; every copy lands at offset 0.
void set_tensor(ggml_tensor* dst, const void* src, size_t nbytes) {
    if (nbytes > ggml_nbytes(dst)) ot_throw("[GGUF] internal: copy of %zu bytes exceeds '%s'", nbytes, dst->name);
    ggml_backend_tensor_set(dst, src, 0, nbytes);
}

// Compares only element counts, so a stored [1, C, 1] alpha can fill a [C] destination.
void require_same_count(const ggml_tensor* dst, const ggml_tensor* src, const char* name) {
    if (ggml_nelements(dst) != ggml_nelements(src)) {
        ot_throw("[GGUF] tensor '%s' has %lld elements %s, expected %lld", name, (long long)ggml_nelements(src),
                 gguf_model_shape_text(src).c_str(), (long long)ggml_nelements(dst));
    }
}

// Vector data (biases, norms, alphas) as floats.
std::vector<float> read_vector(const GGUFModel& m, const ggml_tensor* t, const char* name, const void* data) {
    const int64_t n = ggml_nelements(t);
    std::vector<float> out(static_cast<size_t>(n));
    // Only float storage is accepted here, even though weights_widen could also expand block
    // types.
    switch (t->type) {
        case GGML_TYPE_F32:
        case GGML_TYPE_F16:
        case GGML_TYPE_BF16: weights_widen(t->type, data, out.data(), n); break;
        default:
            ot_throw("[GGUF] tensor '%s' is stored as %s; vectors must be F32, F16 or BF16", name,
                     ggml_type_name(t->type));
    }
    (void)m;
    return out;
}

}  // namespace

// ---- conversions ----

bool weights_widen(ggml_type type, const void* src, float* dst, int64_t n) {
    // Answers false only on the default path: when the type has no to_float, or when n is not a
    // whole number of blocks. Example: with a block size of 32, n = 64 converts but n = 40 answers
    // false.
    switch (type) {
        case GGML_TYPE_F32: std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(float)); return true;
        case GGML_TYPE_F16: ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(src), dst, n); return true;
        case GGML_TYPE_BF16: {
            const auto* s = static_cast<const ggml_bf16_t*>(src);
            for (int64_t i = 0; i < n; ++i) dst[i] = ggml_bf16_to_fp32(s[i]);
            return true;
        }
        default: {
            const auto* tr = ggml_get_type_traits(type);
            if (!tr || !tr->to_float || tr->blck_size <= 0 || n % tr->blck_size != 0) return false;
            tr->to_float(src, dst, n);
            return true;
        }
    }
}

// ---- deferred loading ----

void weights_init(WeightCtx& w, size_t capacity) {
    // Frees any earlier context and buffer first, so re-initialising does not leak. no_alloc makes
    // the context hold only tensor headers; the data is allocated in weights_upload. The extra
    // 1024 bytes add slack beyond the per-tensor overhead.
    weights_free(w);
    ggml_init_params p{};
    p.mem_size = ggml_tensor_overhead() * capacity + 1024;
    p.mem_buffer = nullptr;
    p.no_alloc = true;
    w.ctx = ggml_init(p);
    if (!w.ctx) ot_throw("[GGUF] cannot create weight context");
    w.capacity = capacity;
    w.n_tensors = 0;
    w.pending.reserve(capacity);
}

// weights_init calls this first, so buffer and ctx must each be null or owned here. Clearing
// staging frees the heap buffers that queued copies point into.
void weights_free(WeightCtx& w) {
    if (w.buffer) ggml_backend_buffer_free(w.buffer);
    if (w.ctx) ggml_free(w.ctx);
    w.buffer = nullptr;
    w.ctx = nullptr;
    w.pending.clear();
    w.packed.clear();
    w.staging.clear();
    w.capacity = 0;
    w.n_tensors = 0;
}

// Creates the header in the stored type and queues a copy straight from the file data. It is
// marked as mapped so weights_upload can release those pages once copied. Nothing is copied before
// weights_upload.
ggml_tensor* weights_load_tensor(WeightCtx& w, const GGUFModel& m, const char* name) {
    if (!m.gguf || gguf_find_tensor(m.gguf, name) < 0) ot_throw("[GGUF] tensor '%s' not found", name);
    const ggml_tensor* meta = require_meta(m, name, "[GGUF] tensor '%s' not in meta context");
    ggml_tensor* t = new_weight(w, meta->type, ggml_n_dims(meta), meta->ne, name);
    w.pending.push_back({t, gguf_model_data(m, name), ggml_nbytes(meta), 0, meta->type, true});
    return t;
}

// F32 storage loads directly. F16 and BF16 are widened now into a heap buffer. Any other type is
// loaded unconverted with a warning, so the returned tensor is then not F32.
ggml_tensor* weights_load_tensor_f32(WeightCtx& w, const GGUFModel& m, const char* name) {
    if (!m.gguf || gguf_find_tensor(m.gguf, name) < 0) ot_throw("[GGUF] tensor '%s' not found (f32 load)", name);
    const ggml_tensor* meta = require_meta(m, name, "[GGUF] tensor '%s' not in meta context");
    if (meta->type == GGML_TYPE_F32) return weights_load_tensor(w, m, name);
    if (meta->type == GGML_TYPE_F16 || meta->type == GGML_TYPE_BF16) {
        const int64_t n = ggml_nelements(meta);
        ggml_tensor* t = new_weight(w, GGML_TYPE_F32, ggml_n_dims(meta), meta->ne, name);
        // The zero-initialised buffer must outlive the queued copy that points into it, so staging
        // owns it until weights_upload finishes. The copy is not marked as mapped because heap
        // memory is not released with madvise.
        std::unique_ptr<float[]> buf(new float[static_cast<size_t>(n)]());
        weights_widen(meta->type, gguf_model_data(m, name), buf.get(), n);
        w.pending.push_back({t, buf.get(), static_cast<uint64_t>(n) * 4, 0, GGML_TYPE_F32, false});
        w.staging.push_back(std::move(buf));
        return t;
    }
    std::fprintf(stderr, "[GGUF] WARNING: weights_load_tensor_f32 unsupported type %d for '%s', loading as-is\n",
                 static_cast<int>(meta->type), name);
    return weights_load_tensor(w, m, name);
}

// True when dimensions 2 and 3 are both 1.
static bool is_matrix(const ggml_tensor* t) { return t->ne[2] == 1 && t->ne[3] == 1; }

// Stacks b's rows after a's into one [ne0, rows_a + rows_b] tensor. It answers nullptr without
// creating anything when a tensor is missing, or when widths, types or matrix shape differ.
// Example: a [1024, 512] and b [1024, 256] give [1024, 768], with b's copy at offset 512 rows.
ggml_tensor* weights_load_pair_fused(WeightCtx& w, const GGUFModel& m, const char* a, const char* b) {
    const ggml_tensor* ta = gguf_model_meta(m, a);
    const ggml_tensor* tb = gguf_model_meta(m, b);
    if (!ta || !tb) return nullptr;
    if (ta->ne[0] != tb->ne[0] || ta->type != tb->type || !is_matrix(ta) || !is_matrix(tb)) return nullptr;
    const int64_t ne[2] = {ta->ne[0], ta->ne[1] + tb->ne[1]};
    ggml_tensor* t = new_weight(w, ta->type, 2, ne, nullptr);
    const size_t r = ggml_row_size(ta->type, ta->ne[0]);
    w.pending.push_back({t, gguf_model_data(m, a), ta->ne[1] * r, 0, ta->type, true});
    w.pending.push_back({t, gguf_model_data(m, b), tb->ne[1] * r, ta->ne[1] * r, ta->type, true});
    return t;
}

// Unlike the pair loader, this one throws on a missing tensor or unequal widths. It answers
// nullptr only for differing types or a non-matrix. Rows are stacked in the order q, k, v.
ggml_tensor* weights_load_triple_fused(WeightCtx& w, const GGUFModel& m, const char* q, const char* k, const char* v) {
    const ggml_tensor* tq = gguf_model_meta(m, q);
    const ggml_tensor* tk = gguf_model_meta(m, k);
    const ggml_tensor* tv = gguf_model_meta(m, v);
    if (!tq || !tk || !tv) ot_throw("[GGUF] QKV tensor not found: %s / %s / %s", q, k, v);
    if (tq->ne[0] != tk->ne[0] || tq->ne[0] != tv->ne[0]) {
        ot_throw("[GGUF] QKV tensors differ in width: %s %lld / %s %lld / %s %lld", q, (long long)tq->ne[0], k,
                 (long long)tk->ne[0], v, (long long)tv->ne[0]);
    }
    if (tq->type != tk->type || tq->type != tv->type) return nullptr;
    if (!is_matrix(tq) || !is_matrix(tk) || !is_matrix(tv)) return nullptr;
    const int64_t ne[2] = {tq->ne[0], tq->ne[1] + tk->ne[1] + tv->ne[1]};
    ggml_tensor* t = new_weight(w, tq->type, 2, ne, nullptr);
    const size_t r = ggml_row_size(tq->type, tq->ne[0]);
    w.pending.push_back({t, gguf_model_data(m, q), tq->ne[1] * r, 0, tq->type, true});
    w.pending.push_back({t, gguf_model_data(m, k), tk->ne[1] * r, tq->ne[1] * r, tq->type, true});
    // v's rows start after all of q's and k's rows.
    w.pending.push_back({t, gguf_model_data(m, v), tv->ne[1] * r, (tq->ne[1] + tk->ne[1]) * r, tq->type, true});
    return t;
}

// Takes ownership of data. staging keeps it alive until weights_upload copies it.
ggml_tensor* weights_add_f32_vector(WeightCtx& w, const char* name, std::unique_ptr<float[]> data, int64_t n) {
    const int64_t ne[1] = {n};
    ggml_tensor* t = new_weight(w, GGML_TYPE_F32, 1, ne, name);
    w.pending.push_back({t, data.get(), static_cast<uint64_t>(n) * 4, 0, GGML_TYPE_F32, false});
    w.staging.push_back(std::move(data));
    return t;
}

// Changes the declared type of a tensor not yet uploaded and recomputes its strides, so
// weights_upload converts each queued copy through upload_converted. It must run before
// weights_upload allocates the buffer, because allocation uses the new size. Example: a 34-byte
// block of 32 elements with ne0 = 4096 gives nb[1] = 34 × 128 = 4352.
void weights_retype(WeightCtx& w, ggml_tensor* t, ggml_type type) {
    if (t->type == type) return;
    if (ggml_n_dims(t) > 2 || t->ne[0] % ggml_blck_size(type) != 0 || !ggml_get_type_traits(t->type)->to_float ||
        !ggml_get_type_traits(type)->from_float_ref)
        ot_throw("[GGUF] internal: '%s' cannot be held as %s", t->name, ggml_type_name(type));
    t->type = type;
    t->nb[0] = ggml_type_size(type);
    t->nb[1] = t->nb[0] * (t->ne[0] / ggml_blck_size(type));
    for (int i = 2; i < GGML_MAX_DIMS; ++i) t->nb[i] = t->nb[i - 1] * t->ne[i - 1];
    (void)w;
}

// Records the original type and shape, then relabels the tensor as rows of row_bytes I8 bytes; the
// allocation becomes row_bytes × ne[1] bytes. A queued copy of another type means the tensor was
// retyped, which packing refuses. Copies queued later are checked in weights_upload.
void weights_pack(WeightCtx& w, ggml_tensor* t, int64_t row_bytes,
                  void (*pack)(const void* rows, int64_t ne0, int64_t nrows, uint8_t* out)) {
    if (ggml_n_dims(t) > 2 || row_bytes <= 0)
        ot_throw("[GGUF] internal: '%s' cannot be packed in rows of %lld bytes", t->name,
                 static_cast<long long>(row_bytes));
    for (const WeightCtx::PendingCopy& c : w.pending)
        if (c.dst == t && c.src_type != t->type) ot_throw("[GGUF] internal: '%s' is already converted", t->name);
    w.packed.push_back({t, t->type, t->ne[0], t->ne[1], pack});
    // weights_upload recognises a packed tensor by type I8 together with a matching entry in
    // packed.
    t->type = GGML_TYPE_I8;
    t->ne[0] = row_bytes;
    t->nb[0] = 1;
    t->nb[1] = static_cast<size_t>(row_bytes);
    for (int i = 2; i < GGML_MAX_DIMS; ++i) t->nb[i] = t->nb[i - 1] * t->ne[i - 1];
}

namespace {

// Hands the pages of a copied range of the file mapping back to the kernel:
// the weights now live in the backend buffer, and keeping both copies
// resident would double the peak memory of loading.
void release_mapped(const void* src, uint64_t nbytes) {
    // Rounds the start up and the end down to page boundaries, so pages shared with neighbouring
    // data stay mapped. Example: with 4096-byte pages, src 0x1100 and 0x3000 bytes give a = 0x2000
    // and e = 0x4000, releasing one page.
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t a = (reinterpret_cast<uintptr_t>(src) + page - 1) & ~(page - 1);
    const uintptr_t e = (reinterpret_cast<uintptr_t>(src) + nbytes) & ~(page - 1);
    if (e > a) ::madvise(reinterpret_cast<void*>(a), e - a, MADV_DONTNEED);
}

// Copies stored rows of src_type into dst (of another type) through floats,
// a block of rows at a time.
void upload_converted(const WeightCtx::PendingCopy& c) {
    const int64_t ne0 = c.dst->ne[0];
    const size_t src_row = ggml_row_size(c.src_type, ne0), dst_row = ggml_row_size(c.dst->type, ne0);
    // offset counts source-row bytes. The first row index converts it to the destination offset
    // first × dst_row, which keeps fused k and v rows in place after retyping.
    const int64_t rows = static_cast<int64_t>(c.nbytes / src_row), first = static_cast<int64_t>(c.offset / src_row);
    const auto to_float = ggml_get_type_traits(c.src_type)->to_float;
    const auto from_float = ggml_get_type_traits(c.dst->type)->from_float_ref;
    // Converting 64 rows at a time bounds the scratch memory to 64 × ne0 floats plus 64
    // destination rows.
    constexpr int64_t kBlock = 64;
    std::vector<float> f(static_cast<size_t>(kBlock * ne0));
    std::vector<uint8_t> out(static_cast<size_t>(kBlock) * dst_row);
    for (int64_t r = 0; r < rows; r += kBlock) {
        const int64_t n = std::min(kBlock, rows - r);
        to_float(static_cast<const uint8_t*>(c.src) + static_cast<size_t>(r) * src_row, f.data(), n * ne0);
        from_float(f.data(), out.data(), n * ne0);
        ggml_backend_tensor_set(c.dst, out.data(), static_cast<size_t>(first + r) * dst_row,
                                static_cast<size_t>(n) * dst_row);
    }
}

}  // namespace

// Allocates every header in one backend buffer. Failure answers false instead of throwing, and
// leaves the queued copies in place.
bool weights_upload(WeightCtx& w, ggml_backend_t backend) {
    w.buffer = ggml_backend_alloc_ctx_tensors(w.ctx, backend);
    if (!w.buffer) {
        std::fprintf(stderr, "[WeightCtx] FATAL: failed to allocate backend buffer\n");
        return false;
    }
    ggml_backend_buffer_set_usage(w.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    uint64_t total = 0;
    // Packed matrices: their stored rows gathered from every copy that
    // fills them, then packed whole.
    for (const WeightCtx::Packed& pk : w.packed) {
        // Gathers the rows in their stored type, each copy placed at its offset. A copy of another
        // type, or one reaching past the rows, throws.
        const size_t row = ggml_row_size(pk.src_type, pk.ne0);
        std::vector<uint8_t> rows(row * static_cast<size_t>(pk.rows));
        for (const auto& c : w.pending) {
            if (c.dst != pk.dst) continue;
            if (c.src_type != pk.src_type || c.offset + c.nbytes > rows.size())
                ot_throw("[GGUF] internal: '%s' is filled by rows it cannot pack", pk.dst->name);
            std::memcpy(rows.data() + c.offset, c.src, c.nbytes);
            if (c.mapped) release_mapped(c.src, c.nbytes);
        }
        std::vector<uint8_t> out(ggml_nbytes(pk.dst));
        // The pack function fills the whole relabelled tensor, sized row_bytes × rows.
        pk.pack(rows.data(), pk.ne0, pk.rows, out.data());
        ggml_backend_tensor_set(pk.dst, out.data(), 0, out.size());
        total += out.size();
    }
    for (const auto& c : w.pending) {
        // Copies into packed tensors were already written above.
        if (c.dst->type == GGML_TYPE_I8 &&
            std::any_of(w.packed.begin(), w.packed.end(), [&](const WeightCtx::Packed& pk) { return pk.dst == c.dst; }))
            continue;
        if (c.src_type == c.dst->type) {
            ggml_backend_tensor_set(c.dst, c.src, c.offset, c.nbytes);
            total += c.nbytes;
        } else {
            upload_converted(c);
            // Counts destination bytes: the number of source rows times the destination row size.
            total += c.nbytes / ggml_row_size(c.src_type, c.dst->ne[0]) * ggml_row_size(c.dst->type, c.dst->ne[0]);
        }
        if (c.mapped) release_mapped(c.src, c.nbytes);
    }
    // The count is the number of copies, so a fused tensor counts two or three times.
    std::fprintf(stderr, "[WeightCtx] Loaded %zu tensors, %.1f MB into backend\n", w.pending.size(),
                 static_cast<double>(static_cast<float>(total) * (1.0f / 1048576.0f)));
    // Clearing staging frees the widened and added buffers, which the cleared copies no longer
    // need.
    w.pending.clear();
    w.packed.clear();
    w.staging.clear();
    return true;
}

// ---- direct loading ----

void weights_load_conv_f16(ggml_tensor* dst, const GGUFModel& m, const char* name) {
    // Shapes must match exactly. F16 storage is copied as it is; any other type that weights_widen
    // can expand is widened and then narrowed to F16.
    const ggml_tensor* t = require_meta(m, name, "[GGUF] tensor '%s' not in meta context (conv f16 load)");
    const void* data = require_data(m, name, "[GGUF] tensor '%s' not in meta context (conv f16 load)");
    if (dst->type != GGML_TYPE_F16) ot_throw("[GGUF] internal: conv destination for '%s' is not F16", name);
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        if (t->ne[i] != dst->ne[i]) {
            ot_throw("[GGUF] tensor '%s' has shape %s, expected %s", name, gguf_model_shape_text(t).c_str(),
                     gguf_model_shape_text(dst).c_str());
        }
    }
    const int64_t n = ggml_nelements(t);
    if (t->type == GGML_TYPE_F16) {
        set_tensor(dst, data, ggml_nbytes(dst));
        return;
    }
    std::vector<float> f(static_cast<size_t>(n));
    if (!weights_widen(t->type, data, f.data(), n)) {
        ot_throw("[GGUF] unsupported conv weight type %s for '%s'", ggml_type_name(t->type), name);
    }
    std::vector<ggml_fp16_t> h(static_cast<size_t>(n));
    ggml_fp32_to_fp16_row(f.data(), h.data(), n);
    set_tensor(dst, h.data(), static_cast<size_t>(n) * 2);
}

// The source must be one-dimensional, with as many elements as dst, and is read as floats.
void weights_load_bias_f32(ggml_tensor* dst, const GGUFModel& m, const char* name) {
    const ggml_tensor* t = require_meta(m, name, "[DAC] tensor '%s' not found (bias f32)");
    const void* data = require_data(m, name, "[DAC] tensor '%s' not found (bias f32)");
    if (dst->type != GGML_TYPE_F32) ot_throw("[GGUF] internal: bias destination for '%s' is not F32", name);
    if (ggml_nelements(t) != t->ne[0]) {
        ot_throw("[GGUF] tensor '%s' has shape %s, expected a vector", name, gguf_model_shape_text(t).c_str());
    }
    require_same_count(dst, t, name);
    const std::vector<float> v = read_vector(m, t, name, data);
    set_tensor(dst, v.data(), v.size() * 4);
}

// The source must be [1, C, 1]. With reciprocal, each value becomes 1 / (a + 1e-9), so 0.5 becomes
// about 2.0 and 0 becomes about 1e9 rather than infinity.
void weights_load_alpha(ggml_tensor* dst, const GGUFModel& m, const char* name, bool reciprocal) {
    const ggml_tensor* t = require_meta(m, name, "[DAC] tensor '%s' not found (alpha)");
    const void* data = require_data(m, name, "[DAC] tensor '%s' not found (alpha)");
    if (dst->type != GGML_TYPE_F32) ot_throw("[GGUF] internal: alpha destination for '%s' is not F32", name);
    if (t->ne[0] != 1 || ggml_nelements(t) != t->ne[1]) {
        ot_throw("[GGUF] tensor '%s' has shape %s, expected [1, C, 1]", name, gguf_model_shape_text(t).c_str());
    }
    require_same_count(dst, t, name);
    std::vector<float> v = read_vector(m, t, name, data);
    if (reciprocal) {
        const float eps = 1e-9f;
        for (float& a : v) a = 1.0f / (a + eps);
    }
    set_tensor(dst, v.data(), v.size() * 4);
}

// Type and all four dimensions must match exactly, and the raw bytes are copied unchanged.
void weights_load_passthrough(ggml_tensor* dst, const GGUFModel& m, const char* name) {
    const ggml_tensor* t = gguf_model_meta(m, name);
    const void* data = gguf_model_data(m, name);
    if (!t || !data) ot_throw("[DAC] tensor '%s' not found (passthrough)", name);
    if (t->type != dst->type) {
        ot_throw("[GGUF] tensor '%s' is stored as %s, expected %s", name, ggml_type_name(t->type),
                 ggml_type_name(dst->type));
    }
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        if (t->ne[i] != dst->ne[i]) {
            ot_throw("[GGUF] tensor '%s' has shape %s, expected %s", name, gguf_model_shape_text(t).c_str(),
                     gguf_model_shape_text(dst).c_str());
        }
    }
    set_tensor(dst, data, ggml_nbytes(dst));
}

// Rearranges a [K, OC, IC] source into an F16 [IC, K × OC] destination so that the input channel
// varies fastest. Example: with K = 2, OC = 3 and IC = 4, source element ic 1, oc 2, k 1 sits at
// (1 × 3 + 2) × 2 + 1 = 11 and moves to (2 × 2 + 1) × 4 + 1 = 21.
void weights_load_conv_t1(ggml_tensor* dst, const GGUFModel& m, const char* name) {
    const ggml_tensor* t = require_meta(m, name, "[DAC] tensor '%s' not found (conv_t1 weight)");
    const void* data = require_data(m, name, "[DAC] tensor '%s' not found (conv_t1 weight)");
    const int64_t K = t->ne[0], OC = t->ne[1], IC = t->ne[2];
    if (dst->type != GGML_TYPE_F16 || t->ne[3] != 1 || dst->ne[0] != IC || dst->ne[1] != K * OC || dst->ne[2] != 1 ||
        dst->ne[3] != 1) {
        // The message reports only the destination's first two dimensions, the ones that carry
        // data.
        ot_throw("[GGUF] tensor '%s' has shape %s, which does not fit [%lld, %lld]", name,
                 gguf_model_shape_text(t).c_str(), (long long)dst->ne[0], (long long)dst->ne[1]);
    }
    const int64_t n = IC * OC * K;
    std::vector<float> f(static_cast<size_t>(n));
    if (!weights_widen(t->type, data, f.data(), n)) {
        ot_throw("[DAC] unsupported conv_t1 weight type %s for '%s'", ggml_type_name(t->type), name);
    }
    std::vector<ggml_fp16_t> h(static_cast<size_t>(n));
    for (int64_t ic = 0; ic < IC; ++ic)
        for (int64_t oc = 0; oc < OC; ++oc)
            for (int64_t k = 0; k < K; ++k) h[(oc * K + k) * IC + ic] = ggml_fp32_to_fp16(f[(ic * OC + oc) * K + k]);
    set_tensor(dst, h.data(), static_cast<size_t>(n) * 2);
}

}  // namespace ot
