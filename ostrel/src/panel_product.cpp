// Matrix products of panel-packed BF16 and Q8_0 weights, and the
// quantizations that feed the Q8_0 ones (see panel_product.h).
//
// BF16: each step of the inner loop loads one pair of values for 32 rows
// (two vectors of 16 rows), broadcasts a pair of one column's values and
// accumulates 32 rows x 8 columns with VDPBF16PS: every lane ends with a
// finished dot product, so no horizontal sums are needed, and a panel's
// chunk of weights stays in the first-level cache while the columns stream
// past it. ggml's own BF16 kernel runs as dot products of row pairs and
// reaches about 60% of the unit's rate on the machines we measured; this
// one about 85-90%.
//
// Q8_0: the same outer products with VPDPBUSD on four int8 values per lane,
// 32 rows x 6 columns, the integer sums of each block of 32 values scaled
// into F32 accumulators (about 63% of the unit's rate: the per-block
// scaling costs a conversion and two multiplications per accumulator).
//
// Q8_0 on AVX2: the same panels, 32 rows as four vectors of eight by 2
// columns. With AVX-VNNI, VPDPBUSD on 256 bits as above; without it, each
// four values go through VPMADDUBSW on the inputs' magnitudes and the
// weights carrying the inputs' signs (both within 127, so that the pairs'
// 16-bit sums never saturate), then VPMADDWD: exact sums, the same as the
// dot products'. The block's scaling is the AVX-512 tile's, lane for lane.
#include "panel_product.h"

#include <cpuid.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "error.h"
#include "ggml-cpu.h"
#include "ostrel.h"
#include "simd_math.h"

namespace ot {
namespace {

constexpr int kCols = 8;          // columns per micro-tile
constexpr int64_t kKPairs = 512;  // pairs of K per chunk: 32 rows x 1024 values = 64 KB of weights

#define OT_PANEL_TARGET __attribute__((target("avx512f,avx512bw,avx512bf16")))

// One micro-tile: rows of a panel (lanes m0, m1 of the two row vectors) x
// nc columns, over the pairs [kp0, kp1). w points at the panel (r rows per
// pair), x at the first column (ldx values per column), c at the first
// output (ldc floats per column). first: start from zero, else add to c.
template <int nc>
OT_PANEL_TARGET void tile(const ggml_bf16_t* w, int64_t r, __mmask16 m0, __mmask16 m1, const ggml_bf16_t* x,
                          int64_t ldx, int64_t kp0, int64_t kp1, float* c, int64_t ldc, bool first) {
    // Every loop over the columns is unrolled, so that the accumulators live
    // in registers (a loop left rolled keeps the arrays in memory).
    __m512 a0[nc], a1[nc];
#pragma GCC unroll 8
    for (int j = 0; j < nc; ++j) {
        a0[j] = first ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(m0, c + j * ldc);
        a1[j] = first ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(m1, c + j * ldc + 16);
    }
    const ggml_bf16_t* wp = w + kp0 * 2 * r;
    for (int64_t kp = kp0; kp < kp1; ++kp, wp += 2 * r) {
        const __m512bh w0 = (__m512bh)_mm512_maskz_loadu_epi32(m0, wp);
        const __m512bh w1 = (__m512bh)_mm512_maskz_loadu_epi32(m1, wp + 32);
#pragma GCC unroll 8
        for (int j = 0; j < nc; ++j) {
            int32_t pair;
            std::memcpy(&pair, x + j * ldx + 2 * kp, sizeof pair);
            const __m512bh b = (__m512bh)_mm512_set1_epi32(pair);
            a0[j] = _mm512_dpbf16_ps(a0[j], w0, b);
            a1[j] = _mm512_dpbf16_ps(a1[j], w1, b);
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < nc; ++j) {
        _mm512_mask_storeu_ps(c + j * ldc, m0, a0[j]);
        _mm512_mask_storeu_ps(c + j * ldc + 16, m1, a1[j]);
    }
}

using TileFn = void (*)(const ggml_bf16_t*, int64_t, __mmask16, __mmask16, const ggml_bf16_t*, int64_t, int64_t,
                        int64_t, float*, int64_t, bool);
constexpr TileFn kTiles[kCols + 1] = {nullptr, tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>, tile<7>, tile<8>};

// Columns per unit of work: units small enough for the threads to end
// together, large enough to reuse a panel's chunk of weights across many
// tiles.
constexpr int64_t kUnitCols = 12 * kCols;

// dst [M, N, H] F32 = src[0] (H packed [K, M] matrices) x src[1] (BF16
// [K, N, H], rows contiguous); a unit of work is one panel of one matrix by
// kUnitCols columns, consecutive units going along a panel's columns.
void panel_rows(ggml_tensor* dst, int ith, int nth, void* queue) {
    const ggml_tensor* W = dst->src[0];
    const ggml_tensor* X = dst->src[1];
    const int64_t K = W->ne[0], M = W->ne[1], N = X->ne[1], H = W->ne[2];
    const int64_t panels = (M + kPanelRows - 1) / kPanelRows, chunks = (N + kUnitCols - 1) / kUnitCols;
    const int64_t ldx = static_cast<int64_t>(X->nb[1] / sizeof(ggml_bf16_t));
    const int64_t ldc = static_cast<int64_t>(dst->nb[1] / sizeof(float));
    const int64_t pairs = K / 2;
    auto unit = [&](int64_t u) {
        const int64_t h = u / (panels * chunks), p = u / chunks % panels, n0 = u % chunks * kUnitCols;
        const int64_t n1 = std::min(N, n0 + kUnitCols), row = p * kPanelRows, r = std::min(kPanelRows, M - row);
        const __mmask16 m0 = static_cast<__mmask16>(r >= 16 ? 0xFFFF : (1u << r) - 1);
        const __mmask16 m1 = static_cast<__mmask16>(r >= 32 ? 0xFFFF : r > 16 ? (1u << (r - 16)) - 1 : 0);
        const auto* wp =
            reinterpret_cast<const ggml_bf16_t*>(static_cast<const char*>(W->data) + h * W->nb[2]) + row * K;
        const auto* x = reinterpret_cast<const ggml_bf16_t*>(static_cast<const char*>(X->data) + h * X->nb[2]);
        auto* c = reinterpret_cast<float*>(static_cast<char*>(dst->data) + h * dst->nb[2]) + row;
        for (int64_t k0 = 0; k0 < pairs; k0 += kKPairs) {
            const int64_t k1 = std::min(pairs, k0 + kKPairs);
            for (int64_t n = n0; n < n1; n += kCols) {
                const int nc = static_cast<int>(std::min<int64_t>(kCols, n1 - n));
                kTiles[nc](wp, r, m0, m1, x + n * ldx, ldx, k0, k1, c + n * ldc, ldc, k0 == 0);
            }
        }
    };
    const int64_t units = H * panels * chunks;
    if (queue) {
        static_cast<const WorkQueue*>(queue)->run(units, ith, nth, unit);
        return;
    }
    for (int64_t u = units * ith / nth; u < units * (ith + 1) / nth; ++u) unit(u);
}

// Moves each panel's values from row order into panel order (to_panels) or
// back, through one panel of scratch.
void reorder_panels(ggml_bf16_t* data, int64_t K, int64_t M, bool to_panels) {
    if (K % 2 != 0) ot_throw("[Panels] rows of %lld values cannot be packed in pairs", static_cast<long long>(K));
    std::vector<ggml_bf16_t> scratch(static_cast<size_t>(kPanelRows * K));
    for (int64_t row = 0; row < M; row += kPanelRows) {
        const int64_t r = std::min(kPanelRows, M - row);
        ggml_bf16_t* base = data + row * K;
        for (int64_t i = 0; i < r; ++i) {
            for (int64_t k = 0; k < K; ++k) {
                const int64_t in_panel = panel_offset(r, i, k), in_rows = i * K + k;
                scratch[static_cast<size_t>(to_panels ? in_panel : in_rows)] = base[to_panels ? in_rows : in_panel];
            }
        }
        std::copy_n(scratch.begin(), r * K, base);
    }
}

}  // namespace

const char* kernels_name(Kernels k) {
    switch (k) {
        case Kernels::avx512: return "avx512";
        case Kernels::avx_vnni: return "avx-vnni";
        case Kernels::avx2: return "avx2";
        case Kernels::ggml: break;
    }
    return "ggml";
}

namespace {

// Clang's __builtin_cpu_supports knows neither "f16c" nor "avxvnni", so these two
// are read from CPUID (the OS's saving of the YMM state is what "avx2" checks).
bool cpu_has_f16c() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
}

bool cpu_has_avx_vnni() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & (1u << 4)) != 0;  // CPUID.(7,1):EAX.AVX-VNNI
}

}  // namespace

bool kernels_runnable(Kernels k) {
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && cpu_has_f16c();
    switch (k) {
        case Kernels::avx512:
            return avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vnni");
        case Kernels::avx_vnni: return avx2 && cpu_has_avx_vnni();
        case Kernels::avx2: return avx2;
        case Kernels::ggml: break;
    }
    return true;
}

Kernels kernels_fallback(Kernels wanted) {
    for (Kernels k : {Kernels::avx512, Kernels::avx_vnni, Kernels::avx2})
        if (k <= wanted && kernels_runnable(k)) return k;
    return Kernels::ggml;
}

Kernels kernels_parse(const char* value, std::string* note) {
    note->clear();
    const std::string v = value ? value : "";
    Kernels wanted = Kernels::avx512;
    if (v == "ggml") {
        wanted = Kernels::ggml;
    } else if (v == "avx2") {
        wanted = Kernels::avx_vnni;
    } else if (v != "avx512" && v != "auto" && !v.empty()) {
        *note = "OSTREL_KERNELS=" + v + " is none of auto, avx512, avx2, ggml: auto";
        return kernels_fallback(wanted);
    }
    const Kernels k = kernels_fallback(wanted);
    if (v == "avx512" && k != Kernels::avx512)
        *note = "OSTREL_KERNELS=avx512: the CPU lacks AVX-512 with VNNI, " + std::string(kernels_name(k)) + " instead";
    if (v == "avx2" && k == Kernels::ggml) *note = "OSTREL_KERNELS=avx2: the CPU lacks AVX2 with FMA, ggml instead";
    return k;
}

namespace {
std::atomic<int> g_kernels{-1};  // the chosen Kernels, -1 before any choice
}  // namespace

Kernels kernels_select() {
    std::string note;
    const Kernels k = kernels_parse(std::getenv("OSTREL_KERNELS"), &note);
    if (!note.empty()) ot_log(OT_LOG_INFO, "[Load] %s", note.c_str());
    ot_log(OT_LOG_INFO, "[Load] CPU kernels: %s", kernels_name(k));
    g_kernels.store(static_cast<int>(k), std::memory_order_relaxed);
    return k;
}

void kernels_use(Kernels k) { g_kernels.store(static_cast<int>(kernels_fallback(k)), std::memory_order_relaxed); }

Kernels kernels() {
    const int k = g_kernels.load(std::memory_order_relaxed);
    if (k >= 0) return static_cast<Kernels>(k);
    std::string note;
    const Kernels chosen = kernels_parse(std::getenv("OSTREL_KERNELS"), &note);
    g_kernels.store(static_cast<int>(chosen), std::memory_order_relaxed);
    return chosen;
}

bool panel_product_supported() { return kernels() == Kernels::avx512 && __builtin_cpu_supports("avx512bf16"); }

void panel_pack(ggml_bf16_t* data, int64_t K, int64_t M) { reorder_panels(data, K, M, true); }

void panel_unpack(ggml_bf16_t* data, int64_t K, int64_t M) { reorder_panels(data, K, M, false); }

ggml_tensor* panel_mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, const WorkQueue* queue) {
    const bool per_matrix = w->ne[2] > 1;  // one matrix per slice of x
    if (w->type != GGML_TYPE_BF16 || w->ne[3] != 1 || w->ne[0] != x->ne[0] || w->ne[0] % 2 != 0 ||
        w->nb[0] != sizeof(ggml_bf16_t) || w->nb[1] != w->ne[0] * w->nb[0] ||
        (per_matrix && (x->ne[2] != w->ne[2] || x->ne[3] != 1)))
        ot_throw("[Panels] internal: product of %s [%lld, %lld, %lld] and [%lld, %lld, %lld]", ggml_type_name(w->type),
                 static_cast<long long>(w->ne[0]), static_cast<long long>(w->ne[1]), static_cast<long long>(w->ne[2]),
                 static_cast<long long>(x->ne[0]), static_cast<long long>(x->ne[1]), static_cast<long long>(x->ne[2]));
    // The columns as BF16 rows of contiguous values (4-byte aligned for the
    // pair loads): conversion and copy in one node, or none when x already is.
    ggml_tensor* xb = x;
    if (x->type != GGML_TYPE_BF16) {
        xb = ggml_cast(ctx, x, GGML_TYPE_BF16);
    } else if (!ggml_is_contiguous_rows(x) || x->nb[1] % sizeof(int32_t) != 0 || x->nb[2] % sizeof(int32_t) != 0) {
        xb = ggml_cont(ctx, x);
    }
    ggml_tensor* args[] = {w, xb};
    if (per_matrix)
        return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], 1, args, 2, panel_rows,
                              GGML_N_TASKS_MAX, const_cast<WorkQueue*>(queue));
    // One matrix for all columns: x's slices as one run of columns.
    const int64_t cols = ggml_nrows(xb);
    if (ggml_n_dims(xb) > 2) {
        args[1] = ggml_reshape_2d(ctx, ggml_is_contiguous(xb) ? xb : ggml_cont(ctx, xb), x->ne[0], cols);
    }
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], cols, 1, 1, args, 2, panel_rows, GGML_N_TASKS_MAX,
                                    const_cast<WorkQueue*>(queue));
    if (ggml_n_dims(x) > 2) y = ggml_reshape_4d(ctx, y, w->ne[1], x->ne[1], x->ne[2], x->ne[3]);
    return y;
}

// ---- Q8_0 panels ----

namespace {

#define OT_Q8_TARGET __attribute__((target("avx512f,avx512bw,avx512vnni")))

constexpr int kQ8Cols = 6;              // columns per micro-tile: 24 accumulators, two weight vectors, the scales
constexpr int64_t kStoredQ8Block = 34;  // ggml's Q8_0 block: F16 scale, 32 int8

// The 32 values (v0, v1) of one block times inv (127 / max|x|, or 0),
// rounded to nearest (the conversion's default mode), plus 128, as bytes at q.
OT_Q8_TARGET inline void q8_store_block(__m512 v0, __m512 v1, float inv, uint8_t* q) {
    const __m512 s = _mm512_set1_ps(inv);
    const __m512i bias = _mm512_set1_epi32(128);
    const __m512i q0 = _mm512_add_epi32(_mm512_cvtps_epi32(_mm512_mul_ps(v0, s)), bias);
    const __m512i q1 = _mm512_add_epi32(_mm512_cvtps_epi32(_mm512_mul_ps(v1, s)), bias);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q), _mm512_cvtepi32_epi8(q0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 16), _mm512_cvtepi32_epi8(q1));
}

// As ggml's Q8_0 quantization: scale max|x| / 127 (kept as F16 rounds it),
// values x * 127 / max|x| rounded to nearest. Blocks go in groups of 16, so
// that the scales' F16 rounding and the inverses are vector operations.
OT_Q8_TARGET void q8_quantize_row512(const float* x, int64_t K, uint8_t* q) {
    auto* d = reinterpret_cast<float*>(q + K);
    const int64_t nblk = K / 32;
    for (int64_t g = 0; g < nblk; g += 16) {
        const int64_t n = std::min<int64_t>(16, nblk - g);
        alignas(64) float amax[16] = {}, inv[16];
        for (int64_t b = 0; b < n; ++b) {
            const float* xb = x + (g + b) * 32;
            amax[b] = _mm512_reduce_max_ps(
                _mm512_max_ps(_mm512_abs_ps(_mm512_loadu_ps(xb)), _mm512_abs_ps(_mm512_loadu_ps(xb + 16))));
        }
        const __mmask16 m = static_cast<__mmask16>(n >= 16 ? 0xFFFF : (1u << n) - 1);
        const __m512 a = _mm512_load_ps(amax);
        const __m512 scale = _mm512_cvtph_ps(
            _mm512_cvtps_ph(_mm512_div_ps(a, _mm512_set1_ps(127.0f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        _mm512_mask_storeu_ps(d + g, m, scale);
        const __mmask16 nonzero = _mm512_cmp_ps_mask(a, _mm512_setzero_ps(), _CMP_NEQ_UQ);
        _mm512_store_ps(inv, _mm512_maskz_div_ps(nonzero, _mm512_set1_ps(127.0f), a));
        for (int64_t b = 0; b < n; ++b) {
            const float* xb = x + (g + b) * 32;
            q8_store_block(_mm512_loadu_ps(xb), _mm512_loadu_ps(xb + 16), inv[b], q + (g + b) * 32);
        }
    }
}

#define OT_AVX2_TARGET __attribute__((target("avx2,fma,f16c")))

// The AVX2 forms of the quantizations give the AVX-512 forms' bytes: the same
// F32 operations lane for lane, and sums (the maxima aside) in the same order.

// |v| of eight lanes.
OT_AVX2_TARGET inline __m256 abs8(__m256 v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }

// The largest of eight lanes.
OT_AVX2_TARGET inline float max8(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}

// As q8_store_block: the 32 values v[0..3] times inv, rounded to nearest,
// plus 128, as bytes at q.
OT_AVX2_TARGET inline void q8_store_block256(const __m256 v[4], float inv, uint8_t* q) {
    const __m256 s = _mm256_set1_ps(inv);
    __m256i i[4];
    for (int k = 0; k < 4; ++k) i[k] = _mm256_cvtps_epi32(_mm256_mul_ps(v[k], s));
    // Within [-127, 127]: the packs never saturate; they interleave the
    // 128-bit lanes, which the permutation puts back in order.
    const __m256i p = _mm256_packs_epi16(_mm256_packs_epi32(i[0], i[1]), _mm256_packs_epi32(i[2], i[3]));
    const __m256i ordered = _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), _mm256_xor_si256(ordered, _mm256_set1_epi8(-128)));
}

// As q8_quantize_block, of the 32 values v[0..3].
OT_AVX2_TARGET inline void q8_quantize_block256(const __m256 v[4], uint8_t* q, float* d) {
    const float amax =
        max8(_mm256_max_ps(_mm256_max_ps(abs8(v[0]), abs8(v[1])), _mm256_max_ps(abs8(v[2]), abs8(v[3]))));
    *d = _cvtsh_ss(_cvtss_sh(amax / 127.0f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    q8_store_block256(v, amax != 0.0f ? 127.0f / amax : 0.0f, q);
}

// q8_quantize_row512 with AVX2, block by block (the same bytes).
OT_AVX2_TARGET void q8_quantize_row256(const float* x, int64_t K, uint8_t* q) {
    auto* d = reinterpret_cast<float*>(q + K);
    for (int64_t b = 0; b < K / 32; ++b) {
        const float* xb = x + b * 32;
        const __m256 v[4] = {_mm256_loadu_ps(xb), _mm256_loadu_ps(xb + 8), _mm256_loadu_ps(xb + 16),
                             _mm256_loadu_ps(xb + 24)};
        q8_quantize_block256(v, q + b * 32, d + b);
    }
}

}  // namespace

void panel_q8_quantize_row(const float* x, int64_t K, uint8_t* q) {
    if (kernels() == Kernels::avx512) q8_quantize_row512(x, K, q);
    else q8_quantize_row256(x, K, q);
}

namespace {

// dst (I8 [panel_q8_quantized_row_bytes(K), rows of src[0]]) = the rows of src[0]
// (F32 [K, ...]) quantized; the threads share out the rows.
void quantize_columns(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* X = dst->src[0];
    const int64_t K = X->ne[0], N = ggml_nrows(X);
    const int64_t n0 = N * ith / nth, n1 = N * (ith + 1) / nth;
    for (int64_t n = n0; n < n1; ++n)
        panel_q8_quantize_row(reinterpret_cast<const float*>(static_cast<const char*>(X->data) + n * X->nb[1]), K,
                              static_cast<uint8_t*>(dst->data) + n * dst->nb[1]);
}

// As quantize_columns, of the rows' RMS norm times src[1]; eps is carried in
// the user pointer's bits.
template <bool wide>
void quantize_rms_norm_columns(ggml_tensor* dst, int ith, int nth, void* eps_bits) {
    const ggml_tensor* X = dst->src[0];
    const auto* w = static_cast<const float*>(dst->src[1]->data);
    const int64_t K = X->ne[0], N = ggml_nrows(X);
    float eps;
    const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(eps_bits));
    std::memcpy(&eps, &bits, sizeof eps);
    std::vector<float> y(static_cast<size_t>(K));
    const int64_t n0 = N * ith / nth, n1 = N * (ith + 1) / nth;
    for (int64_t n = n0; n < n1; ++n) {
        const auto* x = reinterpret_cast<const float*>(static_cast<const char*>(X->data) + n * X->nb[1]);
        const double sum = wide ? simd_sum_squares(x, K) : simd_sum_squares8(x, K);
        const float scale = 1.0f / std::sqrt(static_cast<float>(sum / static_cast<double>(K)) + eps);
        for (int64_t k = 0; k < K; ++k) y[static_cast<size_t>(k)] = x[k] * scale * w[k];
        (wide ? q8_quantize_row512 : q8_quantize_row256)(y.data(), K,
                                                         static_cast<uint8_t*>(dst->data) + n * dst->nb[1]);
    }
}

// silu(g) * u: silu(g) = g / (1 + e^-g), with the exponential taken of
// -|g| on both sides of zero.
OT_Q8_TARGET inline __m512 swiglu(__m512 g, __m512 u) {
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 e = simd_exp_nonpositive(_mm512_sub_ps(_mm512_setzero_ps(), _mm512_abs_ps(g)));  // e^-|g|
    // sigmoid(g) = 1 / (1 + e^-g) for g >= 0, e^g / (1 + e^g) below.
    const __mmask16 neg = _mm512_cmp_ps_mask(g, _mm512_setzero_ps(), _CMP_LT_OQ);
    const __m512 sig = _mm512_div_ps(_mm512_mask_blend_ps(neg, one, e), _mm512_add_ps(one, e));
    return _mm512_mul_ps(_mm512_mul_ps(g, sig), u);
}

// One block of 32 values (v0, v1) quantized as panel_q8_quantize_row quantizes
// it: values at q, the scale at d.
OT_Q8_TARGET inline void q8_quantize_block(__m512 v0, __m512 v1, uint8_t* q, float* d) {
    const float amax = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_abs_ps(v0), _mm512_abs_ps(v1)));
    *d = _mm512_cvtss_f32(
        _mm512_cvtph_ps(_mm512_cvtps_ph(_mm512_set1_ps(amax / 127.0f), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)));
    q8_store_block(v0, v1, amax != 0.0f ? 127.0f / amax : 0.0f, q);
}

// silu(g) * u of 32 gate values g and up values u, quantized as one block
// (values at q, the scale at d).
OT_Q8_TARGET void swiglu_block(const float* g, const float* u, uint8_t* q, float* d) {
    q8_quantize_block(swiglu(_mm512_loadu_ps(g), _mm512_loadu_ps(u)),
                      swiglu(_mm512_loadu_ps(g + 16), _mm512_loadu_ps(u + 16)), q, d);
}

// As quantize_columns, of silu(gate) * up of each row of src[0] (the gate's
// F values, then the up projection's).
OT_Q8_TARGET void quantize_swiglu_columns(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* X = dst->src[0];
    const int64_t F = X->ne[0] / 2, N = ggml_nrows(X);
    std::vector<float> y(static_cast<size_t>(F));
    const int64_t n0 = N * ith / nth, n1 = N * (ith + 1) / nth;
    for (int64_t n = n0; n < n1; ++n) {
        const auto* g = reinterpret_cast<const float*>(static_cast<const char*>(X->data) + n * X->nb[1]);
        const float* u = g + F;
        for (int64_t k = 0; k < F; k += 16)
            _mm512_storeu_ps(y.data() + k, swiglu(_mm512_loadu_ps(g + k), _mm512_loadu_ps(u + k)));
        q8_quantize_row512(y.data(), F, static_cast<uint8_t*>(dst->data) + n * dst->nb[1]);
    }
}

// swiglu on eight lanes.
OT_AVX2_TARGET inline __m256 swiglu8(__m256 g, __m256 u) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 e = simd_exp_nonpositive8(_mm256_sub_ps(_mm256_setzero_ps(), abs8(g)));
    const __m256 neg = _mm256_cmp_ps(g, _mm256_setzero_ps(), _CMP_LT_OQ);
    const __m256 sig = _mm256_div_ps(_mm256_blendv_ps(one, e, neg), _mm256_add_ps(one, e));
    return _mm256_mul_ps(_mm256_mul_ps(g, sig), u);
}

// swiglu_block with AVX2.
OT_AVX2_TARGET void swiglu_block256(const float* g, const float* u, uint8_t* q, float* d) {
    __m256 v[4];
    for (int k = 0; k < 4; ++k) v[k] = swiglu8(_mm256_loadu_ps(g + 8 * k), _mm256_loadu_ps(u + 8 * k));
    q8_quantize_block256(v, q, d);
}

// quantize_swiglu_columns with AVX2.
OT_AVX2_TARGET void quantize_swiglu_columns256(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* X = dst->src[0];
    const int64_t F = X->ne[0] / 2, N = ggml_nrows(X);
    const int64_t n0 = N * ith / nth, n1 = N * (ith + 1) / nth;
    for (int64_t n = n0; n < n1; ++n) {
        const auto* g = reinterpret_cast<const float*>(static_cast<const char*>(X->data) + n * X->nb[1]);
        uint8_t* row = static_cast<uint8_t*>(dst->data) + n * dst->nb[1];
        for (int64_t b = 0; b < F / 32; ++b)
            swiglu_block256(g + b * 32, g + F + b * 32, row + b * 32, reinterpret_cast<float*>(row + F) + b);
    }
}

// One micro-tile: the r rows of a panel (lanes m0, m1) x nc columns, over
// all nblk blocks. Each block's integer sums start from the rows'
// corrections, so that they end as the dot products of the signed values.
// Full panels (R = 32) take the offsets as constants, the last panel of a
// matrix (R = 0) its row count r.
template <int nc, int R>
OT_Q8_TARGET void q8_tile(const uint8_t* w, int64_t r_, __mmask16 m0, __mmask16 m1, int64_t nblk, const uint8_t* x,
                          int64_t ldx, int64_t K, float* c, int64_t ldc) {
    const int64_t r = R ? R : r_;
    __m512 f0[nc], f1[nc];
#pragma GCC unroll 8
    for (int j = 0; j < nc; ++j) f0[j] = f1[j] = _mm512_setzero_ps();
    const int64_t stride = kQ8PanelBlockBytes * r;
    for (int64_t b = 0; b < nblk; ++b, w += stride) {
        const __m512i c0 = _mm512_maskz_loadu_epi32(m0, w + 36 * r), c1 = _mm512_maskz_loadu_epi32(m1, w + 36 * r + 64);
        __m512i i0[nc], i1[nc];
#pragma GCC unroll 8
        for (int j = 0; j < nc; ++j) {
            i0[j] = c0;
            i1[j] = c1;
        }
#pragma GCC unroll 8
        for (int q = 0; q < 8; ++q) {
            const __m512i w0 = _mm512_maskz_loadu_epi32(m0, w + q * 4 * r);
            const __m512i w1 = _mm512_maskz_loadu_epi32(m1, w + q * 4 * r + 64);
#pragma GCC unroll 8
            for (int j = 0; j < nc; ++j) {
                int32_t quad;
                std::memcpy(&quad, x + j * ldx + b * 32 + q * 4, sizeof quad);
                const __m512i v = _mm512_set1_epi32(quad);
                i0[j] = _mm512_dpbusd_epi32(i0[j], v, w0);
                i1[j] = _mm512_dpbusd_epi32(i1[j], v, w1);
            }
        }
        const __m512 d0 = _mm512_maskz_loadu_ps(m0, w + 32 * r), d1 = _mm512_maskz_loadu_ps(m1, w + 32 * r + 64);
#pragma GCC unroll 8
        for (int j = 0; j < nc; ++j) {
            float dx;
            std::memcpy(&dx, x + j * ldx + K + b * static_cast<int64_t>(sizeof(float)), sizeof dx);
            const __m512 s = _mm512_set1_ps(dx);
            f0[j] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(i0[j]), _mm512_mul_ps(d0, s), f0[j]);
            f1[j] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(i1[j]), _mm512_mul_ps(d1, s), f1[j]);
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < nc; ++j) {
        _mm512_mask_storeu_ps(c + j * ldc, m0, f0[j]);
        _mm512_mask_storeu_ps(c + j * ldc + 16, m1, f1[j]);
    }
}

using Q8TileFn = void (*)(const uint8_t*, int64_t, __mmask16, __mmask16, int64_t, const uint8_t*, int64_t, int64_t,
                          float*, int64_t);
constexpr Q8TileFn kQ8Tiles[2][kQ8Cols + 1] = {
    {nullptr, q8_tile<1, 0>, q8_tile<2, 0>, q8_tile<3, 0>, q8_tile<4, 0>, q8_tile<5, 0>, q8_tile<6, 0>},
    {nullptr, q8_tile<1, 32>, q8_tile<2, 32>, q8_tile<3, 32>, q8_tile<4, 32>, q8_tile<5, 32>, q8_tile<6, 32>}};

// One micro-tile with AVX2 (vnni: AVX-VNNI's dot products): the r rows of a
// panel as four vectors of eight x nc columns, over all nblk blocks; as
// q8_tile, the F32 sums kept in acc (the registers hold the block's integer
// sums). Full panels (R = 32) load whole vectors, the last panel of a matrix
// (R = 0) masks the rows past r.
constexpr int kQ8Cols256 = 2;  // 8 integer accumulators, four weight vectors, an input's broadcasts

// VPDPBUSD on 256 bits, by its VEX encoding (AVX-VNNI), so that no function
// needs the instruction set enabled: acc + the four products of unsigned u
// and signed s per lane.
OT_AVX2_TARGET inline __m256i dpbusd256(__m256i acc, __m256i u, __m256i s) {
    asm("%{vex%} vpdpbusd %2, %1, %0" : "+x"(acc) : "x"(u), "x"(s));
    return acc;
}

// Eight rows' four bytes (or F32) of a panel: rows past the panel's end
// masked out unless the panel is full.
template <int R>
OT_AVX2_TARGET inline __m256i panel_load(const uint8_t* p, __m256i mask) {
    return R ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
             : _mm256_maskload_epi32(reinterpret_cast<const int*>(p), mask);
}

template <int nc, int R, bool vnni>
OT_AVX2_TARGET void q8_tile256(const uint8_t* w, int64_t r_, int64_t nblk, const uint8_t* x, int64_t ldx, int64_t K,
                               float* c, int64_t ldc) {
    const int64_t r = R ? R : r_;
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256i mask[4];
#pragma GCC unroll 4
    for (int v = 0; v < 4; ++v) mask[v] = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(r) - 8 * v), iota);
    alignas(32) float acc[nc][kPanelRows] = {};
    const __m256i ones = _mm256_set1_epi16(1);
    const int64_t stride = kQ8PanelBlockBytes * r;
    for (int64_t b = 0; b < nblk; ++b, w += stride) {
        __m256i s[nc][4];
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) {
            const __m256i init = vnni ? panel_load<R>(w + 36 * r + 32 * v, mask[v]) : _mm256_setzero_si256();
#pragma GCC unroll 8
            for (int j = 0; j < nc; ++j) s[j][v] = init;
        }
        // Rolled: unrolled, the compiler keeps the products of all eight
        // steps in memory and sums them afterwards.
#pragma GCC unroll 1
        for (int q = 0; q < 8; ++q) {
            __m256i wv[4];
#pragma GCC unroll 4
            for (int v = 0; v < 4; ++v) wv[v] = panel_load<R>(w + q * 4 * r + 32 * v, mask[v]);
#pragma GCC unroll 8
            for (int j = 0; j < nc; ++j) {
                int32_t quad;
                std::memcpy(&quad, x + j * ldx + b * 32 + q * 4, sizeof quad);
                if (vnni) {
                    const __m256i u = _mm256_set1_epi32(quad);
#pragma GCC unroll 4
                    for (int v = 0; v < 4; ++v) s[j][v] = dpbusd256(s[j][v], u, wv[v]);
                } else {
                    // The inputs' values are stored plus 128: the signed values,
                    // their magnitudes, and the weights given their signs.
                    const __m256i sx =
                        _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(quad) ^ 0x80808080u));
                    const __m256i ax = _mm256_abs_epi8(sx);
#pragma GCC unroll 4
                    for (int v = 0; v < 4; ++v)
                        s[j][v] = _mm256_add_epi32(
                            s[j][v], _mm256_madd_epi16(_mm256_maddubs_epi16(ax, _mm256_sign_epi8(wv[v], sx)), ones));
                }
            }
        }
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) {
            const __m256 d = _mm256_castsi256_ps(panel_load<R>(w + 32 * r + 32 * v, mask[v]));
#pragma GCC unroll 8
            for (int j = 0; j < nc; ++j) {
                float dx;
                std::memcpy(&dx, x + j * ldx + K + b * static_cast<int64_t>(sizeof(float)), sizeof dx);
                float* a = acc[j] + 8 * v;
                _mm256_store_ps(a, _mm256_fmadd_ps(_mm256_cvtepi32_ps(s[j][v]), _mm256_mul_ps(d, _mm256_set1_ps(dx)),
                                                   _mm256_load_ps(a)));
            }
        }
    }
    for (int j = 0; j < nc; ++j) std::memcpy(c + j * ldc, acc[j], static_cast<size_t>(r) * sizeof(float));
}

using Q8TileFn256 = void (*)(const uint8_t*, int64_t, int64_t, const uint8_t*, int64_t, int64_t, float*, int64_t);
template <bool vnni>
constexpr Q8TileFn256 kQ8Tiles256[2][kQ8Cols256 + 1] = {{nullptr, q8_tile256<1, 0, vnni>, q8_tile256<2, 0, vnni>},
                                                        {nullptr, q8_tile256<1, 32, vnni>, q8_tile256<2, 32, vnni>}};

// The tiles and the SwiGLU block of each path, for the operations below.
struct Q8Ops512 {
    static constexpr int cols = kQ8Cols;
    static void tile(int nc, const uint8_t* w, int64_t r, int64_t nblk, const uint8_t* x, int64_t ldx, int64_t K,
                     float* c, int64_t ldc) {
        const __mmask16 m0 = static_cast<__mmask16>(r >= 16 ? 0xFFFF : (1u << r) - 1);
        const __mmask16 m1 = static_cast<__mmask16>(r >= 32 ? 0xFFFF : r > 16 ? (1u << (r - 16)) - 1 : 0);
        kQ8Tiles[r == kPanelRows][nc](w, r, m0, m1, nblk, x, ldx, K, c, ldc);
    }
    static void swiglu(const float* g, const float* u, uint8_t* q, float* d) { swiglu_block(g, u, q, d); }
};
template <bool vnni>
struct Q8Ops256 {
    static constexpr int cols = kQ8Cols256;
    static void tile(int nc, const uint8_t* w, int64_t r, int64_t nblk, const uint8_t* x, int64_t ldx, int64_t K,
                     float* c, int64_t ldc) {
        kQ8Tiles256<vnni>[r == kPanelRows][nc](w, r, nblk, x, ldx, K, c, ldc);
    }
    static void swiglu(const float* g, const float* u, uint8_t* q, float* d) { swiglu_block256(g, u, q, d); }
};

// Columns per unit of work: units small enough for the threads to end
// together, large enough to reuse a panel's weights from the first-level
// cache across many tiles.
constexpr int64_t kQ8UnitCols = 16 * kQ8Cols;
static_assert(kQ8UnitCols % kQ8Cols256 == 0, "units of whole AVX2 tiles");

// dst [M, N] F32 = src[0] (Q8_0 panels) x src[1] (quantized columns); a unit
// of work is one panel by kQ8UnitCols columns, consecutive units going along
// a panel's columns.
template <class Ops>
void q8_panel_rows(ggml_tensor* dst, int ith, int nth, void* queue) {
    const ggml_tensor* W = dst->src[0];
    const ggml_tensor* X = dst->src[1];
    const int64_t M = W->ne[1], nblk = W->ne[0] / kQ8PanelBlockBytes, K = nblk * 32, N = X->ne[1];
    const int64_t panels = (M + kPanelRows - 1) / kPanelRows, chunks = (N + kQ8UnitCols - 1) / kQ8UnitCols;
    const auto* x = static_cast<const uint8_t*>(X->data);
    const int64_t ldx = static_cast<int64_t>(X->nb[1]);
    const int64_t ldc = static_cast<int64_t>(dst->nb[1] / sizeof(float));
    auto unit = [&](int64_t u) {
        const int64_t p = u / chunks, n0 = u % chunks * kQ8UnitCols, n1 = std::min(N, n0 + kQ8UnitCols);
        const int64_t row = p * kPanelRows, r = std::min(kPanelRows, M - row);
        const uint8_t* wp = static_cast<const uint8_t*>(W->data) + row * W->nb[1];
        float* c = static_cast<float*>(dst->data) + row;
        for (int64_t n = n0; n < n1; n += Ops::cols) {
            const int nc = static_cast<int>(std::min<int64_t>(Ops::cols, n1 - n));
            Ops::tile(nc, wp, r, nblk, x + n * ldx, ldx, K, c + n * ldc, ldc);
        }
    };
    const int64_t units = panels * chunks;
    if (queue) {
        static_cast<const WorkQueue*>(queue)->run(units, ith, nth, unit);
        return;
    }
    for (int64_t u = units * ith / nth; u < units * (ith + 1) / nth; ++u) unit(u);
}

// dst (I8 [panel_q8_quantized_row_bytes(F), N]) = silu(gate) * up of the product
// src[0] (Q8_0 panels of 2F rows: the gate's F, then the up projection's) x
// src[1] (quantized columns), quantized. A unit of work is the gate's panel
// p and the up projection's panel p by kQ8UnitCols columns: each column's 32
// gate and 32 up values make one block of the output.
template <class Ops>
void q8_swiglu_rows(ggml_tensor* dst, int ith, int nth, void* queue) {
    const ggml_tensor* W = dst->src[0];
    const ggml_tensor* X = dst->src[1];
    const int64_t F = W->ne[1] / 2, nblk = W->ne[0] / kQ8PanelBlockBytes, K = nblk * 32, N = X->ne[1];
    const int64_t panels = F / kPanelRows, chunks = (N + kQ8UnitCols - 1) / kQ8UnitCols;
    const auto* x = static_cast<const uint8_t*>(X->data);
    const int64_t ldx = static_cast<int64_t>(X->nb[1]);
    auto* out = static_cast<uint8_t*>(dst->data);
    const int64_t ldo = static_cast<int64_t>(dst->nb[1]);
    alignas(64) float gate[kQ8Cols * kPanelRows], up[kQ8Cols * kPanelRows];
    auto unit = [&](int64_t u) {
        const int64_t p = u / chunks, n0 = u % chunks * kQ8UnitCols, n1 = std::min(N, n0 + kQ8UnitCols);
        const uint8_t* wg = static_cast<const uint8_t*>(W->data) + p * kPanelRows * W->nb[1];
        const uint8_t* wu = wg + F * W->nb[1];
        for (int64_t n = n0; n < n1; n += Ops::cols) {
            const int nc = static_cast<int>(std::min<int64_t>(Ops::cols, n1 - n));
            Ops::tile(nc, wg, kPanelRows, nblk, x + n * ldx, ldx, K, gate, kPanelRows);
            Ops::tile(nc, wu, kPanelRows, nblk, x + n * ldx, ldx, K, up, kPanelRows);
            for (int j = 0; j < nc; ++j) {
                const float* g = gate + j * kPanelRows;
                const float* v = up + j * kPanelRows;
                uint8_t* row = out + (n + j) * ldo;
                Ops::swiglu(g, v, row + p * kPanelRows, reinterpret_cast<float*>(row + F) + p);
            }
        }
    };
    const int64_t units = panels * chunks;
    if (queue) {
        static_cast<const WorkQueue*>(queue)->run(units, ith, nth, unit);
        return;
    }
    for (int64_t u = units * ith / nth; u < units * (ith + 1) / nth; ++u) unit(u);
}

// The operations of the path in use, chosen as a graph is built.
ggml_custom_op_t q8_product_op() {
    switch (kernels()) {
        case Kernels::avx512: return q8_panel_rows<Q8Ops512>;
        case Kernels::avx_vnni: return q8_panel_rows<Q8Ops256<true>>;
        default: return q8_panel_rows<Q8Ops256<false>>;
    }
}

ggml_custom_op_t q8_swiglu_op() {
    switch (kernels()) {
        case Kernels::avx512: return q8_swiglu_rows<Q8Ops512>;
        case Kernels::avx_vnni: return q8_swiglu_rows<Q8Ops256<true>>;
        default: return q8_swiglu_rows<Q8Ops256<false>>;
    }
}

}  // namespace

bool panel_q8_supported() { return kernels() != Kernels::ggml; }

void panel_q8_pack(const void* rows, int64_t ne0, int64_t nrows, uint8_t* out) {
    if (ne0 % 32 != 0) ot_throw("[Panels] Q8_0 rows of %lld values", static_cast<long long>(ne0));
    const int64_t nblk = ne0 / 32;
    const auto* src = static_cast<const uint8_t*>(rows);
    for (int64_t row = 0; row < nrows; row += kPanelRows) {
        const int64_t r = std::min(kPanelRows, nrows - row);
        uint8_t* panel = out + row * panel_q8_row_bytes(ne0);
        for (int64_t b = 0; b < nblk; ++b) {
            uint8_t* blk = panel + b * kQ8PanelBlockBytes * r;
            for (int64_t i = 0; i < r; ++i) {
                const uint8_t* stored = src + ((row + i) * nblk + b) * kStoredQ8Block;
                ggml_fp16_t d;
                std::memcpy(&d, stored, sizeof d);
                const auto* qs = reinterpret_cast<const int8_t*>(stored + sizeof d);
                int32_t sum = 0;
                for (int k = 0; k < 32; ++k) {
                    blk[(k / 4) * 4 * r + i * 4 + k % 4] = static_cast<uint8_t>(qs[k]);
                    sum += qs[k];
                }
                const float scale = ggml_fp16_to_fp32(d);
                const int32_t correction = -128 * sum;
                std::memcpy(blk + 32 * r + i * 4, &scale, sizeof scale);
                std::memcpy(blk + 36 * r + i * 4, &correction, sizeof correction);
            }
        }
    }
}

ggml_tensor* panel_q8_mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, const WorkQueue* queue) {
    const int64_t K = w->ne[0] / kQ8PanelBlockBytes * 32;
    const bool quantized = x->type == GGML_TYPE_I8;
    if (w->type != GGML_TYPE_I8 || ggml_n_dims(w) > 2 || w->ne[0] % kQ8PanelBlockBytes != 0 ||
        x->ne[0] != (quantized ? panel_q8_quantized_row_bytes(K) : K) || (quantized && !ggml_is_contiguous(x)))
        ot_throw("[Panels] internal: Q8_0 panel product of [%lld, %lld] and [%lld, ...]",
                 static_cast<long long>(w->ne[0]), static_cast<long long>(w->ne[1]), static_cast<long long>(x->ne[0]));
    const int64_t cols = ggml_nrows(x);
    ggml_tensor* xq = x;
    if (!quantized) {
        ggml_tensor* xf = x->type == GGML_TYPE_F32 ? x : ggml_cast(ctx, x, GGML_TYPE_F32);
        if (ggml_n_dims(xf) > 2 && !ggml_is_contiguous(xf)) xf = ggml_cont(ctx, xf);
        ggml_tensor* qargs[] = {xf};
        xq = ggml_custom_4d(ctx, GGML_TYPE_I8, panel_q8_quantized_row_bytes(K), cols, 1, 1, qargs, 1, quantize_columns,
                            GGML_N_TASKS_MAX, nullptr);
    } else if (ggml_n_dims(x) > 2) {
        xq = ggml_reshape_2d(ctx, x, x->ne[0], cols);
    }
    ggml_tensor* args[] = {w, xq};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], cols, 1, 1, args, 2, q8_product_op(),
                                    GGML_N_TASKS_MAX, const_cast<WorkQueue*>(queue));
    if (ggml_n_dims(x) > 2) y = ggml_reshape_4d(ctx, y, w->ne[1], x->ne[1], x->ne[2], x->ne[3]);
    return y;
}

ggml_tensor* panel_q8_quantize_rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[0] % 32 != 0 || w->type != GGML_TYPE_F32 ||
        !ggml_is_contiguous(w) || ggml_nelements(w) != x->ne[0])
        ot_throw("[Panels] internal: quantized norm of %s [%lld, ...] with %s [%lld]", ggml_type_name(x->type),
                 static_cast<long long>(x->ne[0]), ggml_type_name(w->type), static_cast<long long>(ggml_nelements(w)));
    uint32_t bits;
    std::memcpy(&bits, &eps, sizeof bits);
    ggml_tensor* args[] = {x, w};
    return ggml_custom_4d(
        ctx, GGML_TYPE_I8, panel_q8_quantized_row_bytes(x->ne[0]), x->ne[1], x->ne[2], x->ne[3], args, 2,
        kernels() == Kernels::avx512 ? quantize_rms_norm_columns<true> : quantize_rms_norm_columns<false>,
        GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<uintptr_t>(bits)));
}

ggml_tensor* panel_q8_swiglu_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, const WorkQueue* queue) {
    const int64_t K = w->ne[0] / kQ8PanelBlockBytes * 32, F = w->ne[1] / 2;
    if (w->type != GGML_TYPE_I8 || ggml_n_dims(w) > 2 || w->ne[0] % kQ8PanelBlockBytes != 0 ||
        w->ne[1] % (2 * kPanelRows) != 0 || x->type != GGML_TYPE_I8 || x->ne[0] != panel_q8_quantized_row_bytes(K) ||
        !ggml_is_contiguous(x))
        ot_throw("[Panels] internal: SwiGLU product of [%lld, %lld] and %s [%lld, ...]",
                 static_cast<long long>(w->ne[0]), static_cast<long long>(w->ne[1]), ggml_type_name(x->type),
                 static_cast<long long>(x->ne[0]));
    ggml_tensor* args[] = {w, ggml_n_dims(x) > 2 ? ggml_reshape_2d(ctx, x, x->ne[0], ggml_nrows(x)) : x};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_I8, panel_q8_quantized_row_bytes(F), ggml_nrows(x), 1, 1, args, 2,
                                    q8_swiglu_op(), GGML_N_TASKS_MAX, const_cast<WorkQueue*>(queue));
    return ggml_n_dims(x) > 2 ? ggml_reshape_4d(ctx, y, y->ne[0], x->ne[1], x->ne[2], x->ne[3]) : y;
}

ggml_tensor* panel_q8_quantize_swiglu(ggml_context* ctx, ggml_tensor* x) {
    if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[0] % 64 != 0)
        ot_throw("[Panels] internal: quantized SwiGLU of %s [%lld, ...]", ggml_type_name(x->type),
                 static_cast<long long>(x->ne[0]));
    ggml_tensor* args[] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_I8, panel_q8_quantized_row_bytes(x->ne[0] / 2), x->ne[1], x->ne[2], x->ne[3],
                          args, 1, kernels() == Kernels::avx512 ? quantize_swiglu_columns : quantize_swiglu_columns256,
                          GGML_N_TASKS_MAX, nullptr);
}

}  // namespace ot
