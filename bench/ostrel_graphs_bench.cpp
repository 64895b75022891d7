// Language-model passes at the real model's dimensions (28 layers, H 1024,
// Q8_0, random weights), each beside its products alone (with and without the attention's); ggml's CPU
// kernel table for one product in Q8_0, Q4_0, F16 and BF16, beside the
// engine's panels and the ceiling of one thread's AVX2 units; codec decoding.
// Times are medians: the machine may be shared, so each counter line also
// carries what to compare it with from the same run.
//
// The model file is made once by ostrel_make_test_models --bench-lm into the
// build tree (about 0.6 GB), or taken from OSTREL_BENCH_LM. The fp32 peer of
// the same shapes is bench/ostrel_torch_fp32.py.
#include <benchmark/benchmark.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "backend.h"
#include "bench_support.h"
#include "codec.h"
#include "codec_graph.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "language_model.h"
#include "ostrel.h"
#include "panel_product.h"

namespace {

void quiet(int, const char*, void*) {}

// The name OSTREL_KERNELS knows a path by (avx_vnni: avx2 on a CPU with AVX-VNNI).
const char* kernels_value(ot::Kernels k) {
  return k == ot::Kernels::avx512 ? "avx512" : k == ot::Kernels::ggml ? "ggml" : "avx2";
}

// The model as the engine loads it (convert: quantized matrices converted to
// the CPU's fastest 16-bit type) or as stored (the path without conversion),
// on one path of the engine's kernels (loaded as OSTREL_KERNELS asks for it,
// its products then built on exactly that path).
struct LM {
  ot::BackendPair pair;
  ot::LanguageModel tts;
  bool ok = false;
  LM(bool convert, ot::Kernels kernels) {
    ot_log_set(quiet, nullptr);
    const std::string path = bench::lm_file();
    const char* old = std::getenv("OSTREL_KERNELS");
    const std::string before = old ? old : "";
    ::setenv("OSTREL_KERNELS", kernels_value(kernels), 1);
    ok = !path.empty() && ot::backend_init("LM", pair) &&
         ot::language_model_load(&tts, path.c_str(), pair, false, false, convert);
    if (old) ::setenv("OSTREL_KERNELS", before.c_str(), 1);
    else ::unsetenv("OSTREL_KERNELS");
    ot::kernels_use(kernels);
  }
  ~LM() {
    ot::language_model_free(&tts);
    ot::backend_free(pair);
  }
};

// One model loaded at a time (each is 0.5 to 1 GB).
LM& lm(bool convert, ot::Kernels kernels) {
  static std::unique_ptr<LM> m;
  static bool loaded_convert = false;
  static ot::Kernels loaded_kernels = ot::Kernels::ggml;
  if (!m || loaded_convert != convert || loaded_kernels != kernels) {
    m.reset();
    m = std::make_unique<LM>(convert, kernels);
    loaded_convert = convert;
    loaded_kernels = kernels;
  }
  return *m;
}

const char* matmul_name(const ot::LanguageModel& t) {
  if (t.q8_panels) return "Q8_0 in int8 panels";
  return t.matmul_type == GGML_TYPE_COUNT ? "as stored" : ggml_type_name(t.matmul_type);
}

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Random F32 contents for every tensor of a context (I8 ones, packed
// matrices, are left to their packer).
void fill_random(ggml_context* ctx, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, 0.5f);
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
    if (t->type == GGML_TYPE_I8) continue;
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    for (float& x : v) x = nd(rng);
    if (t->type == GGML_TYPE_F32) {
      ggml_backend_tensor_set(t, v.data(), 0, v.size() * 4);
    } else {
      std::vector<uint8_t> q(ggml_nbytes(t));
      ggml_quantize_chunk(t->type, v.data(), q.data(), 0, t->ne[1], t->ne[0], nullptr);
      ggml_backend_tensor_set(t, q.data(), 0, q.size());
    }
  }
}

// The products of one pass alone, in the types and layouts the pass gives
// them: the weight products over each item's computed rows, and (with
// `attention`) the attention's two products per item and layer, scores Q K^T
// and their sum over V, against the keys in the attention type. The
// arithmetic that the pass cannot go below. Built and allocated once, run by
// run().
struct ProductsAlone {
  ggml_context* ctx = nullptr;
  ggml_cgraph* g = nullptr;
  ggml_gallocr_t ga = nullptr;
  ggml_backend_t backend = nullptr;
  std::vector<std::shared_ptr<const void>> state;  // the products' work queues, as in the pass
  ProductsAlone(const ot::LanguageModel& t, const ot::LanguageModelBatch& c, bool attention) : backend(t.backend) {
    ggml_init_params ip{};
    ip.mem_size = ggml_tensor_overhead() * 4096 + ggml_graph_overhead_custom(4096, false);
    ip.no_alloc = true;
    ctx = ggml_init(ip);
    g = ggml_new_graph_custom(ctx, 4096, false);
    const ot::Qwen3Config& cfg = t.config;
    const int64_t H = cfg.embedding_length, A = static_cast<int64_t>(cfg.head_count) * cfg.key_length,
                  F = cfg.feed_forward_length;
    // The layers' products serve all items' rows at once, the audio heads
    // each item's read rows.
    // Each product's input as the pass gives it to the product's kernel:
    // quantized rows for Q8_0 panels (the pass quantizes them where they
    // are made), BF16 for BF16 panels, F32 for ggml's products (which
    // convert it themselves). One input per kind and shape.
    std::vector<ggml_tensor*> inputs;
    std::map<std::tuple<int, int64_t, int64_t>, ggml_tensor*> made;
    auto input = [&](const ggml_tensor* w, int64_t K, int64_t rows) {
      const int kind = w->type == GGML_TYPE_I8 ? 2 : t.panels && w->type == GGML_TYPE_BF16 ? 1 : 0;
      ggml_tensor*& x = made[{kind, K, rows}];
      if (!x) {
        x = kind == 2   ? ggml_new_tensor_2d(ctx, GGML_TYPE_I8, ot::panel_q8_quantized_row_bytes(K), rows)
            : kind == 1 ? ggml_new_tensor_2d(ctx, GGML_TYPE_BF16, K, rows)
                        : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, rows);
        inputs.push_back(x);
      }
      return x;
    };
    // The attention's operands per item, in the layout the pass gives them
    // (Q contiguous in the attention type), shared by the layers as the
    // pass's buffers are.
    struct Attn {
      ggml_tensor *q, *k, *vt, *w;
    };
    std::vector<Attn> attn;
    if (attention) {
      const int64_t D = cfg.key_length, Nh = cfg.head_count, Nkv = cfg.head_count_kv;
      const ggml_type at = ot::language_model_attention_type(t);
      for (const ot::BatchedItem& it : c.items) {
        // In BF16 the query heads sharing a key head are one operand.
        const bool grouped = at == GGML_TYPE_BF16;
        const int64_t cols = grouped ? it.rows * (Nh / Nkv) : it.rows, heads = grouped ? Nkv : Nh;
        Attn a{ggml_new_tensor_3d(ctx, at, D, cols, heads), ggml_new_tensor_3d(ctx, at, D, it.keys, Nkv),
               ggml_new_tensor_3d(ctx, at, it.keys, D, Nkv),
               ggml_new_tensor_3d(ctx, t.panels ? at : GGML_TYPE_F32, it.keys, cols, heads)};
        inputs.insert(inputs.end(), {a.q, a.k, a.vt, a.w});
        attn.push_back(a);
      }
    }
    for (int i = 0; i < static_cast<int>(cfg.block_count); ++i) {
      const ot::Qwen3Layer& L = t.layers[i];
      auto product = [&](ggml_tensor* w, int64_t K) {
        ggml_build_forward_expand(g, ot::language_model_weight_product(ctx, t.panels, w, input(w, K, c.rows), &state));
      };
      for (ggml_tensor* w : {L.wqkv, L.wqk, L.wq, L.wk, L.wv, L.w_gate_up, L.w_gate, L.w_up})
        if (w) product(w, H);
      product(L.wo, A);
      product(L.w_down, F);
      if (!attention) continue;
      for (const Attn& a : attn) {
        // With panels, K and V^T are panel-packed per head and the weights
        // W come in BF16 (the pass's softmax writes them so).
        ggml_build_forward_expand(g, ot::language_model_weight_product(ctx, t.panels, a.k, a.q, &state));
        ggml_build_forward_expand(g, ot::language_model_weight_product(ctx, t.panels, a.vt, a.w, &state));
      }
    }
    for (const ot::BatchedItem& it : c.items) {
      ggml_build_forward_expand(g, ot::language_model_weight_product(ctx, t.panels, t.audio_heads,
                                                                     input(t.audio_heads, H, it.out_rows), &state));
    }
    ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(t.backend));
    ggml_gallocr_alloc_graph(ga, g);
    // Inputs of the scale the pass sees (fresh memory may hold anything).
    std::mt19937 rng(5);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (ggml_tensor* in : inputs) {
      std::vector<float> v(static_cast<size_t>(ggml_nelements(in)));
      for (float& x : v) x = nd(rng);
      if (in->type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(in, v.data(), 0, v.size() * 4);
      } else if (in->type == GGML_TYPE_I8) {  // rows quantized for Q8_0 panels
        const int64_t K = in->ne[0] * 8 / 9;  // panel_q8_quantized_row_bytes(K) is 9 K / 8
        std::vector<uint8_t> b(ggml_nbytes(in));
        for (int64_t r = 0; r < in->ne[1]; ++r)
          ot::panel_q8_quantize_row(v.data() + r * K, K, b.data() + static_cast<size_t>(r) * in->nb[1]);
        ggml_backend_tensor_set(in, b.data(), 0, b.size());
      } else {
        std::vector<uint8_t> b(ggml_nbytes(in));
        ggml_quantize_chunk(in->type, v.data(), b.data(), 0, ggml_nrows(in), in->ne[0], nullptr);
        ggml_backend_tensor_set(in, b.data(), 0, b.size());
      }
    }
    ggml_backend_graph_compute(backend, g);  // warm-up: the outputs' pages
  }
  ~ProductsAlone() {
    ggml_gallocr_free(ga);
    ggml_free(ctx);
  }
  void run() { ggml_backend_graph_compute(backend, g); }
};

// One generation step: conditional and unconditional items in one batched graph,
// S positions of which the last S/2 are audio. Arguments: S, and 1 for the
// engine's load (converted matrices) or 0 for the matrices as stored, the
// threads (0: the engine's count; 1: one thread, timed by its CPU time), and
// the path of the engine's kernels (ot::Kernels; one the CPU cannot run is
// skipped).
// Each iteration runs the pass and then its products alone; the counters are
// the least time of each over the iterations (a shared machine only adds).
void BM_LMBatchedPass(benchmark::State& state) {
  const auto kernels = static_cast<ot::Kernels>(state.range(3));
  if (!ot::kernels_runnable(kernels)) {
    state.SkipWithError("the CPU cannot run this path");
    return;
  }
  LM& m = lm(state.range(1) != 0, kernels);
  ot::kernels_use(kernels);
  const int threads = static_cast<int>(state.range(2));
  const bool one = threads == 1;
  if (!m.ok) {  // before the backend is touched: it may not exist
    state.SkipWithError("language model not available");
    return;
  }
  ggml_backend_cpu_set_n_threads(m.tts.backend,
                                 threads > 0 ? threads : ot::backend_thread_count(std::thread::hardware_concurrency()));
  const int S = static_cast<int>(state.range(0)), K = m.tts.num_audio_codebook, V = m.tts.audio_vocab_size, B = 2;
  const int T = S / 2;
  std::mt19937 rng(1);
  std::vector<int32_t> ids(static_cast<size_t>(B) * K * S, 0), am(static_cast<size_t>(B) * S, 0);
  // Visibility as generation builds it: the conditional item sees everything,
  // the unconditional target sees only itself and its filler only itself.
  std::vector<int32_t> vis(static_cast<size_t>(B) * S * S, 0);
  std::fill(vis.begin(), vis.begin() + static_cast<size_t>(S) * S, 1);
  for (int q = 0; q < S; ++q)
    for (int k = 0; k < S; ++k)
      vis[static_cast<size_t>(S) * S + static_cast<size_t>(q) * S + k] = q < T ? k < T : k == q;
  for (int b = 0; b < B; ++b)
    for (int s = 0; s < S; ++s) {
      const bool audio = b == 1 ? s < T : s >= S - T;
      am[static_cast<size_t>(b) * S + s] = audio;
      for (int k = 0; k < K; ++k)
        ids[(static_cast<size_t>(b) * K + k) * S + s] =
            audio ? static_cast<int32_t>(rng() % V) : (k == 0 ? static_cast<int32_t>(rng() % 300) : 0);
    }
  ot::LanguageModelBatch ctx;
  ot::language_model_batch_init(&ctx, am.data(), vis.data(), B, S);
  // The first pass builds the graph; the timed ones reuse it, as generation does.
  if (ot::language_model_forward_batched(&m.tts, ids.data(), &ctx, K, T, nullptr).empty()) {
    state.SkipWithError("forward failed");
    return;
  }
  ProductsAlone weights(m.tts, ctx, false), products(m.tts, ctx, true);
  auto timed = [&](const auto& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = thread_cpu_ms();
    fn();
    return one ? thread_cpu_ms() - c0
               : std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  double pass = 1e300, prod = 1e300, wprod = 1e300;
  for (auto _ : state) {
    std::vector<float> r;
    pass =
        std::min(pass, timed([&] { r = ot::language_model_forward_batched(&m.tts, ids.data(), &ctx, K, T, nullptr); }));
    if (r.empty()) state.SkipWithError("forward failed");
    benchmark::DoNotOptimize(r.data());
    prod = std::min(prod, timed([&] { products.run(); }));
    wprod = std::min(wprod, timed([&] { weights.run(); }));
  }
  state.counters[one ? "pass_cpu_ms" : "pass_ms"] = pass;
  state.counters[one ? "products_cpu_ms" : "products_ms"] = prod;
  state.counters[one ? "weight_products_cpu_ms" : "weight_products_ms"] = wprod;
  state.counters["pass_over_products"] = prod > 0 ? pass / prod : 0;
  state.counters["pass_over_weight_products"] = wprod > 0 ? pass / wprod : 0;
  ot::language_model_batch_free(&m.tts, &ctx);
  ggml_backend_cpu_set_n_threads(m.tts.backend, ot::backend_thread_count(std::thread::hardware_concurrency()));
  state.SetLabel("B=2 S=" + std::to_string(S) + " matrices " + matmul_name(m.tts) + ", kernels " +
                 ot::kernels_name(kernels) + (one ? ", 1 thread" : "") + " (least of pass and products in turn)");
}
constexpr auto kAvx512 = static_cast<int64_t>(ot::Kernels::avx512),
               kAvxVnni = static_cast<int64_t>(ot::Kernels::avx_vnni), kAvx2 = static_cast<int64_t>(ot::Kernels::avx2),
               kGgml = static_cast<int64_t>(ot::Kernels::ggml);
BENCHMARK(BM_LMBatchedPass)
    ->ArgsProduct({{300}, {1}, {0}, {kAvx512, kAvxVnni, kAvx2, kGgml}})
    ->Args({300, 0, 0, kAvx512})
    ->Args({1000, 1, 0, kAvx512})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_LMBatchedPass)
    ->ArgsProduct({{300}, {1}, {1}, {kAvx512, kAvxVnni, kAvx2, kGgml}})
    ->Args({300, 0, 1, kAvx512})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The CPU kernels for one product [1024 x 3072] x [1024 x 600]: weights in
// each of ggml's types, and the engine's own products (kBF16Panels,
// kQ8Panels); activations F32, converted or quantized to what the kernel
// takes; on 4 threads and on 1; the Q8_0 panels on each path of the
// engine's kernels (third argument, ot::Kernels). Counters: G op/s (2 x 1024
// x 3072 x 600 per product) from the median wall time, and on 1 thread also
// from the thread's CPU time, which a busy machine does not inflate.
constexpr int kBF16Panels = -1, kQ8Panels = -2;
void BM_Kernel(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const bool bf16_panels = kind == kBF16Panels, q8_panels = kind == kQ8Panels;
  const ggml_type type = bf16_panels ? GGML_TYPE_BF16 : q8_panels ? GGML_TYPE_Q8_0 : static_cast<ggml_type>(kind);
  const int threads = static_cast<int>(state.range(1));
  const auto kernels = static_cast<ot::Kernels>(state.range(2));
  if (!ot::kernels_runnable(kernels)) {
    state.SkipWithError("the CPU lacks the kernel's instructions");
    return;
  }
  const ot::Kernels before = ot::kernels();
  ot::kernels_use(kernels);
  if ((bf16_panels && !ot::panel_product_supported()) || (q8_panels && !ot::panel_q8_supported())) {
    ot::kernels_use(before);
    state.SkipWithError("the CPU lacks the kernel's instructions");
    return;
  }
  ggml_backend_t cpu = ot::backend_cpu_new(threads);
  ggml_init_params ip{};
  ip.mem_size = ggml_tensor_overhead() * 8 + ggml_graph_overhead();
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, type, 1024, 3072);
  ggml_tensor* wp = q8_panels ? ggml_new_tensor_2d(ctx, GGML_TYPE_I8, ot::panel_q8_row_bytes(1024), 3072) : nullptr;
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1024, 600);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  fill_random(ctx, 3);
  if (bf16_panels) ot::panel_pack(static_cast<ggml_bf16_t*>(w->data), w->ne[0], w->ne[1]);
  if (q8_panels) ot::panel_q8_pack(w->data, w->ne[0], w->ne[1], static_cast<uint8_t*>(wp->data));
  ggml_cgraph* g = ggml_new_graph(ctx);
  // The panels share their work through a queue, as in the language model's graphs.
  const ot::WorkQueue queue;
  ggml_build_forward_expand(g, bf16_panels ? ot::panel_mul_mat(ctx, w, x, &queue)
                               : q8_panels ? ot::panel_q8_mul_mat(ctx, wp, x, &queue)
                                           : ggml_mul_mat(ctx, w, x));
  ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
  ggml_gallocr_alloc_graph(ga, g);
  ggml_backend_graph_compute(cpu, g);  // warm-up
  std::vector<double> ms, cpu_ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = thread_cpu_ms();
    ggml_backend_graph_compute(cpu, g);
    cpu_ms.push_back(thread_cpu_ms() - c0);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu_ms.begin(), cpu_ms.end());
  const double ops = 2.0 * 1024 * 3072 * 600;
  state.counters["Gop_s"] = ops / (ms[ms.size() / 2] * 1e6);
  if (threads == 1) state.counters["Gop_s_cpu"] = ops / (cpu_ms[cpu_ms.size() / 2] * 1e6);
  state.SetLabel(std::string(ggml_type_name(type)) +
                 (bf16_panels || q8_panels ? std::string(" panels, ") + ot::kernels_name(kernels) : "") + ", " +
                 std::to_string(threads) + " threads (median)");
  ggml_gallocr_free(ga);
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  ggml_backend_free(cpu);
  ot::kernels_use(before);
}
// ggml's kernels and the panels side by side, each thread count in turn.
BENCHMARK(BM_Kernel)
    ->ArgsProduct({{GGML_TYPE_Q8_0, GGML_TYPE_Q4_0, GGML_TYPE_F16, GGML_TYPE_BF16}, {4}, {kGgml}})
    ->ArgsProduct({{kBF16Panels}, {4}, {kAvx512}})
    ->ArgsProduct({{kQ8Panels}, {4}, {kAvx512, kAvxVnni, kAvx2}})
    ->ArgsProduct({{GGML_TYPE_Q8_0, GGML_TYPE_Q4_0, GGML_TYPE_F16, GGML_TYPE_BF16}, {1}, {kGgml}})
    ->ArgsProduct({{kBF16Panels}, {1}, {kAvx512}})
    ->ArgsProduct({{kQ8Panels}, {1}, {kAvx512, kAvxVnni, kAvx2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(15);

#if defined(__x86_64__)
// The ceiling of the AVX2 products above: what one thread's vector units do
// at most, over eight independent accumulators held in registers (the asm
// statements keep the operands from being hoisted out of the loop). Kind 0:
// the AVX2 path's step of 8-bit multiply-adds (VPSIGNB, VPMADDUBSW, VPMADDWD,
// VPADDD: 32 multiply-adds); kind 1: F32 FMAs (8). G op/s counts 2 per
// multiply-add, as the product table does. Where the two rates are equal, an
// 8-bit product can beat a well-made F32 one only by its lighter traffic.
__attribute__((target("avx2,fma"))) double unit_rate(int kind, int64_t steps) {
  const auto t0 = std::chrono::steady_clock::now();
  double ops = 0;
  if (kind == 0) {
    const __m256i ones = _mm256_set1_epi16(1);
    // Four weight vectors by two inputs (values and magnitudes), as in the
    // tile: eight distinct steps, none of which the compiler can share.
    __m256i w0 = _mm256_set1_epi8(3), w1 = _mm256_set1_epi8(5), w2 = _mm256_set1_epi8(-7), w3 = _mm256_set1_epi8(9);
    __m256i x0 = _mm256_set1_epi8(-11), x1 = _mm256_set1_epi8(13), u0 = _mm256_abs_epi8(x0), u1 = _mm256_abs_epi8(x1);
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
// A lambda would not take the function's target.
#define OT_STEP(a, w, x, u) \
  a = _mm256_add_epi32(a, _mm256_madd_epi16(_mm256_maddubs_epi16(u, _mm256_sign_epi8(w, x)), ones))
    for (int64_t i = 0; i < steps; ++i) {
      asm volatile("" : "+x"(w0), "+x"(w1), "+x"(w2), "+x"(w3), "+x"(x0), "+x"(x1), "+x"(u0), "+x"(u1));
      OT_STEP(a0, w0, x0, u0), OT_STEP(a1, w1, x0, u0), OT_STEP(a2, w2, x0, u0), OT_STEP(a3, w3, x0, u0);
      OT_STEP(a4, w0, x1, u1), OT_STEP(a5, w1, x1, u1), OT_STEP(a6, w2, x1, u1), OT_STEP(a7, w3, x1, u1);
      asm volatile("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5), "+x"(a6), "+x"(a7));
    }
#undef OT_STEP
    ops = 8.0 * 32 * 2 * static_cast<double>(steps);
  } else {
    __m256 m = _mm256_set1_ps(0.999f), c = _mm256_set1_ps(0.001f);
    __m256 a0 = _mm256_set1_ps(1.0f), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (int64_t i = 0; i < steps; ++i) {
      asm volatile("" : "+x"(m), "+x"(c));
      a0 = _mm256_fmadd_ps(a0, m, c), a1 = _mm256_fmadd_ps(a1, m, c), a2 = _mm256_fmadd_ps(a2, m, c);
      a3 = _mm256_fmadd_ps(a3, m, c), a4 = _mm256_fmadd_ps(a4, m, c), a5 = _mm256_fmadd_ps(a5, m, c);
      a6 = _mm256_fmadd_ps(a6, m, c), a7 = _mm256_fmadd_ps(a7, m, c);
      asm volatile("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5), "+x"(a6), "+x"(a7));
    }
    ops = 8.0 * 8 * 2 * static_cast<double>(steps);
  }
  return ops / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1e-9;
}
void BM_UnitRate(benchmark::State& state) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
    state.SkipWithError("the CPU lacks AVX2 with FMA");
    return;
  }
  const int kind = static_cast<int>(state.range(0));
  double best = 0;
  for (auto _ : state) best = std::max(best, unit_rate(kind, 20'000'000));
  state.counters["Gop_s"] = best;
  state.SetLabel(kind == 0 ? "AVX2 8-bit multiply-adds, 1 thread (best)" : "AVX2 F32 FMAs, 1 thread (best)");
}
BENCHMARK(BM_UnitRate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
#endif

// Codec decoding of 10 s (250 frames) with the real-size codec (random
// weights), on the engine's threads and on one thread timed by its CPU time.
void BM_CodecDecode(benchmark::State& state) {
  const std::string path = bench::codec_file();
  ot_log_set(quiet, nullptr);
  ot::BackendPair pair;
  ot::Codec codec;
  if (path.empty() || !ot::backend_init("LM", pair) || !ot::codec_load(&codec, path.c_str(), pair)) {
    state.SkipWithError("codec not loaded");
    return;
  }
  const int T = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  const bool one = threads == 1;
  ggml_backend_cpu_set_n_threads(pair.cpu_backend,
                                 threads > 0 ? threads : ot::backend_thread_count(std::thread::hardware_concurrency()));
  std::mt19937 rng(2);
  std::vector<int32_t> codes(static_cast<size_t>(8) * T);
  for (auto& c : codes) c = static_cast<int32_t>(rng() % static_cast<unsigned>(codec.codebook_size));
  ot::codec_decode(&codec, codes.data(), 8, T);  // warm-up
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = thread_cpu_ms();
    auto audio = ot::codec_decode(&codec, codes.data(), 8, T);
    ms.push_back(one ? thread_cpu_ms() - c0
                     : std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(audio.data());
  }
  std::sort(ms.begin(), ms.end());
  state.counters[one ? "decode_cpu_ms" : "decode_ms"] = ms[ms.size() / 2];
  state.SetLabel("frames=" + std::to_string(T) + " (" + std::to_string(T / 25) + " s of audio)" +
                 (one ? ", 1 thread" : "") + " (median)");
  ot::codec_free(&codec);
  ot::backend_free(pair);
}
BENCHMARK(BM_CodecDecode)->Args({250, 0})->Args({250, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
