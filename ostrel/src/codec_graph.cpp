// Running the codec: decoding codes to audio and encoding audio to codes.
#include "codec_graph.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "codec.h"
#include "debug_dump.h"
#include "error.h"
#include "ggml-cpu.h"
#include "ostrel.h"

namespace ot {
namespace {

// Only whether the variable is set matters, not its value, and it is read again on every decode
// and encode call, so dumping can be switched per call.
bool dump_stages_enabled() { return std::getenv("OSTREL_DUMP_STAGES") != nullptr; }

// One graph in a temporary context, computed on the codec's scheduler.
class Graph {
public:
    // The context holds only tensor headers and the graph, sized for n_nodes of each. With
    // no_alloc the tensor data is placed later by the scheduler in run. If ggml_init fails, gf_
    // stays null and ok() reports false.
    explicit Graph(int n_nodes) {
        ggml_init_params p{};
        p.mem_size = ggml_tensor_overhead() * static_cast<size_t>(n_nodes) + ggml_graph_overhead_custom(n_nodes, false);
        p.no_alloc = true;
        ctx_ = ggml_init(p);
        if (ctx_) gf_ = ggml_new_graph_custom(ctx_, n_nodes, false);
    }
    // Freeing the context invalidates every tensor built in it, so callers read results with
    // get_f32 while the Graph is still in scope.
    ~Graph() {
        if (ctx_) ggml_free(ctx_);
    }
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    // Callers test this before ctx(), since every builder below dereferences the context.
    bool ok() const { return ctx_ && gf_; }
    ggml_context* ctx() const { return ctx_; }
    void expand(ggml_tensor* t) { ggml_build_forward_expand(gf_, t); }

    // Extents not given stay 1, and the rank is the count given: {T, 8} yields a 2-D tensor with
    // ne=(T, 8). Marking it as input makes the scheduler give it a buffer, and set_inputs fills
    // that buffer in run.
    ggml_tensor* input(ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
        int64_t d[4] = {1, 1, 1, 1};
        int n = 0;
        for (int64_t v : ne) d[n++] = v;
        ggml_tensor* t = ggml_new_tensor(ctx_, type, n, d);
        ggml_set_name(t, name);
        ggml_set_input(t);
        return t;
    }

    // Allocates, runs `set_inputs`, computes; `status` receives the compute status.
    // Returns false on a failed allocation or compute.
    bool run(ggml_backend_sched_t sched, const std::function<void()>& set_inputs, bool* alloc_failed = nullptr,
             int* status_out = nullptr) {
        // The reset drops the previous graph's allocation. set_inputs must run after the
        // allocation, because input tensors have no data before it. On success the allocation is
        // kept so outputs can be read, and the caller resets the scheduler afterwards.
        ggml_backend_sched_reset(sched);
        if (!ggml_backend_sched_alloc_graph(sched, gf_)) {
            if (alloc_failed) *alloc_failed = true;
            ggml_backend_sched_reset(sched);
            return false;
        }
        set_inputs();
        const ggml_status st = ggml_backend_sched_graph_compute(sched, gf_);
        if (status_out) *status_out = static_cast<int>(st);
        if (st != GGML_STATUS_SUCCESS) {
            ggml_backend_sched_reset(sched);
            return false;
        }
        return true;
    }

private:
    ggml_context* ctx_ = nullptr;
    ggml_cgraph* gf_ = nullptr;
};

// The tensor is read whole as F32, so it must be an F32 output of a graph that has run and whose
// scheduler has not been reset yet.
std::vector<float> get_f32(ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// False when the file cannot be written; the stage is then skipped.
bool write_raw(const std::string& file, const std::vector<float>& v) {
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return false;
    // An empty vector writes nothing and still counts as success.
    bool ok = v.empty() || std::fwrite(v.data(), sizeof(float), v.size(), f) == v.size();
    // fclose runs even when the write failed, so the file is always closed before returning.
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

// Reshapes [N] to [1, N] so a per-channel vector broadcasts along time over the time-major [L, C]
// activations.
ggml_tensor* bias_1c(ggml_context* ctx, ggml_tensor* b) { return ggml_reshape_2d(ctx, b, 1, ggml_nelements(b)); }

// conv over x [L, IC] with kernel [K, IC, OC] -> [L', OC] (+ bias).
ggml_tensor* conv1d(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int s, int p, int d, ggml_tensor* b = nullptr) {
    // ggml_conv_1d takes a 3-D input, so a batch of one is added and then dropped. For L=100, K=7,
    // p=3, d=1 and s=1, the output stays 100 steps long.
    ggml_tensor* in = ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], 1);
    ggml_tensor* y = ggml_conv_1d(ctx, w, in, s, p, d);
    y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
    if (b) y = ggml_add(ctx, y, bias_1c(ctx, b));
    return y;
}

// Computes x + inv * sin(alpha * x)^2 in five graph operations, with s.alpha and s.inv broadcast
// over x.
ggml_tensor* snake(ggml_context* ctx, ggml_tensor* x, const Snake& s) {
    ggml_tensor* y = ggml_mul(ctx, x, s.alpha);
    y = ggml_sin(ctx, y);
    y = ggml_sqr(ctx, y);
    y = ggml_mul(ctx, y, s.inv);
    return ggml_add(ctx, x, y);
}

// The residual add needs y to keep x's shape. Padding of 3*dilation gives that only for a 7-tap
// dilated kernel, the size res_unit_cm assumes.
ggml_tensor* res_unit(ggml_context* ctx, ggml_tensor* x, const DACResUnit& u) {
    ggml_tensor* y = snake(ctx, x, u.snake1);
    y = conv1d(ctx, u.conv1_w, y, 1, 3 * u.dilation, u.dilation, u.conv1_b);
    y = snake(ctx, y, u.snake2);
    y = conv1d(ctx, u.conv2_w, y, 1, 0, 1, u.conv2_b);
    return ggml_add(ctx, x, y);
}

// Linear layer over x [C_in, T]: W [C_in, C_out] -> [C_out, T] (+ bias).
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b) {
    // ggml_mul_mat contracts dimension 0 of w and x. The bias [C_out] then broadcasts over the T
    // columns.
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    if (b) y = ggml_add(ctx, y, b);
    return y;
}

// Normalises each column (one frame's channels) along ne[0]. The weight and bias are reshaped to
// [C, 1] so they broadcast over every frame.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    ggml_tensor* y = ggml_norm(ctx, x, 1e-5f);
    y = ggml_mul(ctx, y, ggml_reshape_2d(ctx, w, ggml_nelements(w), 1));
    return ggml_add(ctx, y, ggml_reshape_2d(ctx, b, ggml_nelements(b), 1));
}

// The copy makes the transposed tensor contiguous, which later reshapes and strided views rely on.
ggml_tensor* transpose_cont(ggml_context* ctx, ggml_tensor* x) { return ggml_cont(ctx, ggml_transpose(ctx, x)); }

// The decoder runs channel-major: activations [C, L], each time step a row
// of C channels, so a convolution is matrix products on shifted row views
// of its input (no im2col) and the per-channel parameters broadcast along
// rows.

// Snake of rows [ith/nth, (ith+1)/nth) of x [C, L] (contiguous): the steps
// of the ggml chain below, each rounded to single precision in the same
// order, in one pass over the row instead of five over the whole tensor.
void snake_rows(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* alpha, const ggml_tensor* inv, int ith,
                int nth, void*) {
    // The row ranges L*ith/nth come from integer products, so the threads' ranges are disjoint and
    // together cover all L rows. For L=10 and nth=4 they are [0,2), [2,5), [5,7) and [7,10).
    const int64_t C = x->ne[0], L = ggml_nrows(x);
    const auto* a = static_cast<const float*>(alpha->data);
    const auto* r = static_cast<const float*>(inv->data);
    for (int64_t l = L * ith / nth; l < L * (ith + 1) / nth; ++l) {
        const float* xs = static_cast<const float*>(x->data) + l * C;
        float* y = static_cast<float*>(dst->data) + l * C;
        for (int64_t c = 0; c < C; ++c) {
            // The multiply, sine, square, multiply and add each round to float in the same order
            // as the unfused chain in snake_cm.
            float v = std::sin(xs[c] * a[c]);
            v = v * v;
            v = v * r[c];
            y[c] = xs[c] + v;
        }
    }
}

// Snake over x [C, L] with alpha and its inverse stored [1, C]. `fused`
// (the graph runs on the CPU backend) computes it as one custom operation.
ggml_tensor* snake_cm(ggml_context* ctx, ggml_tensor* x, const Snake& s, bool fused) {
    const int64_t C = x->ne[0];
    // The fused operation reads raw float arrays indexed by channel. It is used only when every
    // operand is contiguous F32 and alpha and inv hold exactly C values; any other case falls back
    // to the broadcast chain.
    if (fused && x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && s.alpha->type == GGML_TYPE_F32 &&
        s.inv->type == GGML_TYPE_F32 && ggml_nelements(s.alpha) == C && ggml_nelements(s.inv) == C &&
        ggml_is_contiguous(s.alpha) && ggml_is_contiguous(s.inv))
        return ggml_map_custom3(ctx, x, s.alpha, s.inv, snake_rows, GGML_N_TASKS_MAX, nullptr);
    ggml_tensor* y = ggml_mul(ctx, x, ggml_reshape_2d(ctx, s.alpha, C, 1));
    y = ggml_sqr(ctx, ggml_sin(ctx, y));
    y = ggml_mul(ctx, y, ggml_reshape_2d(ctx, s.inv, C, 1));
    return ggml_add(ctx, x, y);
}

// Tap columns of a channel-major convolution, rows [ith/nth, (ith+1)/nth) of
// dst [K*IC, Lo] (F16): row l holds the input rows x[:, l + j*d - p] for the
// taps j = 0..K-1 one after another, zero where they fall outside x, in the
// operand type of the F16 kernel (the separate tap products converted the
// same values). K, d and p travel packed in the user pointer (8, 8 and 16
// bits): the operation has no parameters of its own.
void conv_taps_rows(ggml_tensor* dst, int ith, int nth, void* packed) {
    // conv_cm packs these values only after checking K and d against 0xff and p against 0xffff, so
    // the masks recover them exactly.
    const auto bits = reinterpret_cast<uintptr_t>(packed);
    const int64_t K = static_cast<int64_t>(bits & 0xff), d = static_cast<int64_t>((bits >> 8) & 0xff),
                  p = static_cast<int64_t>((bits >> 16) & 0xffff);
    const ggml_tensor* x = dst->src[0];
    const int64_t IC = x->ne[0], L = x->ne[1], Lo = dst->ne[1];
    const auto* xs = static_cast<const float*>(x->data);
    for (int64_t l = Lo * ith / nth; l < Lo * (ith + 1) / nth; ++l) {
        auto* row = static_cast<ggml_fp16_t*>(dst->data) + l * K * IC;
        for (int64_t j = 0; j < K; ++j) {
            // With K=7, d=1 and p=3, output row 0 reads source rows -3..3. Taps j=0..2 fall before
            // x and are zero-filled, as the padding would make them.
            const int64_t src = l + j * d - p;
            if (src < 0 || src >= L) std::memset(row + j * IC, 0, static_cast<size_t>(IC) * sizeof(ggml_fp16_t));
            else ggml_cpu_fp32_to_fp16(xs + src * IC, row + j * IC, IC);
        }
    }
}

// Convolution over x [IC, L] with stride 1, padding p and dilation d: w is
// [K*IC, OC] taps-major (element j*IC + ic of row oc), b [OC] or null.
// Returns [OC, L + 2p - d(K-1)]: the sum over taps j of w_j times the
// input's rows shifted by j*d. With `fused` (CPU backend, F16 weights) the
// taps' shifted rows are stacked into columns and multiplied in one product,
// whose inner extent K*IC suits the blocked kernel far better than K products
// of extent IC, and whose sum needs no additions of [OC, L] partial results.
ggml_tensor* conv_cm(ggml_context* ctx, ggml_tensor* w, int K, ggml_tensor* x, int p, int d, ggml_tensor* b,
                     bool fused) {
    // Lo is the usual stride-1 length. For L=100, K=7, d=3 and p=9 it is 100 + 18 - 18 = 100, so
    // the dilated residual convolutions keep the length.
    const int64_t IC = x->ne[0], OC = w->ne[1];
    const int64_t Lo = x->ne[1] + 2 * p - static_cast<int64_t>(d) * (K - 1);
    // K == 1 takes the loop below, where it is a single product over x itself. The check w->ne[0]
    // == K*IC makes sure the stacked columns line up with the taps-major weight rows.
    if (fused && K > 1 && K <= 0xff && d <= 0xff && p >= 0 && p <= 0xffff && w->type == GGML_TYPE_F16 &&
        x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && w->ne[0] == K * IC) {
        // The bit layout here must match the unpacking in conv_taps_rows: K in bits 0-7, d in bits
        // 8-15 and p in bits 16-31.
        const uintptr_t packed =
            static_cast<uintptr_t>(K) | static_cast<uintptr_t>(d) << 8 | static_cast<uintptr_t>(p) << 16;
        ggml_tensor* args[] = {x};
        ggml_tensor* cols = ggml_custom_4d(ctx, GGML_TYPE_F16, K * IC, Lo, 1, 1, args, 1, conv_taps_rows,
                                           GGML_N_TASKS_MAX, reinterpret_cast<void*>(packed));
        // w [K*IC, OC] times cols [K*IC, Lo] contracts over K*IC and gives [OC, Lo]. The bias [OC]
        // broadcasts over the columns.
        ggml_tensor* y = ggml_mul_mat(ctx, w, cols);
        return b ? ggml_add(ctx, y, b) : y;
    }
    // Zeros are added only along time (dimension 1), p rows on each side, so every tap's shifted
    // view stays inside xp.
    ggml_tensor* xp = p > 0 ? ggml_pad_ext(ctx, x, 0, 0, p, p, 0, 0, 0, 0) : x;
    ggml_tensor* y = nullptr;
    for (int j = 0; j < K; ++j) {
        // Tap j's weights are the IC elements starting at j*IC in each weight row, read with the
        // row stride of w.
        ggml_tensor* wj = ggml_view_2d(ctx, w, IC, OC, w->nb[1], static_cast<size_t>(j) * IC * ggml_element_size(w));
        // Tap j reads Lo rows of the padded input starting j*d rows in, which is the row shift of
        // that tap.
        ggml_tensor* xj = ggml_view_2d(ctx, xp, IC, Lo, xp->nb[1], static_cast<size_t>(j) * d * xp->nb[1]);
        ggml_tensor* yj = ggml_mul_mat(ctx, wj, xj);
        // The taps' [OC, Lo] products are summed one after another, so the loop costs K-1
        // additions on top of the K products.
        y = y ? ggml_add(ctx, y, yj) : yj;
    }
    return b ? ggml_add(ctx, y, b) : y;
}

// Transposed convolution's overlap-add, channel-major, rows [ith/nth,
// (ith+1)/nth) of dst [OC, Lo]: cols [K*OC, L] (element oc*K + k of column
// t) is the product of the weights and the input; output step t gets the
// bias plus cols(oc*K + k, i) for every input step i and tap k with
// i*s + k = t + p. The last `output_padding` steps of dst lie past the
// cropped signal and get the bias alone, as zero padding would. Stride s,
// padding p and output padding travel packed in the user pointer (8, 8 and 8
// bits).
void overlap_add_rows(ggml_tensor* dst, int ith, int nth, void* packed) {
    // The masks match the packing in codec_decode: stride in bits 0-7, padding in bits 8-15,
    // output padding in bits 16-23.
    const auto bits = reinterpret_cast<uintptr_t>(packed);
    const int64_t s = static_cast<int64_t>(bits & 0xff), p = static_cast<int64_t>((bits >> 8) & 0xff),
                  op = static_cast<int64_t>((bits >> 16) & 0xff);
    const ggml_tensor* cols = dst->src[0];
    const auto* bias = static_cast<const float*>(dst->src[1]->data);
    // K is recovered as KOC / OC, so cols must have exactly K*OC rows per input step.
    const int64_t OC = dst->ne[0], Lo = dst->ne[1], KOC = cols->ne[0], K = KOC / OC, L = cols->ne[1];
    const int64_t cropped = Lo - op;
    const auto* cs = static_cast<const float*>(cols->data);
    for (int64_t t = Lo * ith / nth; t < Lo * (ith + 1) / nth; ++t) {
        float* out = static_cast<float*>(dst->data) + t * OC;
        // Every output step starts from the bias. Steps past the cropped length stop there.
        std::memcpy(out, bias, static_cast<size_t>(OC) * sizeof(float));
        if (t >= cropped) continue;
        const int64_t abs = t + p;
        // Input steps whose taps reach abs: abs - K < i*s <= abs.
        const int64_t first = std::max<int64_t>(0, (abs - K + s) / s), last = std::min<int64_t>(L - 1, abs / s);
        for (int64_t i = first; i <= last; ++i) {
            const int64_t k = abs - i * s;
            // Column i stores its taps channel-major (oc*K + k). Starting at tap k and stepping by
            // K visits that tap for each output channel.
            const float* c = cs + i * KOC + k;
            for (int64_t oc = 0; oc < OC; ++oc) out[oc] += c[oc * K];
        }
    }
}

// Both convolutions keep the length (L + 6d - 6d for the 7-tap one), as the residual add requires.
ggml_tensor* res_unit_cm(ggml_context* ctx, ggml_tensor* x, const DACResUnit& u, bool fused) {
    ggml_tensor* y = snake_cm(ctx, x, u.snake1, fused);
    y = conv_cm(ctx, u.conv1_w, 7, y, 3 * u.dilation, u.dilation, u.conv1_b, fused);
    y = snake_cm(ctx, y, u.snake2, fused);
    y = conv_cm(ctx, u.conv2_w, 1, y, 0, 1, u.conv2_b, fused);
    return ggml_add(ctx, x, y);
}

}  // namespace

// codes are codebook-major: code q*T + t is codebook q at frame t. The result is the decoded
// samples, or empty on any rejected input or graph failure.
std::vector<float> codec_decode(Codec* c, const int32_t* codes, int K, int T) {
    if (K != kCodecCodebooks) {
        ot_log(OT_LOG_ERROR, "[PipelineCodec] codes have %d codebooks, expected %d", K, kCodecCodebooks);
        return {};
    }
    if (T < 1) {
        ot_log(OT_LOG_ERROR, "[PipelineCodec] n_frames must be > 0");
        return {};
    }
    // Codes index the codebooks directly; out-of-range values would make
    // ggml_get_rows abort the process.
    for (int64_t i = 0; i < static_cast<int64_t>(K) * T; ++i) {
        // i / T is the codebook and i % T the frame, following the codebook-major layout.
        if (codes[i] < 0 || codes[i] >= c->codebook_size) {
            ot_log(OT_LOG_ERROR, "[PipelineCodec] code %d at codebook %lld frame %lld is outside [0, %d)", codes[i],
                   (long long)(i / T), (long long)(i % T), c->codebook_size);
            return {};
        }
    }
    // The whole decoder is built as one graph, so 4096 must bound its nodes, the dump stages
    // included.
    Graph g(4096);
    if (!g.ok()) {
        ot_log(OT_LOG_ERROR, "[PipelineCodec] ggml_init failed for graph ctx");
        return {};
    }
    ggml_context* ctx = g.ctx();
    // ne=(T, 8) makes row q hold codebook q's T codes, which matches the layout of the codes array
    // copied in whole.
    ggml_tensor* in = g.input(GGML_TYPE_I32, {T, kCodecCodebooks}, "codes_in");
    ggml_tensor* sum = nullptr;
    for (int q = 0; q < kCodecCodebooks; ++q) {
        const RVQLayer& L = c->quantizers[q];
        // Each view covers row q, read through the row stride nb[1].
        ggml_tensor* idx = ggml_view_1d(ctx, in, T, static_cast<size_t>(q) * in->nb[1]);
        // The rows picked from embed are that codebook's vectors for each frame. project_out maps
        // them to the latent, and the eight results are summed as the quantised latent.
        ggml_tensor* e = ggml_get_rows(ctx, L.embed, idx);
        ggml_tensor* y = linear(ctx, L.project_out_w, e, L.project_out_b);
        sum = sum ? ggml_add(ctx, sum, y) : y;
    }
    ggml_set_name(sum, "rvq_out");
    ggml_tensor* fc2 = linear(ctx, c->fc2_w, sum, c->fc2_b);
    ggml_set_name(fc2, "fc2_out");

    // fc2's output [C, T] is channel-major already. Stages are dumped
    // time-major, the layout the reference compares.
    const bool dump = dump_stages_enabled();
    std::vector<ggml_tensor*> stages;
    // The transposed copies exist only in dump mode, so a normal decode adds no nodes for them.
    auto stage = [&](ggml_tensor* t, const std::string& name) {
        if (!dump) return;
        ggml_tensor* tm = transpose_cont(ctx, t);
        ggml_set_name(tm, name.c_str());
        stages.push_back(tm);
    };
    // The custom operation runs only on the CPU: elsewhere the scheduler would
    // move every activation across for it.
    const bool fused = c->backends.backend == c->backends.cpu_backend;
    // A 7-tap convolution with padding 3 keeps the T frames, as worked in conv_cm.
    ggml_tensor* x = conv_cm(ctx, c->dac.conv1_w, 7, fc2, 3, 1, c->dac.conv1_b, fused);
    stage(x, "dac_after_conv1");
    for (int i = 0; i < 5; ++i) {
        const DACDecoderBlock& b = c->dac.blocks[i];
        ggml_tensor* y = snake_cm(ctx, x, b.snake1, fused);
        // One product gives every tap's contribution for each input step, [K*OC, L]. Both branches
        // below then overlap-add these columns.
        ggml_tensor* cols = ggml_mul_mat(ctx, b.conv_t1_w, y);
        if (fused && b.stride <= 0xff && b.padding <= 0xff && b.output_padding <= 0xff &&
            b.conv_t1_b->type == GGML_TYPE_F32 && ggml_is_contiguous(b.conv_t1_b)) {
            // Transposed-convolution length, shown with assumed values L=10, stride 8, kernel 16,
            // padding 4 and no output padding: 9*8 + 16 - 8 = 80, which is L times the stride.
            const int64_t Lo = (cols->ne[1] - 1) * b.stride + b.kernel - 2 * b.padding + b.output_padding;
            const uintptr_t packed = static_cast<uintptr_t>(b.stride) | static_cast<uintptr_t>(b.padding) << 8 |
                                     static_cast<uintptr_t>(b.output_padding) << 16;
            ggml_tensor* args[] = {cols, b.conv_t1_b};
            x = ggml_custom_4d(ctx, GGML_TYPE_F32, b.out_ch, Lo, 1, 1, args, 2, overlap_add_rows, GGML_N_TASKS_MAX,
                               reinterpret_cast<void*>(packed));
        } else {
            // col2im returns time-major [L, C]. The zero output padding appended at the end of
            // time and the bias added after the transpose give the same tail as overlap_add_rows.
            x = ggml_col2im_1d(ctx, cols, b.stride, b.out_ch, b.padding);  // [L, C]
            if (b.output_padding > 0) x = ggml_pad(ctx, x, b.output_padding, 0, 0, 0);
            x = ggml_add(ctx, transpose_cont(ctx, x), b.conv_t1_b);
        }
        for (const auto& u : b.res_units) x = res_unit_cm(ctx, x, u, fused);
        stage(x, "dac_after_blk" + std::to_string(i));
    }
    x = snake_cm(ctx, x, c->dac.snake1, fused);
    // The final convolution has a single output channel, so its data are the samples in time
    // order.
    x = conv_cm(ctx, c->dac.conv2_w, 7, x, 3, 1, c->dac.conv2_b, fused);  // [1, L]: the samples in order
    ggml_set_name(x, "audio_out");
    ggml_set_output(x);
    // The dumped tensors are not reached from x. They have to be expanded into the graph and
    // marked as outputs, or the scheduler would neither compute them nor keep their buffers.
    if (dump) {
        ggml_set_output(sum);
        ggml_set_output(fc2);
        for (auto* s : stages) ggml_set_output(s);
        g.expand(sum);
        g.expand(fc2);
        for (auto* s : stages) g.expand(s);
    }
    g.expand(x);

    bool alloc_failed = false;
    int status = 0;
    if (!g.run(
            c->sched, [&] { ggml_backend_tensor_set(in, codes, 0, sizeof(int32_t) * kCodecCodebooks * T); },
            &alloc_failed, &status)) {
        if (alloc_failed) {
            ot_log(OT_LOG_ERROR, "[PipelineCodec] gallocr_alloc_graph failed");
        } else {
            ot_log(OT_LOG_ERROR, "[PipelineCodec] graph_compute status=%d", status);
        }
        return {};
    }
    // The samples are read before the dumps and before the reset that releases the buffers.
    std::vector<float> audio = get_f32(x);
    if (dump) {
        std::vector<ggml_tensor*> all = {sum, fc2};
        all.insert(all.end(), stages.begin(), stages.end());
        for (ggml_tensor* t : all) {
            // Each file is named gen_<tensor name>.raw and written to the current working
            // directory.
            const std::string file = std::string("gen_") + ggml_get_name(t) + ".raw";
            const std::vector<float> v = get_f32(t);
            // A file that cannot be written is skipped without a log line, and decoding still
            // returns the audio.
            if (!write_raw(file, v)) continue;
            ot_log(OT_LOG_INFO, "[PipelineCodec] Dumped %s: %zu f32 values, ne=(%lld, %lld, %lld, %lld)", file.c_str(),
                   v.size(), (long long)t->ne[0], (long long)t->ne[1], (long long)t->ne[2], (long long)t->ne[3]);
        }
    }
    // Releases the graph allocation kept by a successful run.
    ggml_backend_sched_reset(c->sched);
    return audio;
}

// Rational polyphase resampler from R to 16 kHz; R must be positive. With R=24000: gcd 8000 gives
// a=3 and b=2, base=1.98, width=ceil(18/1.98)=10 and taps=2*10+3=23. Output i uses phase i%b of
// the filter bank starting at padded input (i/b)*a.
std::vector<float> codec_resample_to_16k(const float* in, size_t n, int R) {
    // Equal rates return a plain copy; only an allocation failure makes the result empty.
    if (R == 16000) {
        try {
            return std::vector<float>(in, in + n);
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "[Audio-Resample] OOM passthrough buffer (%zu bytes)\n", n * sizeof(float));
            return {};
        }
    }
    const int g = std::gcd(R, 16000);
    const int a = R / g, b = 16000 / g;
    const double base = std::min(a, b) * 0.99;
    const int width = static_cast<int>(std::ceil(6.0 * a / base));
    const int taps = 2 * width + a;
    std::vector<float> filt(static_cast<size_t>(b) * taps);
    for (int j = 0; j < b; ++j) {
        for (int k = 0; k < taps; ++k) {
            // Each tap's time offset from phase j's output position, scaled by the cutoff base
            // (0.99 of the lower rate). It is clamped to six zero crossings on each side.
            double t = ((static_cast<double>(k) - width) / a - static_cast<double>(j) / b) * base;
            t = std::max(-6.0, std::min(6.0, t));
            const double x = t * M_PI;
            // A squared-cosine window that falls to zero at t = ±6 tapers the sinc. The factor
            // base/a sets the filter's cutoff and gain.
            const double window = std::cos(x / 6.0 / 2.0) * std::cos(x / 6.0 / 2.0);
            const double sinc = x == 0.0 ? 1.0 : std::sin(x) / x;
            filt[static_cast<size_t>(j) * taps + k] = static_cast<float>(sinc * window * base / a);
        }
    }
    // The output length rounds up: 48000 samples at R=24000 give 32000.
    const double md = std::ceil(static_cast<double>(n) * 16000.0 / R);
    // md is below 1 only when n is 0, which returns empty.
    if (md < 1) return {};
    const size_t m = static_cast<size_t>(md);
    std::vector<float> out, padded;
    try {
        out.assign(m, 0.0f);
        // width zeros are placed before the input, and the tail leaves room for the last windows.
        // The bounds test in the loop covers any read beyond it.
        padded.assign(n + 2 * static_cast<size_t>(width) + a, 0.0f);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "[Audio-Resample] OOM output buffer\n");
        return {};
    }
    std::copy(in, in + n, padded.begin() + width);
    for (size_t i = 0; i < m; ++i) {
        // Groups of b outputs share one input start, which advances by a samples per group.
        const size_t start = (i / b) * a;
        const float* f = &filt[(i % b) * taps];
        float acc = 0.0f;
        for (int k = 0; k < taps; ++k) {
            const size_t pi = start + k;
            acc += (pi < padded.size() ? padded[pi] : 0.0f) * f[k];
        }
        out[i] = acc;
    }
    return out;
}

// Runs the acoustic encoder time-major ([L, C] activations) with the generic conv1d and snake. The
// result is the final convolution's data with time fastest, and empty on short or failed input.
std::vector<float> codec_encode_acoustic(Codec* c, const float* audio, int n) {
    if (n <= 0 || !audio) return {};
    // Inputs shorter than 480 samples return empty before any graph is built.
    if (n < kCodecSamplesPerFrame / 2) return {};  // too short for the strided stack
    Graph g(4096);
    if (!g.ok()) return {};
    ggml_context* ctx = g.ctx();
    ggml_tensor* in = g.input(GGML_TYPE_F32, {n, 1}, "audio_in");
    ggml_tensor* x = conv1d(ctx, c->dac_enc.conv1_w, in, 1, 3, 1, c->dac_enc.conv1_b);
    for (const auto& b : c->dac_enc.blocks) {
        for (const auto& u : b.res_units) x = res_unit(ctx, x, u);
        x = snake(ctx, x, b.snake1);
        x = conv1d(ctx, b.conv1_w, x, b.stride, b.padding, 1, b.conv1_b);
    }
    x = snake(ctx, x, c->dac_enc.snake1);
    x = conv1d(ctx, c->dac_enc.conv2_w, x, 1, 1, 1, c->dac_enc.conv2_b);
    ggml_set_output(x);
    g.expand(x);
    // Shapes are fixed when the graph is built, so an input that collapses to no frames is
    // rejected without running.
    if (x->ne[0] < 1) return {};
    if (!g.run(c->sched, [&] { ggml_backend_tensor_set(in, audio, 0, sizeof(float) * static_cast<size_t>(n)); }))
        return {};
    std::vector<float> out = get_f32(x);
    ggml_backend_sched_reset(c->sched);
    return out;
}

// Mirrors the acoustic encoder's strided length arithmetic with integer division. For n=48000 the
// steps give 5999, 1199, 299, 149 and 49, so 50 frames result, one per 960 samples.
int codec_predict_acoustic_frames(int n) { return (((((((n - 8) / 8 - 3) / 5 - 3) / 4 - 1) / 2 - 1) / 3) + 1); }

// Output is codebook-major, 8*T codes, the layout codec_decode takes. HuBERT features from the 16
// kHz copy and acoustic features from the input at its own rate must come out with the same frame
// count T, or the call returns empty.
std::vector<int32_t> codec_encode(Codec* c, const float* audio, int n, const char* dump_dir) {
    if (n <= 0 || !audio || c->sample_rate <= 0) return {};
    const std::vector<float> a16 = codec_resample_to_16k(audio, static_cast<size_t>(n), c->sample_rate);
    if (a16.empty()) return {};
    const int M = static_cast<int>(a16.size());
    DebugDumper dd;
    if (dump_dir) {
        dd.enable(dump_dir);
        const int32_t dims[1] = {M};
        debug_dump(dd, "ref-audio-16k", a16.data(), dims, 1);
    }

    // ---- HuBERT ----
    std::vector<float> sem;  // [768, T_s] frame-major
    int Ts = 0;
    {
        // M + 320 is the length of the padded input built below, with 160 zeros on each side.
        if (M + 320 < 400) return {};  // shorter than one HuBERT frame
        Graph g(16384);
        if (!g.ok()) return {};
        ggml_context* ctx = g.ctx();
        ggml_tensor* in = g.input(GGML_TYPE_F32, {M + 320, 1}, "audio");
        ggml_tensor* x = in;
        for (int i = 0; i < 7; ++i) {
            const HubertConvLayer& l = c->hubert_feat.layers[i];
            x = conv1d(ctx, l.conv_w, x, l.stride, 0, 1);
            // Reshaping to 512 groups of one channel each lets group norm normalise every channel
            // over time. The per-channel affine follows.
            if (l.has_norm) {
                ggml_tensor* y = ggml_reshape_3d(ctx, x, x->ne[0], 1, 512);
                y = ggml_group_norm(ctx, y, 512, 1e-5f);
                x = ggml_reshape_2d(ctx, y, x->ne[0], 512);
                x = ggml_mul(ctx, x, bias_1c(ctx, l.norm_w));
                x = ggml_add(ctx, x, bias_1c(ctx, l.norm_b));
            }
            x = ggml_gelu_erf(ctx, x);
        }
        const int64_t T = x->ne[0];
        std::vector<std::pair<const char*, ggml_tensor*>> stages;
        stages.emplace_back("hubert-feat-extract", x);  // [T, 512]
        // In [512, T] each column is one frame, so layer_norm normalises over channels.
        ggml_tensor* h = transpose_cont(ctx, x);        // [512, T]
        h = layer_norm(ctx, h, c->hubert_proj.ln_w, c->hubert_proj.ln_b);
        stages.emplace_back("hubert-feat-proj-ln", h);
        h = linear(ctx, c->hubert_proj.proj_w, h, c->hubert_proj.proj_b);  // [768, T]
        stages.emplace_back("hubert-feat-proj", h);

        ggml_tensor* ht = transpose_cont(ctx, h);  // [T, 768]
        ggml_tensor* joined = nullptr;
        // Grouped positional convolution: 16 groups of 48 channels (16*48 = 768). Each group uses
        // a 128-tap kernel with padding 64, which gives T + 128 - 127 = T + 1 frames.
        for (int gi = 0; gi < 16; ++gi) {
            ggml_tensor* xs = ggml_view_2d(ctx, ht, T, 48, ht->nb[1], static_cast<size_t>(gi) * 48 * ht->nb[1]);
            ggml_tensor* w = c->hubert_pos.conv_w;
            ggml_tensor* ws =
                ggml_view_3d(ctx, w, 128, 48, 48, w->nb[1], w->nb[2], static_cast<size_t>(gi) * 48 * w->nb[2]);
            ggml_tensor* bs = ggml_view_1d(ctx, c->hubert_pos.conv_b, 48, static_cast<size_t>(gi) * 48 * sizeof(float));
            ggml_tensor* y = conv1d(ctx, ws, ggml_cont(ctx, xs), 1, 64, 1, bs);
            joined = joined ? ggml_concat(ctx, joined, y, 1) : y;
        }
        // Keeps the first T of the T+1 frames, so the positional term lines up with h.
        ggml_tensor* pos = ggml_cont(ctx, ggml_view_2d(ctx, joined, T, 768, joined->nb[1], 0));
        pos = ggml_gelu_erf(ctx, pos);
        h = ggml_add(ctx, h, transpose_cont(ctx, pos));
        h = layer_norm(ctx, h, c->hubert_enc_norm.w, c->hubert_enc_norm.b);
        stages.emplace_back("hubert-enc-init", h);
        ggml_tensor* acc = h;
        for (int l = 0; l < 12; ++l) {
            const HubertLayer& L = c->hubert_layers[l];
            // Twelve heads of 64 channels; the 0.125 below is 1/sqrt(64). No mask is applied, so
            // every frame attends to all frames.
            ggml_tensor* q = ggml_reshape_3d(ctx, linear(ctx, L.q_w, h, L.q_b), 64, 12, T);
            ggml_tensor* k = ggml_reshape_3d(ctx, linear(ctx, L.k_w, h, L.k_b), 64, 12, T);
            ggml_tensor* v = ggml_reshape_3d(ctx, linear(ctx, L.v_w, h, L.v_b), 64, 12, T);
            q = ggml_permute(ctx, q, 0, 2, 1, 3);                               // [64, T, 12]
            k = ggml_permute(ctx, k, 0, 2, 1, 3);                               // [64, T, 12]
            // v is made [T, 64, 12] so the product with the softmax contracts over key frames.
            v = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));               // [T, 64, 12]
            ggml_tensor* s = ggml_scale(ctx, ggml_mul_mat(ctx, k, q), 0.125f);  // [Tk, Tq, 12]
            s = ggml_soft_max(ctx, s);
            ggml_tensor* o = ggml_mul_mat(ctx, v, s);              // [64, Tq, 12]
            o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));  // [64, 12, T]
            o = ggml_reshape_2d(ctx, o, 768, T);
            ggml_tensor* a = linear(ctx, L.o_w, o, L.o_b);
            h = layer_norm(ctx, ggml_add(ctx, h, a), L.ln_w, L.ln_b);
            ggml_tensor* f =
                linear(ctx, L.ffn_out_w, ggml_gelu_erf(ctx, linear(ctx, L.ffn_in_w, h, L.ffn_in_b)), L.ffn_out_b);
            h = layer_norm(ctx, ggml_add(ctx, h, f), L.final_ln_w, L.final_ln_b);
            // acc sums the encoder input and all 12 layer outputs, 13 states in all. The
            // 0.07692308 below is 1/13, which makes it their mean.
            acc = ggml_add(ctx, acc, h);
            static const char* const names[12] = {"hubert-l0", nullptr,     nullptr, nullptr,
                                                  nullptr,     "hubert-l5", nullptr, "hubert-l7",
                                                  nullptr,     "hubert-l9", nullptr, "hubert-l11"};
            if (names[l]) stages.emplace_back(names[l], h);
        }
        Ts = static_cast<int>(T / 2);
        if (Ts < 1) return {};
        ggml_tensor* mean = ggml_scale(ctx, acc, 0.07692308f);
        // A row stride of two frames keeps frames 0, 2, 4 and so on. With T=101, Ts=50 and frames
        // 0..98 are kept.
        ggml_tensor* feat = ggml_cont(ctx, ggml_view_2d(ctx, mean, 768, Ts, 2 * mean->nb[1], 0));
        ggml_set_output(feat);
        if (dump_dir)
            for (auto& s : stages) {
                ggml_set_output(s.second);
                g.expand(s.second);
            }
        g.expand(feat);
        std::vector<float> padded(static_cast<size_t>(M) + 320, 0.0f);
        std::copy(a16.begin(), a16.end(), padded.begin() + 160);
        if (!g.run(c->sched, [&] { ggml_backend_tensor_set(in, padded.data(), 0, padded.size() * sizeof(float)); }))
            return {};
        sem = get_f32(feat);
        if (dump_dir) {
            for (auto& s : stages) {
                const std::vector<float> v = get_f32(s.second);
                // Dumped dimensions are listed outermost first, so ne[1] comes before ne[0].
                const int32_t dims[2] = {static_cast<int32_t>(s.second->ne[1]), static_cast<int32_t>(s.second->ne[0])};
                debug_dump(dd, s.first, v.data(), dims, 2);
            }
            const int32_t dims[2] = {Ts, 768};
            debug_dump(dd, "ref-hubert-features", sem.data(), dims, 2);
        }
        ggml_backend_sched_reset(c->sched);
    }

    // ---- semantic encoder ----
    std::vector<float> sem_out;  // [T_s, 768] channel-major
    {
        std::vector<float> sem_in(static_cast<size_t>(Ts) * 768);
        // Turns frame-major HuBERT features into time-fastest channel rows, the [L, C] layout
        // conv1d takes.
        for (int t = 0; t < Ts; ++t)
            for (int ch = 0; ch < 768; ++ch)
                sem_in[static_cast<size_t>(ch) * Ts + t] = sem[static_cast<size_t>(t) * 768 + ch];
        Graph g(4096);
        if (!g.ok()) return {};
        ggml_context* ctx = g.ctx();
        ggml_tensor* in = g.input(GGML_TYPE_F32, {Ts, 768}, "sem_in");
        ggml_tensor* x = conv1d(ctx, c->sem_enc.conv_w, in, 1, 1, 1);
        for (const auto& b : c->sem_enc.blocks) {
            for (const auto& u : b.res_units) {
                ggml_tensor* y = ggml_elu(ctx, x);
                y = conv1d(ctx, u.conv1_w, y, 1, u.dilation, u.dilation);
                y = ggml_elu(ctx, y);
                y = conv1d(ctx, u.conv2_w, y, 1, 0, 1);
                x = ggml_add(ctx, x, y);
            }
            x = conv1d(ctx, b.conv_w, x, 1, 1, 1, b.conv_b);
        }
        ggml_set_output(x);
        g.expand(x);
        if (!g.run(c->sched, [&] { ggml_backend_tensor_set(in, sem_in.data(), 0, sem_in.size() * sizeof(float)); }))
            return {};
        sem_out = get_f32(x);
        ggml_backend_sched_reset(c->sched);
    }

    // ---- acoustic features ----
    std::vector<float> ac;
    // The length is predicted from the input at its own rate. If it already yields Ts frames it is
    // encoded unpadded; otherwise hop_length/2 zeros are added on each side first.
    if (codec_predict_acoustic_frames(n) == Ts) {
        ac = codec_encode_acoustic(c, audio, n);
    } else {
        const int pad = c->hop_length / 2;
        std::vector<float> padded(static_cast<size_t>(n) + 2 * static_cast<size_t>(pad), 0.0f);
        std::copy(audio, audio + n, padded.begin() + pad);
        ac = codec_encode_acoustic(c, padded.data(), static_cast<int>(padded.size()));
    }
    if (ac.empty()) return {};
    // The acoustic output is read as 256 channels. A frame count differing from the semantic one
    // cannot be joined and fails the call.
    const int Ta = static_cast<int>(ac.size() / 256);
    if (Ta != Ts) {
        ot_log(OT_LOG_ERROR, "[Encode] post-DAC T_a=%d does not match HuBERT T_s=%d", Ta, Ts);
        return {};
    }

    // ---- join, fc and quantisation ----
    const int T = Ts;
    Graph g(4096);
    if (!g.ok()) return {};
    ggml_context* ctx = g.ctx();
    ggml_tensor* ain = g.input(GGML_TYPE_F32, {T, 256}, "acoustic");
    ggml_tensor* sin = g.input(GGML_TYPE_F32, {T, 768}, "semantic");
    // Both parts are made channel-major and stacked along channels, 256 + 768 = 1024 rows per
    // frame.
    ggml_tensor* pre = ggml_concat(ctx, transpose_cont(ctx, ain), transpose_cont(ctx, sin), 0);
    ggml_set_name(pre, "encode_pre_fc");
    ggml_tensor* emb = linear(ctx, c->fc_w, pre, c->fc_b);
    ggml_set_name(emb, "encode_embed");
    ggml_tensor* r = emb;
    ggml_tensor* idx[kCodecCodebooks];
    for (int q = 0; q < kCodecCodebooks; ++q) {
        const RVQLayer& L = c->quantizers[q];
        ggml_tensor* z = linear(ctx, L.project_in_w, r, L.project_in_b);
        ggml_tensor* s = ggml_mul_mat(ctx, L.embed, z);  // [size, T]
        // Nearest codeword: minimising |z - e|^2 is the same as maximising 2 e·z - |e|^2, since
        // |z|^2 is equal for every codeword of a frame. embed_sq holds |e|^2 broadcast over
        // frames.
        ggml_tensor* score = ggml_sub(ctx, ggml_scale(ctx, s, 2.0f), L.embed_sq);
        idx[q] = ggml_argmax(ctx, score);
        ggml_set_name(idx[q], ("rvq_idx_" + std::to_string(q)).c_str());
        ggml_set_output(idx[q]);
        ggml_tensor* deq = linear(ctx, L.project_out_w, ggml_get_rows(ctx, L.embed, idx[q]), L.project_out_b);
        // Removing the dequantised vector leaves the residual for the next codebook. Decoding sums
        // the same project_out terms to rebuild the latent.
        r = ggml_sub(ctx, r, deq);
        // Only the indices are expanded, so the last residual update is not part of the computed
        // graph.
        g.expand(idx[q]);
    }
    const bool dump = dump_stages_enabled();
    if (dump) {
        ggml_set_output(pre);
        ggml_set_output(emb);
        g.expand(pre);
        g.expand(emb);
    }
    if (!g.run(c->sched, [&] {
            ggml_backend_tensor_set(ain, ac.data(), 0, ac.size() * sizeof(float));
            ggml_backend_tensor_set(sin, sem_out.data(), 0, sem_out.size() * sizeof(float));
        }))
        return {};
    // Each codebook's T indices are copied into its own block, which gives the codebook-major
    // layout.
    std::vector<int32_t> codes(static_cast<size_t>(kCodecCodebooks) * T);
    for (int q = 0; q < kCodecCodebooks; ++q)
        ggml_backend_tensor_get(idx[q], codes.data() + static_cast<size_t>(q) * T, 0, sizeof(int32_t) * T);
    if (dump) {
        for (ggml_tensor* t : {pre, emb}) {
            const std::string file = std::string("gen_") + ggml_get_name(t) + ".raw";
            const std::vector<float> v = get_f32(t);
            if (!write_raw(file, v)) continue;
            ot_log(OT_LOG_INFO, "[Encode] Dumped %s: %zu f32 values, ne=(%lld, %lld)", file.c_str(), v.size(),
                   (long long)t->ne[0], (long long)t->ne[1]);
        }
    }
    // Releases the scheduler's allocation only after the indices and any dumps have been read.
    ggml_backend_sched_reset(c->sched);
    return codes;
}

}  // namespace ot
