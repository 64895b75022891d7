// Matrix products of weights held in row panels: BF16 weights for CPUs with
// AVX512-BF16, and Q8_0 weights for CPUs with AVX512-VNNI. The weights are
// rearranged once at load so that one vector load gives 32 rows' next values
// (a pair in BF16, four int8 in Q8_0), and the product runs as outer products
// (no horizontal sums), near the dot-product units' peak.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ggml.h"

namespace ot {

// Shares a product's units of work among its threads: each thread starts
// on its own equal part, then, done with it, takes units left in the others'
// parts, so that a thread slowed down meanwhile (by the system, another
// process) does not keep the others waiting at the node's end. Threads stay
// on their own part's weights until then. One per product node, kept alive
// as long as its graph.
struct WorkQueue {
    static constexpr int kMaxThreads = 64;
    struct alignas(64) Slot {
        std::atomic<int64_t> taken{0};
    };
    mutable Slot slots[kMaxThreads];
    mutable std::atomic<int> finished{0};

    // Calls fn(u) for units of [0, units) until none is left. Each of the
    // node's nth threads calls it once per run of the node; the last to
    // finish resets the queue for the next run (which the graph's barrier
    // orders after this one). More than kMaxThreads threads: equal parts.
    template <class F>
    void run(int64_t units, int ith, int nth, const F& fn) const {
        if (nth > kMaxThreads) {
            for (int64_t u = units * ith / nth; u < units * (ith + 1) / nth; ++u) fn(u);
            return;
        }
        for (int k = 0; k < nth; ++k) {
            const int part = (ith + k) % nth;
            const int64_t first = units * part / nth, end = units * (part + 1) / nth;
            for (int64_t u = first + slots[part].taken.fetch_add(1, std::memory_order_relaxed); u < end;
                 u = first + slots[part].taken.fetch_add(1, std::memory_order_relaxed))
                fn(u);
        }
        if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == nth) {
            for (int k = 0; k < nth; ++k) slots[k].taken.store(0, std::memory_order_relaxed);
            finished.store(0, std::memory_order_release);
        }
    }
};

// Rows of one panel.
constexpr int64_t kPanelRows = 32;

// The engine's own CPU kernels, from the least demanding: none (every
// product is ggml's), AVX2 with FMA (int8 products by VPMADDUBSW), the same
// with AVX-VNNI's 256-bit dot products, and AVX-512 (VNNI for the Q8_0
// panels, BF16 for the BF16 ones where the CPU has it). Their Q8_0 products
// and fused quantizations give the same bits on every path: the integer sums
// are exact and the scaling follows one order of operations. Only the
// AVX-512 path on a CPU with BF16 dot products (panel_product_supported())
// also runs BF16 panel products, for the attention among them, which the
// other paths compute in F32: a pass there differs from theirs in rounding.
enum class Kernels { ggml, avx2, avx_vnni, avx512 };

// The name OSTREL_KERNELS knows a path by ("avx-vnni" for avx_vnni).
const char* kernels_name(Kernels k);

// Whether this CPU runs the path.
bool kernels_runnable(Kernels k);

// The most demanding path this CPU runs that asks no more than wanted.
Kernels kernels_fallback(Kernels wanted);

// The path a value of OSTREL_KERNELS asks for: "auto" (or empty or null) the
// best, "avx512", "avx2" (with AVX-VNNI where the CPU has it), "ggml"; a
// path the CPU cannot run falls back to the best it can. Sets *note to a
// line for the log when the value is unknown or fell back, else clears it.
Kernels kernels_parse(const char* value, std::string* note);

// Chooses the path from OSTREL_KERNELS, for every product built from now on,
// and logs it (and why, when it is not what was asked). Models do it at load.
Kernels kernels_select();

// Uses k (or its fallback) for every product built from now on: tests and
// benchmarks run each path this way.
void kernels_use(Kernels k);

// The path in use: the last one chosen, else the one OSTREL_KERNELS asks for.
Kernels kernels();

// Whether panel products run: the AVX-512 path, on a CPU with BF16 dot products.
bool panel_product_supported();

// Rearranges a BF16 matrix of M rows of K values (ggml's [K, M]) in place into
// panels: rows [32p, 32p + r) (r = 32, fewer in the last panel) keep their
// bytes' range, laid out as K/2 groups of r rows by 2 values. K must be even.
void panel_pack(ggml_bf16_t* data, int64_t K, int64_t M);

// The inverse of panel_pack (for tests and for reading a packed matrix).
void panel_unpack(ggml_bf16_t* data, int64_t K, int64_t M);

// Offset, in values, of value k of row i in a panel of r rows.
inline int64_t panel_offset(int64_t r, int64_t i, int64_t k) { return (k / 2) * 2 * r + i * 2 + (k & 1); }

// Appends w x to ctx: w a panel-packed BF16 matrix [K, M], x [K, N, ...] in
// F32 (converted to BF16, as ggml's BF16 product converts it) or BF16.
// Returns F32 [M, N, ...], the shape ggml_mul_mat gives. With H > 1 matrices
// (w [K, M, H], each packed, rows contiguous), x is [K, N, H] and each slice
// of x takes its own matrix: F32 [M, N, H]. The product is an
// operation of this library for the CPU backend; it runs only where
// panel_product_supported(). With queue, the threads share the work through
// it (it must outlive the graph), else in equal parts.
ggml_tensor* panel_mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, const WorkQueue* queue = nullptr);

// Q8_0 matrices in panels. Per block of 32 values of a row, ggml's Q8_0
// holds an F16 scale and 32 int8 values; in panels, each block of 32 values
// of a panel's r rows is r x 40 bytes: the values as 8 groups of r rows by 4,
// the rows' scales (F32), and the rows' value sums times -128 (I32: the
// product takes the inputs as unsigned bytes, each value plus 128).
constexpr int64_t kQ8PanelBlockBytes = 40;  // per row and block of 32 values

// Whether Q8_0 panel products run: any path but ggml's.
bool panel_q8_supported();

// Bytes of one row of K values in Q8_0 panels (K a multiple of 32).
inline int64_t panel_q8_row_bytes(int64_t K) { return K / 32 * kQ8PanelBlockBytes; }

// Packs nrows Q8_0 rows of ne0 values (ggml's blocks: F16 scale, 32 int8)
// into panels: panel_q8_row_bytes(ne0) * nrows bytes at out.
void panel_q8_pack(const void* rows, int64_t ne0, int64_t nrows, uint8_t* out);

// Bytes of one row of K values quantized for panel_q8_mul_mat: K bytes (each
// value plus 128), then the K/32 block scales (F32).
inline int64_t panel_q8_quantized_row_bytes(int64_t K) { return K + K / 32 * static_cast<int64_t>(sizeof(float)); }

// Quantizes K values (K a multiple of 32) into panel_q8_quantized_row_bytes(K)
// bytes at q, as panel_q8_mul_mat quantizes its inputs (the same bytes on
// every path). Only where panel_q8_supported().
void panel_q8_quantize_row(const float* x, int64_t K, uint8_t* q);

// Appends w x to ctx: w Q8_0 panels (I8 [panel_q8_row_bytes(K), M]), x F32
// [K, N, ...] or already quantized (I8 [panel_q8_quantized_row_bytes(K), N, ...],
// as panel_q8_quantize_row, panel_q8_quantize_rms_norm or panel_q8_quantize_swiglu make it).
// F32 x is quantized as ggml's Q8_0 product quantizes it (per block of 32:
// scale max|x| / 127 in F16, values rounded to nearest), and each output is
// the sum over blocks of both scales times the block's integer dot product,
// as ggml computes it. Returns F32 [M, N, ...]. Runs on the CPU backend
// where panel_q8_supported(). With queue, the threads share the work as they
// come (the queue must outlive the graph), else in equal parts.
ggml_tensor* panel_q8_mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, const WorkQueue* queue = nullptr);

// Appends the RMS norm of x's rows times the weight row w, quantized for
// panel_q8_mul_mat in the same pass: x F32 [K, N, ...] contiguous, w F32
// [K] contiguous, K a multiple of 32. The norm is computed as ggml's
// rms_norm and mul compute it (sum of squares in double, here over eight
// lanes; then x * scale * w in F32). Returns an I8 tensor of quantized rows,
// one per row of x, which only panel_q8_mul_mat reads.
ggml_tensor* panel_q8_quantize_rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps);

// Appends SwiGLU of x's rows, quantized for panel_q8_mul_mat in the same
// pass: x F32 [2F, N, ...] contiguous, each row the gate's F values then the
// up projection's (ggml_swiglu's layout), F a multiple of 32; each output
// value is silu(gate) * up. Returns an I8 tensor of quantized rows of F
// values, which only panel_q8_mul_mat reads.
ggml_tensor* panel_q8_quantize_swiglu(ggml_context* ctx, ggml_tensor* x);

// panel_q8_quantize_swiglu(panel_q8_mul_mat(w, x)) in one operation, without the
// product's F32 rows: w Q8_0 panels of 2F rows (the gate's F, then the up
// projection's; F a multiple of 32), x quantized rows (I8
// [panel_q8_quantized_row_bytes(K), N, ...]). The same values, bit for bit. With
// queue, the threads share the work through it.
ggml_tensor* panel_q8_swiglu_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x,
                                     const WorkQueue* queue = nullptr);

}  // namespace ot
