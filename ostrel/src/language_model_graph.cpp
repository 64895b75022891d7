// Language-model forwards: the single-sequence forward and the persistent
// batched graph that serves every generation step.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "debug_dump.h"
#include "error.h"
#include "ggml-cpu.h"
#include "language_model.h"
#include "ostrel.h"
#include "panel_product.h"
#include "simd_math.h"

namespace ot {
namespace {

constexpr int kGraphNodes = 8192;

ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* w) {
    return w->type == GGML_TYPE_F32 ? w : ggml_cast(ctx, w, GGML_TYPE_F32);
}

ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), as_f32(ctx, w));
}

ggml_tensor* clamp16(ggml_context* ctx, ggml_tensor* x, bool on) {
    return on ? ggml_clamp(ctx, x, -65504.0f, 65504.0f) : x;
}

ggml_fp16_t visible_f16(int32_t v) { return ggml_fp32_to_fp16(v ? 0.0f : -std::numeric_limits<float>::infinity()); }

// Embedding of B*S positions: text rows where mask is 0, summed audio rows where 1.
ggml_tensor* embed(ggml_context* ctx, const LanguageModel* p, ggml_tensor* text_ids, ggml_tensor* shifted,
                   ggml_tensor* mask, ggml_tensor* inv_mask, int K, int S, int B) {
    const int64_t H = p->config.embedding_length;
    const int64_t N = static_cast<int64_t>(S) * B;
    ggml_tensor* et = ggml_get_rows(ctx, p->embed_tokens, text_ids);  // [H, N]
    ggml_tensor* ea = nullptr;
    for (int k = 0; k < K; ++k) {
        ggml_tensor* ids = ggml_view_1d(ctx, shifted, N, static_cast<size_t>(k) * shifted->nb[1]);
        ggml_tensor* e = ggml_get_rows(ctx, p->audio_embeddings, ids);
        ea = ea ? ggml_add(ctx, ea, e) : e;
    }
    if (B > 1) {
        et = ggml_reshape_3d(ctx, et, H, S, B);
        ea = ggml_reshape_3d(ctx, ea, H, S, B);
    }
    return ggml_add(ctx, ggml_mul(ctx, et, inv_mask), ggml_mul(ctx, ea, mask));
}

// Shifted id of codebook k at one position.
int32_t shifted_id(const int32_t* ids_k, int s, bool audio, int k, int V) { return (audio ? ids_k[s] : 0) + k * V; }

// The attention's inputs of one layer in a single pass over the fused Q/K/V
// product, for sequences multiplied in BF16 on the CPU: per head the RMS norm
// with its weight row and the NEOX rotation, computed as ggml's operations
// compute them (sum of squares in double, angles advanced by repeated
// multiplication), then Q and K rows and the transposed V converted to BF16,
// the type the products would convert them to. It replaces a norm, a weight
// multiplication, a rotation and two copies per sequence, each a pass over
// memory and a barrier for the threads, and the products read Q without
// converting it.
//
// Output, per sequence one after another (element offsets q, k, v):
// Q [D, rows, Nh], K [D, keys, Nkv] and V^T [keys, D, Nkv], keys past the
// rows zero; with panels set, each head's K and V^T panel-packed for
// panel_mul_mat (keys are a multiple of the panel's rows).
struct AttentionInputs {
    struct Seq {
        int64_t first, rows, keys;
        size_t q, k, v;
    };
    int64_t D, Nh, Nkv;
    float eps, theta_scale;
    bool panels = false;
    std::vector<Seq> seqs;
    size_t total = 0;
    // cos and sin of the rotation angles of positions [0, table_rows), D/2
    // of each per position, made once with the graph.
    int64_t table_rows = 0;
    std::vector<float> cos_table, sin_table;
};

// The rotation angles' cos and sin at one position, as ggml's rotation
// computes them: the angle starts at the position and is multiplied by
// theta_scale from one pair of dimensions to the next.
void rotation_row(float position, float theta_scale, int64_t half, float* cosv, float* sinv) {
    float theta = position;
    for (int64_t i = 0; i < half; ++i) {
        cosv[i] = std::cos(theta);
        sinv[i] = std::sin(theta);
        theta *= theta_scale;
    }
}

// Rows per unit of work: V^T's rows are written 32 values (64 bytes) at a
// time, so two threads never share a cache line. With panels, one chunk is
// one panel of keys.
constexpr int64_t kAttnChunk = 32;
static_assert(kAttnChunk == kPanelRows, "a chunk of keys fills one panel");

// The operations below run only where the BF16 panel product runs (AVX-512
// with BF16 conversions).
#define OT_AVX512_BF16_TARGET __attribute__((target("avx512f,avx512bw,avx512bf16")))

// Mask of the first n lanes (n may exceed the width).
inline __mmask16 lanes16(int64_t n) { return n >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << n) - 1); }
inline __mmask32 lanes32(int64_t n) { return n >= 32 ? __mmask32(0xFFFFFFFFu) : __mmask32((1u << n) - 1); }

// One head of a row: the RMS norm with its weight row (squares summed in
// double lanes), then the NEOX rotation, written to dst in BF16. The same
// arithmetic as the scalar form in attention_inputs_rows, the sum's order
// aside.
OT_AVX512_BF16_TARGET void norm_rotate_head(const float* x, const float* w, const float* cs, const float* sn, int64_t D,
                                            float eps, ggml_bf16_t* dst) {
    const int64_t half = D / 2;
    const double sum = simd_sum_squares(x, D);
    const float mean = static_cast<float>(sum / static_cast<double>(D));
    const __m512 scale = _mm512_set1_ps(1.0f / std::sqrt(mean + eps));
    for (int64_t i = 0; i < half; i += 16) {
        const __mmask16 m = lanes16(half - i);
        const __m512 y0 =
            _mm512_mul_ps(_mm512_mul_ps(_mm512_maskz_loadu_ps(m, x + i), scale), _mm512_maskz_loadu_ps(m, w + i));
        const __m512 y1 = _mm512_mul_ps(_mm512_mul_ps(_mm512_maskz_loadu_ps(m, x + half + i), scale),
                                        _mm512_maskz_loadu_ps(m, w + half + i));
        const __m512 c = _mm512_maskz_loadu_ps(m, cs + i), sn_ = _mm512_maskz_loadu_ps(m, sn + i);
        const __m512 t0 = _mm512_sub_ps(_mm512_mul_ps(y0, c), _mm512_mul_ps(y1, sn_));
        const __m512 t1 = _mm512_add_ps(_mm512_mul_ps(y0, sn_), _mm512_mul_ps(y1, c));
        const __mmask32 mh = lanes32(std::min<int64_t>(16, half - i));
        _mm512_mask_storeu_epi16(dst + i, mh, _mm512_castsi256_si512((__m256i)_mm512_cvtneps_pbh(t0)));
        _mm512_mask_storeu_epi16(dst + half + i, mh, _mm512_castsi256_si512((__m256i)_mm512_cvtneps_pbh(t1)));
    }
}

// Up to 32 values of a row as BF16 (zeros past n and for a null row).
OT_AVX512_BF16_TARGET inline __m512i bf16_row32(const float* src, int64_t n) {
    if (!src) return _mm512_setzero_si512();
    const __m512 lo = _mm512_maskz_loadu_ps(lanes16(n), src);
    const __m512 hi = n > 16 ? _mm512_maskz_loadu_ps(lanes16(n - 16), src + 16) : _mm512_setzero_ps();
    return (__m512i)_mm512_cvtne2ps_pbh(hi, lo);
}

// One panel of keys [r0, r0 + 32) of a sequence, with panels: Q rows, the
// key heads' panel (rows gathered in kpanel, Nkv x 32 x D, then moved into
// panel order) and V^T's panels (two keys' values interleaved per pair row).
OT_AVX512_BF16_TARGET void attention_inputs_panel(const AttentionInputs& a, const AttentionInputs::Seq& s, int64_t r0,
                                                  const ggml_tensor* P, const float* w, const int32_t* pos,
                                                  ggml_bf16_t* out, std::vector<ggml_bf16_t>& kpanel) {
    const int64_t D = a.D, half = D / 2, heads = a.Nh + a.Nkv, voff = D * heads;
    std::vector<float> cosv, sinv;
    auto row_of = [&](int64_t r) {
        return r < s.rows ? reinterpret_cast<const float*>(static_cast<const char*>(P->data) +
                                                           static_cast<size_t>(s.first + r) * P->nb[1])
                          : nullptr;
    };
    for (int64_t i = 0; i < kAttnChunk; ++i) {
        const int64_t r = r0 + i;
        const float* x = row_of(r);
        if (!x) {
            for (int64_t g = 0; g < a.Nkv; ++g)
                std::fill_n(kpanel.begin() + (g * kAttnChunk + i) * D, D, ggml_bf16_t{0});
            continue;
        }
        const int32_t position = pos[s.first + r];
        const float *cs, *sn;
        if (position >= 0 && position < a.table_rows) {
            cs = a.cos_table.data() + static_cast<size_t>(position * half);
            sn = a.sin_table.data() + static_cast<size_t>(position * half);
        } else {
            cosv.resize(static_cast<size_t>(half));
            sinv.resize(static_cast<size_t>(half));
            rotation_row(static_cast<float>(position), a.theta_scale, half, cosv.data(), sinv.data());
            cs = cosv.data();
            sn = sinv.data();
        }
        for (int64_t h = 0; h < heads; ++h) {
            ggml_bf16_t* dst = h < a.Nh ? out + s.q + static_cast<size_t>((h * s.rows + r) * D)
                                        : kpanel.data() + ((h - a.Nh) * kAttnChunk + i) * D;
            norm_rotate_head(x + h * D, w + h * D, cs, sn, D, a.eps, dst);
        }
    }
    // K: pair p of key i goes to (p, i) of the panel (see panel_offset).
    for (int64_t g = 0; g < a.Nkv; ++g) {
        const ggml_bf16_t* src = kpanel.data() + g * kAttnChunk * D;
        ggml_bf16_t* panel = out + s.k + static_cast<size_t>((g * s.keys + r0) * D);
        for (int64_t p = 0; p < half; ++p)
            for (int64_t i = 0; i < kAttnChunk; ++i)
                std::memcpy(panel + (p * kAttnChunk + i) * 2, src + i * D + p * 2, 2 * sizeof(ggml_bf16_t));
    }
    // V^T: in a panel of rp channels, keys (2j, 2j + 1) form pair row j:
    // each channel's two values side by side.
    const __m512i lo_idx = _mm512_set_epi16(47, 15, 46, 14, 45, 13, 44, 12, 43, 11, 42, 10, 41, 9, 40, 8, 39, 7, 38, 6,
                                            37, 5, 36, 4, 35, 3, 34, 2, 33, 1, 32, 0);
    const __m512i hi_idx = _mm512_add_epi16(lo_idx, _mm512_set1_epi16(16));
    for (int64_t g = 0; g < a.Nkv; ++g) {
        for (int64_t first = 0; first < D; first += kPanelRows) {
            const int64_t rp = std::min(kPanelRows, D - first);
            ggml_bf16_t* panel = out + s.v + static_cast<size_t>(g * D * s.keys + first * s.keys + r0 * rp);
            const int64_t col = voff + g * D + first;
            for (int64_t i = 0; i < kAttnChunk; i += 2, panel += 2 * rp) {
                const float* x0 = row_of(r0 + i);
                const float* x1 = row_of(r0 + i + 1);
                const __m512i A = bf16_row32(x0 ? x0 + col : nullptr, rp);
                const __m512i B = bf16_row32(x1 ? x1 + col : nullptr, rp);
                _mm512_mask_storeu_epi16(panel, lanes32(2 * rp), _mm512_permutex2var_epi16(A, lo_idx, B));
                if (rp > 16)
                    _mm512_mask_storeu_epi16(panel + 32, lanes32(2 * rp - 32), _mm512_permutex2var_epi16(A, hi_idx, B));
            }
        }
    }
}

void attention_inputs_rows(ggml_tensor* dst, int ith, int nth, void* state) {
    const AttentionInputs& a = *static_cast<const AttentionInputs*>(state);
    const ggml_tensor* P = dst->src[0];     // [D * (Nh + 2 Nkv), N] F32
    const ggml_tensor* norm = dst->src[1];  // [D * (Nh + Nkv)] F32: each head's weight row
    const auto* pos = static_cast<const int32_t*>(dst->src[2]->data);
    const int64_t D = a.D, half = D / 2, heads = a.Nh + a.Nkv, voff = D * heads;
    const auto* w = static_cast<const float*>(norm->data);
    auto* out = static_cast<ggml_bf16_t*>(dst->data);
    int64_t units = 0;
    for (const AttentionInputs::Seq& s : a.seqs) units += (s.keys + kAttnChunk - 1) / kAttnChunk;
    const int64_t u0 = units * ith / nth, u1 = units * (ith + 1) / nth;
    std::vector<float> cosv(static_cast<size_t>(half)), sinv(static_cast<size_t>(half)), y(static_cast<size_t>(D)),
        t(static_cast<size_t>(D));
    const ggml_bf16_t zero = ggml_fp32_to_bf16(0.0f);
    std::vector<ggml_bf16_t> kb(static_cast<size_t>(std::max<int64_t>(D, kAttnChunk)), zero);
    std::vector<ggml_bf16_t> kpanel(a.panels ? static_cast<size_t>(a.Nkv * kAttnChunk * D) : 0);
    // Row r of key head g (D values from src), in K's layout.
    auto put_key = [&](const AttentionInputs::Seq& s, int64_t g, int64_t r, const ggml_bf16_t* src) {
        ggml_bf16_t* head = out + s.k + static_cast<size_t>(g * s.keys * D);
        if (!a.panels) {
            std::copy_n(src, D, head + r * D);
            return;
        }
        ggml_bf16_t* panel = head + r / kPanelRows * kPanelRows * D;
        for (int64_t d = 0; d < D; d += 2) std::copy_n(src + d, 2, panel + panel_offset(kPanelRows, r % kPanelRows, d));
    };
    // Keys [r0, r0 + n) of row c of the heads' V^T (c = g * D + channel).
    auto put_values = [&](const AttentionInputs::Seq& s, int64_t c, int64_t r0, int64_t n, const ggml_bf16_t* src) {
        const int64_t g = c / D, ch = c % D;
        ggml_bf16_t* head = out + s.v + static_cast<size_t>(g * D * s.keys);
        if (!a.panels) {
            std::copy_n(src, n, head + ch * s.keys + r0);
            return;
        }
        const int64_t first = ch / kPanelRows * kPanelRows, rp = std::min(kPanelRows, D - first);
        ggml_bf16_t* panel = head + first * s.keys;
        for (int64_t j = 0; j < n; j += 2) std::copy_n(src + j, 2, panel + panel_offset(rp, ch - first, r0 + j));
    };
    int64_t u = 0;
    for (const AttentionInputs::Seq& s : a.seqs) {
        for (int64_t r0 = 0; r0 < s.keys; r0 += kAttnChunk, ++u) {
            if (u < u0 || u >= u1) continue;
            if (a.panels) {
                attention_inputs_panel(a, s, r0, P, w, pos, out, kpanel);
                continue;
            }
            const int64_t r1 = std::min(s.keys, r0 + kAttnChunk);
            for (int64_t r = r0; r < r1; ++r) {
                if (r >= s.rows) {
                    std::fill_n(kb.begin(), D, zero);
                    for (int64_t g = 0; g < a.Nkv; ++g) put_key(s, g, r, kb.data());
                    continue;
                }
                const auto* x = reinterpret_cast<const float*>(static_cast<const char*>(P->data) +
                                                               static_cast<size_t>(s.first + r) * P->nb[1]);
                const int32_t position = pos[s.first + r];
                const float *cs = cosv.data(), *sn = sinv.data();
                if (position >= 0 && position < a.table_rows) {
                    cs = a.cos_table.data() + static_cast<size_t>(position * half);
                    sn = a.sin_table.data() + static_cast<size_t>(position * half);
                } else {
                    rotation_row(static_cast<float>(position), a.theta_scale, half, cosv.data(), sinv.data());
                }
                for (int64_t h = 0; h < heads; ++h) {
                    const float* xh = x + h * D;
                    const float* wh = w + h * D;
                    double sum = 0.0;
                    for (int64_t d = 0; d < D; ++d) sum += static_cast<double>(xh[d] * xh[d]);
                    const float mean = static_cast<float>(sum / static_cast<double>(D));
                    const float scale = 1.0f / std::sqrt(mean + a.eps);
                    for (int64_t d = 0; d < D; ++d) y[d] = xh[d] * scale * wh[d];
                    for (int64_t i = 0; i < half; ++i) {
                        const float x0 = y[i], x1 = y[i + half];
                        t[i] = x0 * cs[i] - x1 * sn[i];
                        t[i + half] = x0 * sn[i] + x1 * cs[i];
                    }
                    if (h < a.Nh) {
                        ggml_cpu_fp32_to_bf16(t.data(), out + s.q + static_cast<size_t>((h * s.rows + r) * D), D);
                    } else {
                        ggml_cpu_fp32_to_bf16(t.data(), kb.data(), D);
                        put_key(s, h - a.Nh, r, kb.data());
                    }
                }
            }
            // V^T: each of its rows gets this chunk's values, gathered and
            // converted together.
            float col[kAttnChunk];
            const int64_t filled = std::max<int64_t>(0, std::min(r1, s.rows) - r0);
            const char* v0 = static_cast<const char*>(P->data) + static_cast<size_t>(s.first + r0) * P->nb[1] +
                             static_cast<size_t>(voff) * sizeof(float);
            for (int64_t c = 0; c < a.Nkv * D; ++c) {
                for (int64_t j = 0; j < filled; ++j)
                    col[j] = reinterpret_cast<const float*>(v0 + static_cast<size_t>(j) * P->nb[1])[c];
                ggml_cpu_fp32_to_bf16(col, kb.data(), filled);
                std::fill(kb.begin() + filled, kb.begin() + (r1 - r0), zero);
                put_values(s, c, r0, r1 - r0, kb.data());
            }
        }
    }
}

// The attention's outputs of the sequences (src[k]: [D, group * rows, Nkv]
// F32, the query heads of a key head one after another) as rows of all
// heads ([D * Nh] per row, head by head), quantized for the output
// projection's Q8_0 panel product: one pass instead of a transposing copy
// per sequence and a quantization.
struct HeadsLayout {
    struct Seq {
        int64_t first, rows;
    };
    int64_t D, Nh, group;
    std::vector<Seq> seqs;
};

void gather_heads_rows(ggml_tensor* dst, int ith, int nth, void* state) {
    const HeadsLayout& h = *static_cast<const HeadsLayout*>(state);
    const int64_t N = dst->ne[1], K = h.D * h.Nh;
    std::vector<float> row(static_cast<size_t>(K));
    const int64_t n0 = N * ith / nth, n1 = N * (ith + 1) / nth;
    for (size_t k = 0; k < h.seqs.size(); ++k) {
        const HeadsLayout::Seq& s = h.seqs[k];
        const auto* av = static_cast<const float*>(dst->src[k]->data);
        const int64_t cols = h.group * s.rows;
        for (int64_t n = std::max(n0, s.first); n < std::min(n1, s.first + s.rows); ++n) {
            const int64_t r = n - s.first;
            for (int64_t head = 0; head < h.Nh; ++head) {
                const int64_t g = head / h.group, hq = head % h.group;
                std::copy_n(av + ((g * cols + hq * s.rows + r) * h.D), h.D, row.data() + head * h.D);
            }
            panel_q8_quantize_row(row.data(), K, static_cast<uint8_t*>(dst->data) + n * dst->nb[1]);
        }
    }
}

// The attention's weights in BF16, as the values' panel product takes them:
// softmax(x * scale + mask) of each row of src[0] (F32 [keys, rows, heads];
// keys a multiple of 16) with src[1] the mask (F32 [keys, rows], shared by
// the heads) or none; the scale is carried in the user pointer's bits. One
// operation instead of ggml's softmax and a conversion, each a pass over the
// weights and a barrier for the threads.
OT_AVX512_BF16_TARGET void softmax_bf16_rows(ggml_tensor* dst, int ith, int nth, void* scale_bits) {
    const ggml_tensor* X = dst->src[0];
    const ggml_tensor* mask = dst->src[1];
    const int64_t keys = X->ne[0], rows = X->ne[1], n = ggml_nrows(X);
    float scale;
    const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(scale_bits));
    std::memcpy(&scale, &bits, sizeof scale);
    const __m512 vs = _mm512_set1_ps(scale);
    std::vector<float> e(static_cast<size_t>(keys));
    const int64_t r0 = n * ith / nth, r1 = n * (ith + 1) / nth;
    for (int64_t r = r0; r < r1; ++r) {
        const auto* x = static_cast<const float*>(X->data) + r * keys;
        const float* m = mask ? static_cast<const float*>(mask->data) + (r % rows) * keys : nullptr;
        __m512 vmax = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
        for (int64_t k = 0; k < keys; k += 16) {
            __m512 v = _mm512_mul_ps(_mm512_loadu_ps(x + k), vs);
            if (m) v = _mm512_add_ps(v, _mm512_loadu_ps(m + k));
            _mm512_storeu_ps(e.data() + k, v);
            vmax = _mm512_max_ps(vmax, v);
        }
        const float mx = _mm512_reduce_max_ps(vmax);
        auto* y = static_cast<ggml_bf16_t*>(dst->data) + r * keys;
        if (mx == -std::numeric_limits<float>::infinity()) {  // nothing visible: all weights zero
            std::fill_n(y, keys, ggml_fp32_to_bf16(0.0f));
            continue;
        }
        const __m512 vm = _mm512_set1_ps(mx);
        __m512 vsum = _mm512_setzero_ps();
        for (int64_t k = 0; k < keys; k += 16) {
            const __m512 v = simd_exp_nonpositive(_mm512_sub_ps(_mm512_loadu_ps(e.data() + k), vm));
            _mm512_storeu_ps(e.data() + k, v);
            vsum = _mm512_add_ps(vsum, v);
        }
        const __m512 inv = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(vsum));
        for (int64_t k = 0; k < keys; k += 16) {
            const __m256bh h = _mm512_cvtneps_pbh(_mm512_mul_ps(_mm512_loadu_ps(e.data() + k), inv));
            std::memcpy(y + k, &h, sizeof h);
        }
    }
}

// A work queue kept in state for one product node; none without state.
const WorkQueue* new_work_queue(std::vector<std::shared_ptr<const void>>* state) {
    if (!state) return nullptr;
    auto queue = std::make_shared<WorkQueue>();
    state->push_back(queue);
    return queue.get();
}

}  // namespace

ggml_tensor* language_model_weight_product(ggml_context* ctx, bool panels, ggml_tensor* w, ggml_tensor* x,
                                           std::vector<std::shared_ptr<const void>>* state) {
    if (w->type == GGML_TYPE_I8) {
        return panel_q8_mul_mat(ctx, w, x, new_work_queue(state));
    }
    return panels && w->type == GGML_TYPE_BF16 ? panel_mul_mat(ctx, w, x, new_work_queue(state))
                                               : ggml_mul_mat(ctx, w, x);
}

ggml_tensor* language_model_build_layers(const Qwen3GraphCtx& g, ggml_tensor* x, const Qwen3DebugCb& debug) {
    ggml_context* ctx = g.ctx;
    const Qwen3Config& cfg = *g.cfg;
    const bool fp16_clamp = g.fp16_clamp;
    const int64_t D = cfg.key_length, Nh = cfg.head_count, Nkv = cfg.head_count_kv;
    const float eps = cfg.rms_epsilon;
    const float scale = 1.0f / std::sqrt(static_cast<float>(D));
    auto offer = [&](int layer, const char* stage, ggml_tensor* t) {
        if (debug) debug(layer, stage, t);
    };
    // The sequences: B of S rows each, or the segments one after another in
    // one run of N rows (B = 1). Everything but the attention works on rows
    // and serves them all at once.
    struct Seq {
        int64_t first, rows, keys;
        ggml_tensor* mask;
        ggml_tensor *kbuf = nullptr, *vbuf = nullptr;
    };
    std::vector<Seq> seqs;
    const bool segmented = !g.segments.empty();
    int64_t N = g.S;
    const int B = segmented ? 1 : g.B;
    if (segmented) {
        N = 0;
        for (const Qwen3Segment& sg : g.segments) {
            seqs.push_back({N, sg.rows, std::max<int64_t>(sg.keys, sg.rows), sg.attn_mask});
            N += sg.rows;
        }
    } else {
        seqs.push_back({0, g.S, std::max<int64_t>(g.S_keys, g.S), g.attn_mask});
    }
    // The attention's inputs in one operation of our own (see
    // AttentionInputs): on the CPU, with 16-bit keys, the fused Q/K/V
    // product and the fused Q/K norm, one sequence dimension, no clamping.
    std::shared_ptr<AttentionInputs> fused_inputs;
    if (g.cpu_op_state && !g.flash_attn && g.attn_type == GGML_TYPE_BF16 && B == 1 && !fp16_clamp && D % 2 == 0 &&
        Nkv > 0 && Nh % Nkv == 0) {
        bool all = true;
        for (int i = 0; i < static_cast<int>(cfg.block_count); ++i) {
            const Qwen3Layer& L = g.layers[i];
            all = all && L.wqkv && L.qk_norm && L.qk_norm->type == GGML_TYPE_F32 && ggml_is_contiguous(L.qk_norm) &&
                  ggml_nelements(L.qk_norm) == D * (Nh + Nkv);
        }
        if (all && g.positions->type == GGML_TYPE_I32) {
            fused_inputs = std::make_shared<AttentionInputs>();
            AttentionInputs& a = *fused_inputs;
            a.D = D;
            a.Nh = Nh;
            a.Nkv = Nkv;
            a.eps = eps;
            a.theta_scale = std::pow(cfg.rope_freq_base, -2.0f / static_cast<float>(D));
            a.panels = g.panels;
            for (const Seq& q : seqs) {
                a.table_rows = std::max(a.table_rows, q.keys);
                a.panels = a.panels && q.keys % kPanelRows == 0;
            }
            a.cos_table.resize(static_cast<size_t>(a.table_rows * D / 2));
            a.sin_table.resize(a.cos_table.size());
            for (int64_t r = 0; r < a.table_rows; ++r)
                rotation_row(static_cast<float>(r), a.theta_scale, D / 2, a.cos_table.data() + r * D / 2,
                             a.sin_table.data() + r * D / 2);
            for (const Seq& q : seqs) {
                AttentionInputs::Seq s{q.first, q.rows, q.keys, 0, 0, 0};
                s.q = a.total;
                s.k = s.q + static_cast<size_t>(D * q.rows * Nh);
                s.v = s.k + static_cast<size_t>(D * q.keys * Nkv);
                a.total = s.v + static_cast<size_t>(q.keys * D * Nkv);
                a.seqs.push_back(s);
            }
            g.cpu_op_state->push_back(fused_inputs);
        }
    }
    auto product = [&](ggml_tensor* w, ggml_tensor* in) {
        return language_model_weight_product(ctx, g.panels, w, in, g.cpu_op_state);
    };
    // With Q8_0 panels for every output projection, the attention's heads
    // go to it gathered and quantized by one operation (see HeadsLayout).
    std::shared_ptr<HeadsLayout> heads_q8;
    if (fused_inputs && seqs.size() <= GGML_MAX_SRC && (D * Nh) % 32 == 0) {
        bool all = true;
        for (int i = 0; i < static_cast<int>(cfg.block_count); ++i) all = all && g.layers[i].wo->type == GGML_TYPE_I8;
        if (all) {
            heads_q8 = std::make_shared<HeadsLayout>();
            heads_q8->D = D;
            heads_q8->Nh = Nh;
            heads_q8->group = Nh / Nkv;
            for (const Seq& q : seqs) heads_q8->seqs.push_back({q.first, q.rows});
            g.cpu_op_state->push_back(heads_q8);
        }
    }
    // A norm whose rows only Q8_0 panel products read is quantized in the
    // norm's own pass (unless a debug callback may want the rows).
    auto normed = [&](ggml_tensor* in, ggml_tensor* w, std::initializer_list<ggml_tensor*> readers, int i,
                      const char* stage) {
        bool q8 = !debug && w->type == GGML_TYPE_F32 && ggml_is_contiguous(w) && ggml_is_contiguous(in) &&
                  in->ne[0] % 32 == 0;
        for (ggml_tensor* m : readers) q8 = q8 && (!m || m->type == GGML_TYPE_I8);
        if (q8) return panel_q8_quantize_rms_norm(ctx, in, w, eps);
        ggml_tensor* h = rms(ctx, in, w, eps);
        offer(i, stage, h);
        return h;
    };
    // The layer after its attention output O: residual, norm, feed-forward, residual.
    auto finish_layer = [&](ggml_tensor* x, ggml_tensor* O, const Qwen3Layer& L, int i) {
        ggml_tensor* x1 = clamp16(ctx, ggml_add(ctx, x, O), fp16_clamp);
        ggml_tensor* h2 = normed(x1, L.ffn_norm, {L.w_gate_up, L.w_gate, L.w_up}, i, "norm2");
        ggml_tensor* G;
        if (L.w_gate_up && L.w_gate_up->type == GGML_TYPE_I8 && L.w_down->type == GGML_TYPE_I8 &&
            L.w_gate_up->ne[1] % 64 == 0) {
            // Only the down product reads it: quantized as it is made, or
            // from the gate/up product's rows when those are offered.
            G = h2->type == GGML_TYPE_I8 ? panel_q8_swiglu_product(ctx, L.w_gate_up, h2, new_work_queue(g.cpu_op_state))
                                         : panel_q8_quantize_swiglu(ctx, product(L.w_gate_up, h2));
        } else {
            G = L.w_gate_up ? ggml_swiglu(ctx, product(L.w_gate_up, h2))
                            : ggml_swiglu_split(ctx, product(L.w_gate, h2), product(L.w_up, h2));
        }
        ggml_tensor* M = product(L.w_down, G);
        offer(i, "mlp", M);
        ggml_tensor* out = clamp16(ctx, ggml_add(ctx, x1, M), fp16_clamp);
        offer(i, "out", out);
        return out;
    };
    // With a 16-bit attention type every layer's K and V^T go into two
    // buffers per sequence: the layers run one after another, each writing
    // its keys after the previous one's products have read theirs, and the
    // keys past the sequence's rows stay zero (the caller zeroes the buffers
    // once allocated).
    if (!g.flash_attn && g.attn_type != GGML_TYPE_F32 && !fused_inputs) {
        for (Seq& q : seqs) {
            q.kbuf = ggml_new_tensor_4d(ctx, g.attn_type, D, q.keys, Nkv, B);
            q.vbuf = ggml_new_tensor_4d(ctx, g.attn_type, q.keys, D, Nkv, B);
            for (ggml_tensor* t : {q.kbuf, q.vbuf}) {
                ggml_set_input(t);
                ggml_set_output(t);  // never given to another tensor by the allocator
                if (g.zeroed) g.zeroed->push_back(t);
            }
        }
    }
    // Several sequences put their attention outputs side by side here, each
    // layer in turn (the next layer writes after this one's product read it).
    ggml_tensor* abuf = nullptr;
    if (seqs.size() > 1) {
        abuf = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, Nh, N);
        ggml_set_input(abuf);
        ggml_set_output(abuf);
    }
    for (int i = 0; i < static_cast<int>(cfg.block_count); ++i) {
        const Qwen3Layer& L = g.layers[i];
        ggml_tensor* h = normed(x, L.attn_norm, {L.wqkv, L.wqk, L.wq, L.wk, L.wv}, i, "norm1");
        // Q, K and V as [D, heads, N, B]: views into a fused product (rows of
        // D values with the product's row stride), or the separate products.
        ggml_tensor *Q, *Kt, *Vt;
        ggml_tensor* P = nullptr;  // the fused product holding Q then K, if any
        auto heads = [&](ggml_tensor* F, int64_t first, int64_t n) {
            const size_t es = ggml_element_size(F);
            return ggml_view_4d(ctx, F, D, n, N, B, D * es, F->nb[1], F->nb[1] * N, first * es);
        };
        if (fused_inputs) {
            P = product(L.wqkv, h);
            ggml_tensor* args[] = {P, L.qk_norm, g.positions};
            ggml_tensor* T = ggml_custom_4d(ctx, GGML_TYPE_BF16, static_cast<int64_t>(fused_inputs->total), 1, 1, 1,
                                            args, 3, attention_inputs_rows, GGML_N_TASKS_MAX, fused_inputs.get());
            ggml_tensor* A = nullptr;
            std::vector<ggml_tensor*> values(seqs.size());  // per sequence [D, group * rows, Nkv]
            const size_t es = ggml_element_size(T);
            for (size_t k = 0; k < seqs.size(); ++k) {
                const Seq& q = seqs[k];
                const AttentionInputs::Seq& s = fused_inputs->seqs[k];
                // The query heads that share a key head lie one after another
                // in Q, so each key head's product takes all of theirs as one
                // operand of group * rows columns: half the products (each
                // costs the threads two barriers), twice the width.
                const int64_t group = Nh / Nkv, cols = group * q.rows;
                ggml_tensor* Qs = ggml_view_3d(ctx, T, D, cols, Nkv, D * es, D * cols * es, s.q * es);
                ggml_tensor* Ks = ggml_view_3d(ctx, T, D, q.keys, Nkv, D * es, D * q.keys * es, s.k * es);
                ggml_tensor* Vs = ggml_view_3d(ctx, T, q.keys, D, Nkv, q.keys * es, q.keys * D * es, s.v * es);
                auto attn_product = [&](ggml_tensor* a, ggml_tensor* b) {
                    return fused_inputs->panels ? panel_mul_mat(ctx, a, b, new_work_queue(g.cpu_op_state))
                                                : ggml_mul_mat(ctx, a, b);
                };
                ggml_tensor* W = attn_product(Ks, Qs);  // [keys, group * rows, Nkv]
                W = ggml_reshape_3d(ctx, W, q.keys, q.rows, Nh);
                if (fused_inputs->panels && (!q.mask || q.mask->type == GGML_TYPE_F32) && q.keys % 16 == 0) {
                    uint32_t bits;
                    std::memcpy(&bits, &scale, sizeof bits);
                    ggml_tensor* args[] = {W, q.mask};
                    W = ggml_custom_4d(ctx, GGML_TYPE_BF16, q.keys, q.rows, Nh, 1, args, q.mask ? 2 : 1,
                                       softmax_bf16_rows, GGML_N_TASKS_MAX,
                                       reinterpret_cast<void*>(static_cast<uintptr_t>(bits)));
                } else {
                    W = ggml_soft_max_ext(ctx, W, q.mask, scale, 0.0f);
                }
                ggml_tensor* AV = attn_product(Vs, ggml_reshape_3d(ctx, W, q.keys, cols, Nkv));
                if (heads_q8) {
                    values[k] = AV;
                    continue;
                }
                ggml_tensor* As =
                    ggml_permute(ctx, ggml_reshape_3d(ctx, AV, D, q.rows, Nh), 0, 2, 1, 3);  // [D, Nh, rows]
                if (!abuf) {
                    A = ggml_cont(ctx, As);
                } else {
                    A = ggml_set_inplace(ctx, A ? A : abuf, As, abuf->nb[1], abuf->nb[2], abuf->nb[3],
                                         static_cast<size_t>(q.first) * abuf->nb[2]);
                }
            }
            if (heads_q8) {
                // The heads' outputs of every sequence gathered into rows
                // and quantized for the output projection in one pass.
                A = ggml_custom_4d(ctx, GGML_TYPE_I8, panel_q8_quantized_row_bytes(D * Nh), N, 1, 1, values.data(),
                                   static_cast<int>(values.size()), gather_heads_rows, GGML_N_TASKS_MAX,
                                   heads_q8.get());
            } else {
                A = ggml_reshape_2d(ctx, A, D * Nh, N);
            }
            ggml_tensor* O = product(L.wo, A);
            offer(i, "attn", O);
            x = finish_layer(x, O, L, i);
            continue;
        }
        if (L.wqkv) {
            P = product(L.wqkv, h);
            Q = heads(P, 0, Nh);
            Kt = heads(P, D * Nh, Nkv);
            Vt = heads(P, D * (Nh + Nkv), Nkv);
        } else if (L.wqk) {
            P = product(L.wqk, h);
            Q = heads(P, 0, Nh);
            Kt = heads(P, D * Nh, Nkv);
            Vt = ggml_reshape_4d(ctx, product(L.wv, h), D, Nkv, N, B);
        } else {
            Q = ggml_reshape_4d(ctx, product(L.wq, h), D, Nh, N, B);
            Kt = ggml_reshape_4d(ctx, product(L.wk, h), D, Nkv, N, B);
            Vt = ggml_reshape_4d(ctx, product(L.wv, h), D, Nkv, N, B);
        }
        auto rope = [&](ggml_tensor* t) {
            return ggml_rope_ext(ctx, t, g.positions, nullptr, static_cast<int>(D), GGML_ROPE_TYPE_NEOX, 0,
                                 cfg.rope_freq_base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        };
        if (P && L.qk_norm) {
            // Q and K heads lie side by side in the fused product: one norm
            // (each head with its own weight row) and one rotation serve both,
            // two operations fewer, each of which costs the threads a barrier.
            ggml_tensor* QK = rope(ggml_mul(ctx, ggml_rms_norm(ctx, heads(P, 0, Nh + Nkv), eps),
                                            ggml_reshape_2d(ctx, L.qk_norm, D, Nh + Nkv)));  // [D, Nh + Nkv, N, B]
            Q = ggml_view_4d(ctx, QK, D, Nh, N, B, QK->nb[1], QK->nb[2], QK->nb[3], 0);
            Kt = ggml_view_4d(ctx, QK, D, Nkv, N, B, QK->nb[1], QK->nb[2], QK->nb[3], Nh * QK->nb[1]);
        } else {
            Q = rope(rms(ctx, Q, L.q_norm, eps));
            Kt = rope(rms(ctx, Kt, L.k_norm, eps));
        }
        Vt = clamp16(ctx, Vt, fp16_clamp);
        ggml_tensor* A = nullptr;  // [D, Nh, N, B]
        for (const Seq& q : seqs) {
            // This sequence's rows, as [D, rows, heads, B].
            auto mine = [&](ggml_tensor* t) {
                if (segmented)
                    t = ggml_view_4d(ctx, t, t->ne[0], t->ne[1], q.rows, t->ne[3], t->nb[1], t->nb[2], t->nb[3],
                                     q.first * t->nb[2]);
                return ggml_permute(ctx, t, 0, 2, 1, 3);
            };
            const int64_t R = q.rows, Sk = q.keys;
            ggml_tensor* Qs = mine(Q);
            ggml_tensor* Ks = mine(Kt);
            ggml_tensor* Vs = mine(Vt);
            ggml_tensor* As;  // [D, Nh, R, B], possibly not contiguous
            if (g.flash_attn) {
                As = ggml_flash_attn_ext(ctx, Qs, Ks, Vs, q.mask, scale, 0.0f, 0.0f);
                ggml_flash_attn_ext_set_prec(As, GGML_PREC_F32);
            } else {
                // Both products go through ggml's blocked kernels: their inner
                // extents (D, and the key count) must be multiples of the
                // kernel's width, so keys past the rows are zero rows hidden by
                // the mask. In a 16-bit type K and V are written, converted,
                // into the sequence's buffers (one copy each per layer; the
                // product converts Q and the weights itself); in F32 they are
                // padded copies, and the second operand of a product must be
                // contiguous.
                ggml_tensor *Kp, *Vc;  // [D, Sk, Nkv, B], [Sk, D, Nkv, B]
                ggml_tensor* VT = ggml_transpose(ctx, Vs);
                if (q.kbuf) {
                    ggml_tensor* kbuf = q.kbuf;
                    ggml_tensor* vbuf = q.vbuf;
                    ggml_tensor* kw = ggml_cpy(
                        ctx, Ks, ggml_view_4d(ctx, kbuf, D, R, Nkv, B, kbuf->nb[1], kbuf->nb[2], kbuf->nb[3], 0));
                    ggml_tensor* vw = ggml_cpy(
                        ctx, VT, ggml_view_4d(ctx, vbuf, R, D, Nkv, B, vbuf->nb[1], vbuf->nb[2], vbuf->nb[3], 0));
                    // The whole buffers, read after this layer's writes.
                    Kp = ggml_view_4d(ctx, kw, D, Sk, Nkv, B, kbuf->nb[1], kbuf->nb[2], kbuf->nb[3], 0);
                    Vc = ggml_view_4d(ctx, vw, Sk, D, Nkv, B, vbuf->nb[1], vbuf->nb[2], vbuf->nb[3], 0);
                } else {
                    const int pad = static_cast<int>(Sk - R);
                    Kp = pad > 0 ? ggml_pad(ctx, Ks, 0, pad, 0, 0) : Ks;
                    Vc = pad > 0 ? ggml_pad(ctx, VT, pad, 0, 0, 0) : ggml_cont(ctx, VT);
                }
                const bool lowp = q.kbuf != nullptr;
                ggml_tensor* W = ggml_mul_mat(ctx, Kp, lowp ? Qs : ggml_cont(ctx, Qs));  // [Sk, R, Nh, B]
                W = ggml_soft_max_ext(ctx, W, q.mask, scale, 0.0f);
                As = ggml_permute(ctx, ggml_mul_mat(ctx, Vc, W), 0, 2, 1, 3);
            }
            if (!abuf) {
                A = g.flash_attn ? As : ggml_cont(ctx, As);
            } else {
                // Each sequence writes its rows into the shared buffer, the
                // writes chained so that the product below follows them all.
                A = ggml_set_inplace(ctx, A ? A : abuf, As, abuf->nb[1], abuf->nb[2], abuf->nb[3],
                                     static_cast<size_t>(q.first) * abuf->nb[2]);
            }
        }
        A = B > 1 ? ggml_reshape_3d(ctx, A, D * Nh, N, B) : ggml_reshape_2d(ctx, A, D * Nh, N);
        ggml_tensor* O = product(L.wo, A);
        offer(i, "attn", O);
        x = finish_layer(x, O, L, i);
    }
    return rms(ctx, x, g.output_norm, eps);
}

std::vector<float> language_model_forward(LanguageModel* p, const int32_t* ids, const int32_t* audio_mask,
                                          const int32_t* attn_mask, int K, int S, const char* dump_dir,
                                          const char* dump_name) {
    if (K <= 0 || S <= 0) return {};
    if (K > p->num_audio_codebook) {
        ot_log(OT_LOG_ERROR, "[LM-Forward] K=%d exceeds num_audio_codebook=%d", K, p->num_audio_codebook);
        return {};
    }
    const int V = p->audio_vocab_size;
    std::vector<int32_t> shifted(static_cast<size_t>(K) * S), text(static_cast<size_t>(S));
    std::vector<float> mask(static_cast<size_t>(S)), inv(static_cast<size_t>(S));
    std::vector<int32_t> pos(static_cast<size_t>(S));
    for (int s = 0; s < S; ++s) {
        const bool audio = audio_mask[s] != 0;
        text[s] = ids[s];
        mask[s] = audio ? 1.0f : 0.0f;
        inv[s] = audio ? 0.0f : 1.0f;
        pos[s] = s;
        for (int k = 0; k < K; ++k)
            shifted[static_cast<size_t>(k) * S + s] = shifted_id(ids + static_cast<size_t>(k) * S, s, audio, k, V);
    }
    // Ids index embedding rows; values outside them would abort inside ggml.
    for (int s = 0; s < S; ++s) {
        if (mask[s] == 0.0f && (text[s] < 0 || text[s] >= p->n_text_rows)) {
            ot_log(OT_LOG_ERROR, "[LM-Forward] text id %d at position %d outside [0, %lld)", text[s], s,
                   (long long)p->n_text_rows);
            return {};
        }
        for (int k = 0; k < K; ++k) {
            const int32_t v = shifted[static_cast<size_t>(k) * S + s] - k * V;
            if (v < 0 || v >= V) {
                ot_log(OT_LOG_ERROR, "[LM-Forward] audio code %d at position %d outside [0, %d)", v, s, V);
                return {};
            }
        }
    }
    // Keys zero-padded for the attention's blocked kernels, hidden by the mask.
    const int Sk = p->flash_attn ? S : (S + kKeyPad - 1) / kKeyPad * kKeyPad;
    std::vector<ggml_fp16_t> attn;
    if (attn_mask || Sk != S) {
        attn.assign(static_cast<size_t>(Sk) * S, visible_f16(0));
        for (int q = 0; q < S; ++q)
            for (int k = 0; k < S; ++k)
                attn[static_cast<size_t>(q) * Sk + k] =
                    visible_f16(attn_mask ? attn_mask[static_cast<size_t>(q) * S + k] : 1);
    }

    ggml_init_params ip{};
    ip.mem_size = ggml_tensor_overhead() * kGraphNodes + ggml_graph_overhead_custom(kGraphNodes, false);
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    if (!ctx) return {};
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kGraphNodes, false);
    auto input = [&](ggml_type t, int64_t a, int64_t b, const char* name) {
        ggml_tensor* x = b ? ggml_new_tensor_2d(ctx, t, a, b) : ggml_new_tensor_1d(ctx, t, a);
        ggml_set_name(x, name);
        ggml_set_input(x);
        return x;
    };
    ggml_tensor* t_text = input(GGML_TYPE_I32, S, 0, "text_ids");
    ggml_tensor* t_shift = input(GGML_TYPE_I32, S, K, "shifted_ids");
    ggml_tensor* t_mask = input(GGML_TYPE_F32, 1, S, "mask");
    ggml_tensor* t_inv = input(GGML_TYPE_F32, 1, S, "inv_mask");
    ggml_tensor* t_pos = input(GGML_TYPE_I32, S, 0, "positions");
    ggml_tensor* t_attn = attn.empty() ? nullptr : input(GGML_TYPE_F16, Sk, S, "attn_mask");

    const bool dump = dump_dir && dump_name;
    ggml_tensor* emb = embed(ctx, p, t_text, t_shift, t_mask, t_inv, K, S, 1);
    // Dumped stages: the output of these layers, and the inner stages of layer 1.
    static const int kDumpLayers[] = {0, 1, 2, 3, 4, 5, 6, 13, 14, 15, 16, 17, 18, 19, 20};
    std::vector<std::pair<std::string, ggml_tensor*>> dumped;
    const std::string base = dump ? dump_name : "";
    Qwen3DebugCb keep;
    if (dump) {
        keep = [&](int layer, const char* stage, ggml_tensor* t) {
            const bool out = std::strcmp(stage, "out") == 0;
            if (out ? std::find(std::begin(kDumpLayers), std::end(kDumpLayers), layer) == std::end(kDumpLayers)
                    : layer != 1)
                return;
            dumped.emplace_back(base + "-l" + std::to_string(layer) + (out ? "" : "-" + std::string(stage)), t);
        };
    }
    Qwen3GraphCtx g;
    g.ctx = ctx;
    g.cfg = &p->config;
    g.layers = p->layers;
    g.output_norm = p->output_norm;
    g.positions = t_pos;
    g.attn_mask = t_attn;
    g.S = S;
    g.S_keys = Sk;
    g.B = 1;
    g.attn_type = language_model_attention_type(*p);
    g.flash_attn = p->flash_attn;
    g.fp16_clamp = p->fp16_clamp;
    g.panels = p->panels;
    std::vector<ggml_tensor*> zeroed;
    g.zeroed = &zeroed;
    std::vector<std::shared_ptr<const void>> op_state;  // read while the graph computes below
    if (p->backends.backend == p->backends.cpu_backend) g.cpu_op_state = &op_state;
    ggml_tensor* hidden = language_model_build_layers(g, emb, keep);
    ggml_tensor* logits =
        ggml_reshape_3d(ctx, language_model_weight_product(ctx, p->panels, p->audio_heads, hidden), V, K, S);
    ggml_set_name(logits, "audio_logits");
    ggml_set_output(logits);
    if (dump) {
        ggml_set_name(emb, "lm_inputs_embeds");
        ggml_set_name(hidden, "lm_last_hidden");
        for (ggml_tensor* t : {emb, hidden}) {
            ggml_set_output(t);
            ggml_build_forward_expand(gf, t);
        }
        for (auto& d : dumped) ggml_set_output(d.second), ggml_build_forward_expand(gf, d.second);
    }
    ggml_build_forward_expand(gf, logits);

    ggml_backend_sched_reset(p->sched);
    if (!ggml_backend_sched_alloc_graph(p->sched, gf)) {
        ot_log(OT_LOG_ERROR, "[LM-Forward] sched_alloc_graph failed (K=%d S=%d)", K, S);
        ggml_free(ctx);
        return {};
    }
    ggml_backend_tensor_set(t_text, text.data(), 0, text.size() * 4);
    ggml_backend_tensor_set(t_shift, shifted.data(), 0, shifted.size() * 4);
    ggml_backend_tensor_set(t_mask, mask.data(), 0, mask.size() * 4);
    ggml_backend_tensor_set(t_inv, inv.data(), 0, inv.size() * 4);
    ggml_backend_tensor_set(t_pos, pos.data(), 0, pos.size() * 4);
    if (t_attn) ggml_backend_tensor_set(t_attn, attn.data(), 0, attn.size() * 2);
    for (ggml_tensor* t : zeroed) ggml_backend_tensor_memset(t, 0, 0, ggml_nbytes(t));
    const ggml_status st = ggml_backend_sched_graph_compute(p->sched, gf);
    if (st != GGML_STATUS_SUCCESS) {
        ot_log(OT_LOG_ERROR, "[LM-Forward] graph_compute status=%d", static_cast<int>(st));
        ggml_backend_sched_reset(p->sched);
        ggml_free(ctx);
        return {};
    }
    std::vector<float> out(static_cast<size_t>(V) * K * S);
    ggml_backend_tensor_get(logits, out.data(), 0, out.size() * 4);
    if (dump) {
        DebugDumper dd;
        dd.enable(dump_dir);
        auto write = [&](ggml_tensor* t, const std::string& name) {
            std::vector<float> v(static_cast<size_t>(t->ne[0] * t->ne[1]));
            ggml_backend_tensor_get(t, v.data(), 0, v.size() * 4);
            const int32_t dims[2] = {static_cast<int32_t>(t->ne[1]), static_cast<int32_t>(t->ne[0])};
            debug_dump(dd, name.c_str(), v.data(), dims, 2);
        };
        write(emb, base + "-embed");
        for (auto& d : dumped) write(d.second, d.first);
        write(hidden, base);
    }
    ggml_backend_sched_reset(p->sched);
    ggml_free(ctx);
    return out;
}

int language_model_used_rows(const int32_t* vis, int S, int first, int count) {
    if (count <= 0 || S <= 0) return 0;
    if (!vis) return S;
    std::vector<char> need(static_cast<size_t>(S), 0);
    std::vector<int> todo;
    for (int q = first; q < first + count && q < S; ++q) {
        need[static_cast<size_t>(q)] = 1;
        todo.push_back(q);
    }
    int last = first + count - 1;
    while (!todo.empty()) {
        const int q = todo.back();
        todo.pop_back();
        const int32_t* row = vis + static_cast<size_t>(q) * S;
        for (int k = 0; k < S; ++k) {
            if (row[k] && !need[static_cast<size_t>(k)]) {
                need[static_cast<size_t>(k)] = 1;
                todo.push_back(k);
                last = std::max(last, k);
            }
        }
    }
    return std::min(last + 1, S);
}

void language_model_batch_init(LanguageModelBatch* c, const int32_t* audio_masks, const int32_t* attn_masks, int B,
                               int S) {
    c->batch = B;
    c->seq_len = S;
    c->audio_masks = audio_masks;
    c->attn_masks = attn_masks;
}

static void drop_graph(LanguageModel* p, LanguageModelBatch* c) {
    if (c->galloc) ggml_gallocr_free(c->galloc);
    c->galloc = nullptr;
    if (c->sched_used && p && p->sched) ggml_backend_sched_reset(p->sched);
    c->direct = c->sched_used = false;
    if (c->ctx) ggml_free(c->ctx);
    c->ctx = nullptr;
    c->graph = nullptr;
    c->items.clear();
    c->t_zeroed.clear();
    c->op_state.clear();
    c->rows = 0;
    c->built = false;
}

void language_model_batch_free(LanguageModel* p, LanguageModelBatch* c) {
    if (c) drop_graph(p, c);
}

namespace {

// Plans the items of a pass: which rows each one computes and which logits
// are read; pad_keys pads each item's keys to kKeyPad. With T >= 1 the pass reads the last T rows of item 0 and the
// first T rows of item 1; with T = 0 every row of every item.
std::vector<BatchedItem> plan_items(const LanguageModelBatch* c, int T, bool pad_keys) {
    const int B = c->batch, S = c->seq_len;
    std::vector<BatchedItem> items;
    for (int b = 0; b < B; ++b) {
        BatchedItem it;
        it.item = b;
        if (T >= 1) {
            if (b > 1) continue;
            it.out_first = b == 0 ? S - T : 0;
            it.out_rows = T;
        } else {
            it.out_first = 0;
            it.out_rows = S;
        }
        const int32_t* vis = c->attn_masks ? c->attn_masks + static_cast<size_t>(b) * S * S : nullptr;
        it.rows = language_model_used_rows(vis, S, it.out_first, it.out_rows);
        it.keys = pad_keys ? (it.rows + kKeyPad - 1) / kKeyPad * kKeyPad : it.rows;
        const size_t R = static_cast<size_t>(it.rows), Kk = static_cast<size_t>(it.keys);
        // A mask is needed when some row sees less than all keys. A row that
        // sees nothing inside the computed block (cut off from what it saw)
        // sees itself: its softmax must stay finite, since every row's values
        // enter the products, weighted by zero or not.
        if (vis || it.keys != it.rows) {
            it.attn.assign(R * Kk, -std::numeric_limits<float>::infinity());
            for (int q = 0; q < it.rows; ++q) {
                bool any = false;
                for (int k = 0; k < it.rows; ++k) {
                    if (!vis || vis[static_cast<size_t>(q) * S + k]) {
                        it.attn[static_cast<size_t>(q) * Kk + k] = 0.0f;
                        any = true;
                    }
                }
                if (!any) it.attn[static_cast<size_t>(q) * Kk + q] = 0.0f;
            }
        }
        items.push_back(std::move(it));
    }
    return items;
}

// The pass's rows: the items' rows one after another, with the inputs that
// stay the same for the whole generation.
void plan_rows(LanguageModelBatch* c) {
    const int S = c->seq_len;
    int N = 0;
    for (BatchedItem& it : c->items) {
        it.offset = N;
        N += it.rows;
    }
    c->rows = N;
    c->mask.assign(static_cast<size_t>(N), 0.0f);
    c->inv_mask.assign(static_cast<size_t>(N), 1.0f);
    c->positions.resize(static_cast<size_t>(N));
    for (const BatchedItem& it : c->items) {
        const int32_t* am = c->audio_masks ? c->audio_masks + static_cast<size_t>(it.item) * S : nullptr;
        for (int r = 0; r < it.rows; ++r) {
            const size_t n = static_cast<size_t>(it.offset + r);
            const bool audio = am && am[r] != 0;
            c->mask[n] = audio ? 1.0f : 0.0f;
            c->inv_mask[n] = audio ? 0.0f : 1.0f;
            c->positions[n] = r;
        }
    }
}

void set_fixed_inputs(const LanguageModelBatch& c) {
    ggml_backend_tensor_set(c.t_mask, c.mask.data(), 0, c.mask.size() * 4);
    ggml_backend_tensor_set(c.t_inv_mask, c.inv_mask.data(), 0, c.inv_mask.size() * 4);
    ggml_backend_tensor_set(c.t_positions, c.positions.data(), 0, c.positions.size() * 4);
    for (const BatchedItem& it : c.items) {
        if (!it.t_attn) continue;
        if (it.t_attn->type == GGML_TYPE_F32) {
            ggml_backend_tensor_set(it.t_attn, it.attn.data(), 0, it.attn.size() * 4);
        } else {
            std::vector<ggml_fp16_t> h(it.attn.size());
            ggml_fp32_to_fp16_row(it.attn.data(), h.data(), static_cast<int64_t>(h.size()));
            ggml_backend_tensor_set(it.t_attn, h.data(), 0, h.size() * 2);
        }
    }
    for (ggml_tensor* t : c.t_zeroed) ggml_backend_tensor_memset(t, 0, 0, ggml_nbytes(t));
}

}  // namespace

namespace {

bool forward_batched_into(LanguageModel* p, const int32_t* ids, LanguageModelBatch* c, int K, int T_audio,
                          const char* dump_dir, std::vector<float>& out) {
    if (!c) {
        ot_log(OT_LOG_ERROR, "[LM-Forward-Batched] ctx is NULL");
        return false;
    }
    const int B = c->batch, S = c->seq_len;
    if (B <= 0 || K <= 0 || S <= 0) return false;
    if (K > p->num_audio_codebook) {
        ot_log(OT_LOG_ERROR, "[LM-Forward-Batched] K=%d exceeds num_audio_codebook=%d", K, p->num_audio_codebook);
        return false;
    }
    if (S < T_audio) {
        ot_log(OT_LOG_ERROR, "[LM-Forward-Batched] T_audio=%d exceeds S=%d", T_audio, S);
        return false;
    }
    const int V = p->audio_vocab_size;
    const size_t per_item = static_cast<size_t>(K) * S * V;
    // The audio heads produce every codebook's logits.
    if (K != p->num_audio_codebook) {
        ot_log(OT_LOG_ERROR, "[LM-Forward-Batched] K=%d differs from num_audio_codebook=%d", K, p->num_audio_codebook);
        return false;
    }

    if (dump_dir || std::getenv("OSTREL_LOOP_FORWARD")) {
        std::vector<float>& all = out;
        all.clear();
        for (int b = 0; b < B; ++b) {
            std::string name = b == 0   ? "lm-hidden-step0-cond"
                               : b == 1 ? "lm-hidden-step0-uncond"
                                        : "lm-hidden-step0-b" + std::to_string(b);
            const int32_t* am = c->attn_masks ? c->attn_masks + static_cast<size_t>(b) * S * S : nullptr;
            std::vector<float> r = language_model_forward(p, ids + static_cast<size_t>(b) * K * S,
                                                          c->audio_masks + static_cast<size_t>(b) * S, am, K, S,
                                                          dump_dir, dump_dir ? name.c_str() : nullptr);
            if (r.size() != per_item) {
                ot_log(OT_LOG_ERROR, "[LM-Forward-Batched] dump-mode item %d returned %zu f32 (expected %zu)", b,
                       r.size(), per_item);
                return false;
            }
            all.insert(all.end(), r.begin(), r.end());
        }
        return true;
    }

    // Ids index embedding rows; values outside them would abort inside ggml.
    for (int b = 0; b < B; ++b) {
        const int32_t* item = ids + static_cast<size_t>(b) * K * S;
        for (int s = 0; s < S; ++s) {
            const bool audio = c->audio_masks && c->audio_masks[static_cast<size_t>(b) * S + s] != 0;
            if (!audio && (item[s] < 0 || item[s] >= p->n_text_rows)) {
                ot_log(OT_LOG_ERROR, "[LM-Forward-Batched] text id %d at position %d outside [0, %lld)", item[s], s,
                       (long long)p->n_text_rows);
                return false;
            }
            for (int k = 0; audio && k < K; ++k) {
                const int32_t code = item[static_cast<size_t>(k) * S + s];
                if (code < 0 || code >= V) {
                    ot_log(OT_LOG_ERROR, "[LM-Forward-Batched] audio code %d at position %d outside [0, %d)", code, s,
                           V);
                    return false;
                }
            }
        }
    }

    if (!c->built || K != c->built_k || T_audio != c->built_t) {
        drop_graph(p, c);
        c->items = plan_items(c, T_audio, !p->flash_attn);
        ggml_init_params ip{};
        ip.mem_size = ggml_tensor_overhead() * kGraphNodes + ggml_graph_overhead_custom(kGraphNodes, false);
        ip.no_alloc = true;
        c->ctx = ggml_init(ip);
        if (!c->ctx) return false;
        ggml_context* ctx = c->ctx;
        c->graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
        auto mk = [&](ggml_type t, std::initializer_list<int64_t> ne, const char* name, bool keep) {
            int64_t d[4] = {1, 1, 1, 1};
            int n = 0;
            for (int64_t v : ne) d[n++] = v;
            ggml_tensor* x = ggml_new_tensor(ctx, t, n, d);
            ggml_set_name(x, name);
            ggml_set_input(x);
            if (keep) ggml_set_output(x);  // never reused by the allocator
            return x;
        };
        plan_rows(c);
        const int64_t N = c->rows;
        c->text_ids.assign(static_cast<size_t>(N), 0);
        c->shifted.assign(static_cast<size_t>(N) * K, 0);
        c->t_text_ids = mk(GGML_TYPE_I32, {N}, "text_ids", false);
        c->t_shifted = mk(GGML_TYPE_I32, {N, K}, "shifted_ids", false);
        c->t_mask = mk(GGML_TYPE_F32, {1, N}, "mask", true);
        c->t_inv_mask = mk(GGML_TYPE_F32, {1, N}, "inv_mask", true);
        c->t_positions = mk(GGML_TYPE_I32, {N}, "positions", true);
        ggml_tensor* emb = embed(ctx, p, c->t_text_ids, c->t_shifted, c->t_mask, c->t_inv_mask, K, c->rows, 1);
        Qwen3GraphCtx g;
        g.ctx = ctx;
        g.cfg = &p->config;
        g.layers = p->layers;
        g.output_norm = p->output_norm;
        g.positions = c->t_positions;
        for (BatchedItem& it : c->items) {
            // Flash attention takes its mask in F16; the softmax adds an F32
            // mask with vector instructions, an F16 one value by value.
            const ggml_type mt = p->flash_attn ? GGML_TYPE_F16 : GGML_TYPE_F32;
            it.t_attn = it.attn.empty() ? nullptr : mk(mt, {it.keys, it.rows}, "attn_mask", true);
            g.segments.push_back({it.rows, it.keys, it.t_attn});
        }
        g.attn_type = language_model_attention_type(*p);
        g.flash_attn = p->flash_attn;
        g.fp16_clamp = p->fp16_clamp;
        g.panels = p->panels;
        g.zeroed = &c->t_zeroed;
        if (p->backends.backend == p->backends.cpu_backend) g.cpu_op_state = &c->op_state;
        ggml_tensor* hidden = language_model_build_layers(g, emb);
        for (BatchedItem& it : c->items) {
            // The audio heads only for the rows whose logits are read.
            ggml_tensor* read = ggml_view_2d(ctx, hidden, hidden->ne[0], it.out_rows, hidden->nb[1],
                                             static_cast<size_t>(it.offset + it.out_first) * hidden->nb[1]);
            it.t_logits =
                language_model_weight_product(ctx, p->panels, p->audio_heads, read, g.cpu_op_state);  // [K*V, out_rows]
            ggml_set_name(it.t_logits, it.item == 0 ? "cond_audio_logits" : "audio_logits");
            ggml_set_output(it.t_logits);
            ggml_build_forward_expand(c->graph, it.t_logits);
        }
        bool all_supported = true;
        for (int i = 0; i < ggml_graph_n_nodes(c->graph) && all_supported; ++i)
            all_supported = ggml_backend_supports_op(p->backend, ggml_graph_node(c->graph, i));
        if (all_supported) {
            c->galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(p->backend));
            if (c->galloc && ggml_gallocr_alloc_graph(c->galloc, c->graph)) {
                c->direct = true;
            } else if (c->galloc) {
                ggml_gallocr_free(c->galloc);
                c->galloc = nullptr;
            }
        }
        if (!c->direct) {
            ggml_backend_sched_reset(p->sched);
            if (!ggml_backend_sched_alloc_graph(p->sched, c->graph)) {
                ot_log(OT_LOG_ERROR, "[LM-Forward-Batched] sched_alloc_graph failed (B'=%d K=%d S=%d)", B, K, S);
                drop_graph(p, c);
                return false;
            }
            c->sched_used = true;
        }
        c->built_k = K;
        c->built_t = T_audio;
        if (c->direct) set_fixed_inputs(*c);
        c->built = true;
    }
    const size_t N = static_cast<size_t>(c->rows);
    for (const BatchedItem& it : c->items) {
        const int32_t* item = ids + static_cast<size_t>(it.item) * K * S;
        const int32_t* am = c->audio_masks ? c->audio_masks + static_cast<size_t>(it.item) * S : nullptr;
        for (int r = 0; r < it.rows; ++r) {
            const bool audio = am && am[r] != 0;
            const size_t n = static_cast<size_t>(it.offset + r);
            c->text_ids[n] = item[r];
            for (int k = 0; k < K; ++k)
                c->shifted[static_cast<size_t>(k) * N + n] =
                    shifted_id(item + static_cast<size_t>(k) * S, r, audio, k, V);
        }
    }
    ggml_backend_tensor_set(c->t_text_ids, c->text_ids.data(), 0, c->text_ids.size() * 4);
    ggml_backend_tensor_set(c->t_shifted, c->shifted.data(), 0, c->shifted.size() * 4);
    if (!c->direct) set_fixed_inputs(*c);
    const ggml_status st = c->direct ? ggml_backend_graph_compute(p->backend, c->graph)
                                     : ggml_backend_sched_graph_compute(p->sched, c->graph);
    if (st != GGML_STATUS_SUCCESS) {
        ot_log(OT_LOG_ERROR, "[LM-Forward-Batched] graph_compute status=%d", static_cast<int>(st));
        return false;
    }
    // The caller's buffer is overwritten in place: a generation reuses one
    // buffer for every step instead of touching fresh memory each time.
    const size_t blk = T_audio >= 1 ? static_cast<size_t>(T_audio) * K * V : per_item;
    const int blocks = T_audio >= 1 ? 2 : B;
    out.resize(blk * static_cast<size_t>(blocks));
    for (int b = 0; b < blocks; ++b) {
        auto it = std::find_if(c->items.begin(), c->items.end(), [b](const BatchedItem& x) { return x.item == b; });
        float* dst = out.data() + static_cast<size_t>(b) * blk;
        if (it == c->items.end()) std::fill(dst, dst + blk, 0.0f);
        else ggml_backend_tensor_get(it->t_logits, dst, 0, blk * 4);
    }
    return true;
}

}  // namespace

void language_model_forward_batched(LanguageModel* p, const int32_t* ids, LanguageModelBatch* c, int K, int T_audio,
                                    const char* dump_dir, std::vector<float>& out) {
    if (!forward_batched_into(p, ids, c, K, T_audio, dump_dir, out)) out.clear();
}

std::vector<float> language_model_forward_batched(LanguageModel* p, const int32_t* ids, LanguageModelBatch* c, int K,
                                                  int T_audio, const char* dump_dir) {
    std::vector<float> out;
    language_model_forward_batched(p, ids, c, K, T_audio, dump_dir, out);
    return out;
}

}  // namespace ot
