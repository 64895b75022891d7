// Panel products: the packing round trips, BF16 products of every edge of
// the tiling (rows past the last full panel, columns past the last full tile
// and unit of work, K across the chunk boundary) against exact sums of the
// same BF16 values, Q8_0 products against ggml's, the same products with the
// threads sharing their work through a queue, and the fused quantizations;
// the Q8_0 ones on each path the CPU runs (AVX-512, AVX-VNNI, AVX2), which
// give the same bits; the choice of the path.
#include "panel_product.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "simd_math.h"

namespace {

std::vector<ggml_bf16_t> random_bf16(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<ggml_bf16_t> v(n);
    for (auto& x : v) x = ggml_fp32_to_bf16(nd(rng));
    return v;
}

TEST(PanelProduct, PackingRoundTripsAndKeepsEachPanelsBytes) {
    for (const auto& [K, M] : {std::pair<int64_t, int64_t>{2, 1}, {4, 32}, {6, 45}, {1026, 70}}) {
        SCOPED_TRACE("K=" + std::to_string(K) + " M=" + std::to_string(M));
        const auto rows = random_bf16(static_cast<size_t>(K * M), 3);
        auto packed = rows;
        ot::panel_pack(packed.data(), K, M);
        // Value (row 1, column 3) of the first panel: pair 1, row 1, second of the pair.
        if (K >= 4 && M >= 2) {
            const int64_t r = std::min<int64_t>(M, ot::kPanelRows);
            EXPECT_EQ(packed[static_cast<size_t>(1 * 2 * r + 1 * 2 + 1)].bits, rows[static_cast<size_t>(K + 3)].bits);
        }
        // Each panel's values stay within its rows' byte range.
        for (int64_t row = 0; row < M; row += ot::kPanelRows) {
            const int64_t r = std::min(ot::kPanelRows, M - row);
            double a = 0, b = 0;
            for (int64_t i = row * K; i < (row + r) * K; ++i) {
                a += ggml_bf16_to_fp32(rows[static_cast<size_t>(i)]);
                b += ggml_bf16_to_fp32(packed[static_cast<size_t>(i)]);
            }
            EXPECT_DOUBLE_EQ(a, b);
        }
        ot::panel_unpack(packed.data(), K, M);
        for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(packed[i].bits, rows[i].bits) << i;
    }
    std::vector<ggml_bf16_t> odd(6);
    EXPECT_THROW(ot::panel_pack(odd.data(), 3, 2), std::exception);
}

// yq (a product whose threads share the work through a queue) holds what y
// (the same product in equal parts) holds, also when the graph runs again
// (the queue starts over) and on other thread counts.
void expect_same_after_rerun(ggml_context* ctx, ggml_cgraph* gf, const ggml_tensor* y, const ggml_tensor* yq) {
    const auto* a = static_cast<const float*>(y->data);
    const auto* b = static_cast<const float*>(yq->data);
    for (int threads : {3, 4, 1}) {
        for (int64_t i = 0; i < ggml_nelements(y); ++i) ASSERT_EQ(a[i], b[i]) << i << " on " << threads;
        std::fill_n(static_cast<float*>(yq->data), ggml_nelements(yq), std::numeric_limits<float>::quiet_NaN());
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, threads), GGML_STATUS_SUCCESS);
    }
    for (int64_t i = 0; i < ggml_nelements(y); ++i) ASSERT_EQ(a[i], b[i]) << i;
}

struct Case {
    int64_t K, M, N, B;  // x is [K, N, B]
    bool bf16_input;
};

// The Q8_0 panel paths: each test runs on every one the CPU runs, the path
// chosen for the products it builds and put back afterwards.
class Q8Path : public ::testing::TestWithParam<ot::Kernels> {
protected:
    void SetUp() override {
        if (!ot::kernels_runnable(GetParam())) GTEST_SKIP() << "the CPU cannot run " << ot::kernels_name(GetParam());
        ot::kernels_use(GetParam());
        ASSERT_EQ(ot::kernels(), GetParam());
    }
    void TearDown() override { ot::kernels_use(before_); }
    const ot::Kernels before_ = ot::kernels();
};

std::string path_name(const ::testing::TestParamInfo<ot::Kernels>& info) {
    std::string n = ot::kernels_name(info.param);
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
}

TEST(PanelProduct, ProductsEqualExactSumsOfTheBF16Values) {
    if (!ot::panel_product_supported()) GTEST_SKIP() << "the CPU has no AVX512-BF16";
    const Case cases[] = {
        {2, 1, 1, 1, false},    {64, 32, 8, 1, false},    {64, 45, 9, 1, false},
        {130, 20, 17, 1, true}, {1026, 70, 13, 1, false}, {2050, 7, 3, 1, true},
        {96, 64, 5, 3, false},  {96, 33, 16, 2, true},    {96, 45, 200, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("K=" + std::to_string(c.K) + " M=" + std::to_string(c.M) + " N=" + std::to_string(c.N) +
                     " B=" + std::to_string(c.B) + (c.bf16_input ? " bf16 input" : " f32 input"));
        const auto w = random_bf16(static_cast<size_t>(c.K * c.M), 7);
        std::mt19937 rng(11);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        std::vector<float> x(static_cast<size_t>(c.K * c.N * c.B));
        for (float& v : x) v = nd(rng);

        ggml_init_params ip{};
        ip.mem_size = 64 * 1024 * 1024;
        ggml_context* ctx = ggml_init(ip);
        ASSERT_NE(ctx, nullptr);
        ggml_tensor* tw = ggml_new_tensor_2d(ctx, GGML_TYPE_BF16, c.K, c.M);
        std::copy(w.begin(), w.end(), static_cast<ggml_bf16_t*>(tw->data));
        ot::panel_pack(static_cast<ggml_bf16_t*>(tw->data), c.K, c.M);
        ggml_tensor* tx = ggml_new_tensor_3d(ctx, c.bf16_input ? GGML_TYPE_BF16 : GGML_TYPE_F32, c.K, c.N, c.B);
        if (c.bf16_input) ggml_fp32_to_bf16_row(x.data(), static_cast<ggml_bf16_t*>(tx->data), ggml_nelements(tx));
        else std::copy(x.begin(), x.end(), static_cast<float*>(tx->data));
        ggml_tensor* y = ot::panel_mul_mat(ctx, tw, tx);
        ASSERT_EQ(y->type, GGML_TYPE_F32);
        ASSERT_EQ(y->ne[0], c.M);
        ASSERT_EQ(y->ne[1], c.N);
        ASSERT_EQ(y->ne[2], c.B);
        ot::WorkQueue queue;
        ggml_tensor* yq = ot::panel_mul_mat(ctx, tw, tx, &queue);
        ggml_cgraph* gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, y);
        ggml_build_forward_expand(gf, yq);
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 3), GGML_STATUS_SUCCESS);
        expect_same_after_rerun(ctx, gf, y, yq);

        const auto* out = static_cast<const float*>(y->data);
        for (int64_t n = 0; n < c.N * c.B; ++n) {
            for (int64_t m = 0; m < c.M; ++m) {
                double sum = 0, mag = 0;
                for (int64_t k = 0; k < c.K; ++k) {
                    // The input as the product sees it: rounded to BF16.
                    const double a = ggml_bf16_to_fp32(w[static_cast<size_t>(m * c.K + k)]);
                    const double b = ggml_bf16_to_fp32(ggml_fp32_to_bf16(x[static_cast<size_t>(n * c.K + k)]));
                    sum += a * b;
                    mag += std::fabs(a * b);
                }
                ASSERT_NEAR(out[n * c.M + m], sum, 1e-5 * mag + 1e-6) << "row " << m << " column " << n;
            }
        }
        ggml_free(ctx);
    }
}

TEST_P(Q8Path, Q8ProductsEqualGgmlsQ8Products) {
    // K across several blocks; M with a partial last panel above and below
    // 16 rows; N past the last full tile; x 3-D.
    const Case cases[] = {
        {32, 1, 1, 1, false},     {64, 32, 6, 1, false}, {96, 45, 7, 1, false},
        {1024, 20, 13, 1, false}, {64, 70, 5, 2, false}, {64, 70, 200, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("K=" + std::to_string(c.K) + " M=" + std::to_string(c.M) + " N=" + std::to_string(c.N) +
                     " B=" + std::to_string(c.B));
        std::mt19937 rng(5);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        std::vector<float> wf(static_cast<size_t>(c.K * c.M)), x(static_cast<size_t>(c.K * c.N * c.B));
        for (float& v : wf) v = nd(rng);
        for (float& v : x) v = nd(rng);
        x[0] = 0.0f;  // a block that is all zero but one value, and one all zero
        if (c.K >= 64) std::fill_n(x.begin() + 32, 32, 0.0f);

        ggml_init_params ip{};
        ip.mem_size = 64 * 1024 * 1024;
        ggml_context* ctx = ggml_init(ip);
        ASSERT_NE(ctx, nullptr);
        // The same stored rows, as ggml's Q8_0 matrix and in panels.
        ggml_tensor* wq = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, c.K, c.M);
        ggml_quantize_chunk(GGML_TYPE_Q8_0, wf.data(), wq->data, 0, c.M, c.K, nullptr);
        ggml_tensor* wp = ggml_new_tensor_2d(ctx, GGML_TYPE_I8, ot::panel_q8_row_bytes(c.K), c.M);
        ot::panel_q8_pack(wq->data, c.K, c.M, static_cast<uint8_t*>(wp->data));
        ggml_tensor* tx = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.K, c.N, c.B);
        std::copy(x.begin(), x.end(), static_cast<float*>(tx->data));
        ggml_tensor* y = ot::panel_q8_mul_mat(ctx, wp, tx);
        ggml_tensor* want = ggml_mul_mat(ctx, wq, tx);
        ASSERT_TRUE(ggml_are_same_shape(y, want));
        ot::WorkQueue queue;
        ggml_tensor* yq = ot::panel_q8_mul_mat(ctx, wp, tx, &queue);
        ggml_cgraph* gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, y);
        ggml_build_forward_expand(gf, want);
        ggml_build_forward_expand(gf, yq);
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 3), GGML_STATUS_SUCCESS);
        expect_same_after_rerun(ctx, gf, y, yq);
        const auto* got = static_cast<const float*>(y->data);
        const auto* ref = static_cast<const float*>(want->data);
        for (int64_t i = 0; i < ggml_nelements(y); ++i) {
            const int64_t m = i % c.M, n = i / c.M;
            double mag = 0;
            for (int64_t k = 0; k < c.K; ++k)
                mag += std::fabs(double(wf[static_cast<size_t>(m * c.K + k)]) * x[static_cast<size_t>(n * c.K + k)]);
            ASSERT_NEAR(got[i], ref[i], 1e-5 * mag + 1e-6) << "row " << m << " column " << n;
        }
        ggml_free(ctx);
    }
    std::vector<uint8_t> rows(34), out(40);
    EXPECT_THROW(ot::panel_q8_pack(rows.data(), 31, 1, out.data()), std::exception);
}

// The M rows of K values in w, stored as ggml's Q8_0 stores them, packed in panels.
ggml_tensor* q8_panels(ggml_context* ctx, const std::vector<float>& w, int64_t K, int64_t M) {
    std::vector<uint8_t> stored(static_cast<size_t>(M * K / 32 * 34));
    ggml_quantize_chunk(GGML_TYPE_Q8_0, w.data(), stored.data(), 0, M, K, nullptr);
    ggml_tensor* wp = ggml_new_tensor_2d(ctx, GGML_TYPE_I8, ot::panel_q8_row_bytes(K), M);
    ot::panel_q8_pack(stored.data(), K, M, static_cast<uint8_t*>(wp->data));
    return wp;
}

// The fused quantizations compute what ggml's norm and SwiGLU compute before
// the product quantizes: the products agree with those of the unfused rows.
TEST_P(Q8Path, FusedQuantizationsMatchGgmlsOperations) {
    const int64_t K = 128, M = 40, N = 9;
    std::mt19937 rng(2);
    std::normal_distribution<float> nd(0.0f, 2.0f);
    ggml_init_params ip{};
    ip.mem_size = 16 * 1024 * 1024;
    ggml_context* ctx = ggml_init(ip);
    ASSERT_NE(ctx, nullptr);
    auto filled = [&](ggml_tensor* t) {
        for (int64_t i = 0; i < ggml_nelements(t); ++i) static_cast<float*>(t->data)[i] = nd(rng);
        return t;
    };
    std::vector<float> wf(static_cast<size_t>(K * M));
    for (float& v : wf) v = nd(rng);
    ggml_tensor* wp = q8_panels(ctx, wf, K, M);

    ggml_tensor* x = filled(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, N));
    ggml_tensor* nw = filled(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, K));
    ggml_tensor* gu = filled(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2 * K, N));
    const float eps = 1e-6f;
    struct Pair {
        const char* what;
        ggml_tensor *fused, *plain;
    } pairs[] = {
        {"rms norm", ot::panel_q8_mul_mat(ctx, wp, ot::panel_q8_quantize_rms_norm(ctx, x, nw, eps)),
         ot::panel_q8_mul_mat(ctx, wp, ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), nw))},
        {"swiglu", ot::panel_q8_mul_mat(ctx, wp, ot::panel_q8_quantize_swiglu(ctx, gu)),
         ot::panel_q8_mul_mat(ctx, wp, ggml_swiglu(ctx, gu))},
    };
    ggml_cgraph* gf = ggml_new_graph(ctx);
    for (const Pair& p : pairs) {
        ggml_build_forward_expand(gf, p.fused);
        ggml_build_forward_expand(gf, p.plain);
    }
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 2), GGML_STATUS_SUCCESS);
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.what);
        ASSERT_TRUE(ggml_are_same_shape(p.fused, p.plain));
        const auto* a = static_cast<const float*>(p.fused->data);
        const auto* b = static_cast<const float*>(p.plain->data);
        double scale = 0;
        for (int64_t i = 0; i < ggml_nelements(p.plain); ++i) scale = std::max(scale, std::fabs(double(b[i])));
        ASSERT_GT(scale, 0.0);
        // A value on the edge of two roundings may quantize one step apart.
        for (int64_t i = 0; i < ggml_nelements(p.plain); ++i) ASSERT_NEAR(a[i], b[i], 2e-3 * scale) << i;
    }
    ggml_free(ctx);
}

// The gate/up product with SwiGLU and quantization in one operation holds
// the bytes the product, then the quantized SwiGLU, give: with the threads in
// equal parts and through a queue, over runs and thread counts.
TEST_P(Q8Path, SwigluProductEqualsProductThenQuantizedSwiglu) {
    const int64_t K = 96, F = 64, N = 200;
    std::mt19937 rng(4);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    ggml_init_params ip{};
    ip.mem_size = 16 * 1024 * 1024;
    ggml_context* ctx = ggml_init(ip);
    ASSERT_NE(ctx, nullptr);
    std::vector<float> wf(static_cast<size_t>(K * 2 * F));
    for (float& v : wf) v = nd(rng);
    ggml_tensor* wp = q8_panels(ctx, wf, K, 2 * F);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, N);
    ggml_tensor* nw = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, K);
    for (ggml_tensor* t : {x, nw})
        for (int64_t i = 0; i < ggml_nelements(t); ++i) static_cast<float*>(t->data)[i] = nd(rng);
    ggml_tensor* xq = ot::panel_q8_quantize_rms_norm(ctx, x, nw, 1e-6f);
    ggml_tensor* plain = ot::panel_q8_quantize_swiglu(ctx, ot::panel_q8_mul_mat(ctx, wp, xq));
    ggml_tensor* fused = ot::panel_q8_swiglu_product(ctx, wp, xq);
    ot::WorkQueue queue;
    ggml_tensor* queued = ot::panel_q8_swiglu_product(ctx, wp, xq, &queue);
    ASSERT_TRUE(ggml_are_same_shape(plain, fused));
    ggml_cgraph* gf = ggml_new_graph(ctx);
    for (ggml_tensor* t : {plain, fused, queued}) ggml_build_forward_expand(gf, t);
    for (int threads : {3, 4, 1}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::fill_n(static_cast<uint8_t*>(queued->data), ggml_nbytes(queued), uint8_t{0xAB});
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, threads), GGML_STATUS_SUCCESS);
        const auto* want = static_cast<const uint8_t*>(plain->data);
        for (ggml_tensor* t : {fused, queued})
            for (size_t i = 0; i < ggml_nbytes(plain); ++i)
                ASSERT_EQ(static_cast<const uint8_t*>(t->data)[i], want[i]) << i;
    }
    ggml_free(ctx);
}

// Every path computes the same bits: products of F32 inputs (partial panels,
// columns past a tile), the fused norm, SwiGLU and SwiGLU product, and the
// row quantization, on each path the CPU runs against the first of them.
TEST(PanelProduct, Q8PathsGiveTheSameBits) {
    std::vector<ot::Kernels> paths;
    for (ot::Kernels k : {ot::Kernels::avx512, ot::Kernels::avx_vnni, ot::Kernels::avx2})
        if (ot::kernels_runnable(k)) paths.push_back(k);
    if (paths.size() < 2) GTEST_SKIP() << "the CPU runs fewer than two Q8_0 panel paths";
    const ot::Kernels before = ot::kernels();
    const int64_t K = 192, M = 77, N = 11, F = 64;
    std::mt19937 rng(8);
    std::normal_distribution<float> nd(0.0f, 1.5f);
    std::vector<float> wf(static_cast<size_t>(K * M)), gf(static_cast<size_t>(K * 2 * F));
    for (float& v : wf) v = nd(rng);
    for (float& v : gf) v = nd(rng);
    std::vector<std::vector<uint8_t>> results;
    for (ot::Kernels k : paths) {
        SCOPED_TRACE(ot::kernels_name(k));
        ot::kernels_use(k);
        ggml_init_params ip{};
        ip.mem_size = 16 * 1024 * 1024;
        ggml_context* ctx = ggml_init(ip);
        ASSERT_NE(ctx, nullptr);
        std::mt19937 xr(9);
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, N);
        ggml_tensor* nw = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, K);
        ggml_tensor* gu = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2 * F, N);
        for (ggml_tensor* t : {x, nw, gu})
            for (int64_t i = 0; i < ggml_nelements(t); ++i) static_cast<float*>(t->data)[i] = nd(xr);
        ggml_tensor* wp = q8_panels(ctx, wf, K, M);
        ggml_tensor* wg = q8_panels(ctx, gf, K, 2 * F);
        ggml_tensor* xq = ot::panel_q8_quantize_rms_norm(ctx, x, nw, 1e-6f);
        ggml_tensor* outs[] = {ot::panel_q8_mul_mat(ctx, wp, x), ot::panel_q8_mul_mat(ctx, wp, xq),
                               ot::panel_q8_quantize_swiglu(ctx, gu), ot::panel_q8_swiglu_product(ctx, wg, xq)};
        ggml_cgraph* g = ggml_new_graph(ctx);
        for (ggml_tensor* t : outs) ggml_build_forward_expand(g, t);
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g, 3), GGML_STATUS_SUCCESS);
        std::vector<uint8_t> bytes;
        for (ggml_tensor* t : outs)
            bytes.insert(bytes.end(), static_cast<const uint8_t*>(t->data),
                         static_cast<const uint8_t*>(t->data) + ggml_nbytes(t));
        std::vector<uint8_t> row(static_cast<size_t>(ot::panel_q8_quantized_row_bytes(K)));
        ot::panel_q8_quantize_row(wf.data(), K, row.data());
        bytes.insert(bytes.end(), row.begin(), row.end());
        results.push_back(bytes);
        ggml_free(ctx);
    }
    ot::kernels_use(before);
    for (size_t p = 1; p < results.size(); ++p) {
        SCOPED_TRACE(std::string(ot::kernels_name(paths[p])) + " against " + ot::kernels_name(paths[0]));
        ASSERT_EQ(results[p].size(), results[0].size());
        for (size_t i = 0; i < results[0].size(); ++i) ASSERT_EQ(results[p][i], results[0][i]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Q8Path,
                         ::testing::Values(ot::Kernels::avx512, ot::Kernels::avx_vnni, ot::Kernels::avx2), path_name);

// OSTREL_KERNELS: each value asks for a path; one the CPU cannot run falls
// back to the best it can, with a note for the log, as does a value it does
// not know.
TEST(Kernels, TheVariableChoosesAPathOrFallsBack) {
    const ot::Kernels best = ot::kernels_fallback(ot::Kernels::avx512);
    const ot::Kernels avx2 = ot::kernels_fallback(ot::Kernels::avx_vnni);
    const struct {
        const char* value;
        ot::Kernels want;
        bool note;
    } cases[] = {
        {nullptr, best, false},
        {"", best, false},
        {"auto", best, false},
        {"ggml", ot::Kernels::ggml, false},
        {"avx512", best, best != ot::Kernels::avx512},
        {"avx2", avx2, avx2 == ot::Kernels::ggml},
        {"AVX2", best, true},
        {"sse", best, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        std::string note = "stale";
        EXPECT_EQ(ot::kernels_parse(c.value, &note), c.want);
        EXPECT_EQ(!note.empty(), c.note) << note;
    }
    // The fallbacks: never more than asked, and always one the CPU runs.
    for (ot::Kernels k : {ot::Kernels::ggml, ot::Kernels::avx2, ot::Kernels::avx_vnni, ot::Kernels::avx512}) {
        const ot::Kernels f = ot::kernels_fallback(k);
        EXPECT_LE(f, k);
        EXPECT_TRUE(ot::kernels_runnable(f));
        if (ot::kernels_runnable(k)) {
            EXPECT_EQ(f, k);
        }
    }
    std::string note;
    EXPECT_EQ(ot::kernels_parse("sse", &note), best);
    EXPECT_EQ(note, "OSTREL_KERNELS=sse is none of auto, avx512, avx2, ggml: auto");
    // Only the ggml path leaves the Q8_0 products to ggml.
    const ot::Kernels before = ot::kernels();
    ot::kernels_use(ot::Kernels::ggml);
    EXPECT_FALSE(ot::panel_q8_supported());
    EXPECT_FALSE(ot::panel_product_supported());
    ot::kernels_use(ot::Kernels::avx2);
    EXPECT_EQ(ot::panel_q8_supported(), ot::kernels_runnable(ot::Kernels::avx2));
    EXPECT_FALSE(ot::panel_product_supported());
    ot::kernels_use(before);
}

TEST(SimdExp, MatchesTheLibraryExponentialOverTheNonPositiveRange) {
    if (!__builtin_cpu_supports("avx512f")) GTEST_SKIP() << "the CPU has no AVX-512";
    std::vector<float> xs = {0.0f,   -1e-30f, -0.5f,   -0.3465736f, -1.0f,
                             -10.0f, -87.0f,  -103.0f, -200.0f,     -std::numeric_limits<float>::infinity()};
    for (float x = -104.0f; x < 0.0f; x += 0.37f) xs.push_back(x);
    while (xs.size() % 16 != 0) xs.push_back(-2.0f);
    std::vector<float> got(xs.size());
    ot::simd_exp_nonpositive_rows(xs.data(), got.data(), static_cast<int64_t>(xs.size()));
    for (size_t i = 0; i < xs.size(); ++i) {
        const double want = std::exp(double(xs[i]));
        ASSERT_NEAR(got[i], want, 4e-7 * want + 1e-44) << "x = " << xs[i];
    }
}

// The AVX2 forms: the same tolerance, and the AVX-512 forms' bits where the
// CPU has them (denormal results included).
TEST(SimdExp, EightLanesGiveTheSameValues) {
    if (!ot::kernels_runnable(ot::Kernels::avx2)) GTEST_SKIP() << "the CPU has no AVX2";
    std::vector<float> xs = {
        0.0f,   -1e-30f, -0.5f,   -0.3465736f, -1.0f,   -10.0f,  -87.0f,
        -88.5f, -100.0f, -103.0f, -103.9f,     -104.0f, -200.0f, -std::numeric_limits<float>::infinity()};
    for (float x = -104.0f; x < 0.0f; x += 0.37f) xs.push_back(x);
    while (xs.size() % 16 != 0) xs.push_back(-2.0f);
    std::vector<float> got(xs.size());
    ot::simd_exp_nonpositive_rows8(xs.data(), got.data(), static_cast<int64_t>(xs.size()));
    for (size_t i = 0; i < xs.size(); ++i) {
        const double want = std::exp(double(xs[i]));
        ASSERT_NEAR(got[i], want, 4e-7 * want + 1e-44) << "x = " << xs[i];
    }
    std::mt19937 rng(3);
    std::normal_distribution<float> nd(0.0f, 3.0f);
    std::vector<float> row(77);
    for (float& v : row) v = nd(rng);
    for (int64_t n : {1, 8, 15, 16, 17, 64, 77}) {
        double want = 0;
        for (int64_t i = 0; i < n; ++i) want += double(row[i] * row[i]);
        ASSERT_NEAR(ot::simd_sum_squares8(row.data(), n), want, 1e-12 * want) << n;
    }
    if (!__builtin_cpu_supports("avx512f")) return;
    std::vector<float> wide(xs.size());
    ot::simd_exp_nonpositive_rows(xs.data(), wide.data(), static_cast<int64_t>(xs.size()));
    for (size_t i = 0; i < xs.size(); ++i) ASSERT_EQ(got[i], wide[i]) << "x = " << xs[i];
    for (int64_t n : {1, 8, 15, 16, 17, 64, 77})
        ASSERT_EQ(ot::simd_sum_squares8(row.data(), n), ot::simd_sum_squares(row.data(), n)) << n;
}

}  // namespace
