// Loader internals: fused loads, conversions, dumps, the ggml log bridge.
#include "weights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "backend.h"
#include "codec_stages.h"
#include "debug_dump.h"
#include "error.h"
#include "ggml-cpu.h"
#include "gguf_model.h"
#include "ostrel.h"
#include "test_models.h"

namespace {

// Collects each line handed to `capture`, in arrival order, so a test can compare the whole
// sequence after the sink is unset.
struct Lines {
    std::vector<std::string> v;
};

// Log sink with the `ot_log_set` callback shape. It ignores the level and appends the text to the
// `Lines` passed as `user`, so that `Lines` must outlive every call until the sink is reset to
// null.
void capture(int, const char* text, void* user) { static_cast<Lines*>(user)->v.push_back(text); }

// A small GGUF file written with ggml's own writer.
std::string write_small_file(const std::string& name,
                             const std::vector<std::pair<ggml_type, std::vector<int64_t>>>& shapes,
                             const std::vector<std::string>& names, const std::vector<std::vector<float>>& values) {
    // The name is appended straight to the gtest temp folder, so reusing a name within one run
    // overwrites the earlier file.
    const std::string path = ::testing::TempDir() + name;
    gguf_context* g = gguf_init_empty();
    ggml_init_params ip{};
    // The context allocates tensor data itself (no_alloc is left false), so 64 MiB has to hold
    // every tensor written here; the shapes in these tests need only a few kilobytes.
    ip.mem_size = 64 * 1024 * 1024;
    ggml_context* ctx = ggml_init(ip);
    // `shapes`, `names` and `values` are parallel vectors indexed by `i`, and `values[i]` must
    // hold at least as many floats as the tensor has elements.
    for (size_t i = 0; i < shapes.size(); ++i) {
        ggml_tensor* t =
            ggml_new_tensor(ctx, shapes[i].first, static_cast<int>(shapes[i].second.size()), shapes[i].second.data());
        ggml_set_name(t, names[i].c_str());
        const auto& v = values[i];
        // F32 is copied raw, F16 and BF16 are converted row by row, and every other type goes
        // through ggml's quantizer, which needs `ne[0]` to be a multiple of that type's block size
        // (Q8_0 with 64 elements is one row of 64).
        switch (t->type) {
            case GGML_TYPE_F32: std::memcpy(t->data, v.data(), v.size() * 4); break;
            case GGML_TYPE_F16:
                ggml_fp32_to_fp16_row(v.data(), static_cast<ggml_fp16_t*>(t->data), static_cast<int64_t>(v.size()));
                break;
            case GGML_TYPE_BF16:
                ggml_fp32_to_bf16_row(v.data(), static_cast<ggml_bf16_t*>(t->data), static_cast<int64_t>(v.size()));
                break;
            // `ggml_nrows` counts rows across all higher dimensions, so a {32, 4} tensor is
            // quantized as 4 rows of 32.
            default: ggml_quantize_chunk(t->type, v.data(), t->data, 0, ggml_nrows(t), t->ne[0], nullptr);
        }
        gguf_add_tensor(g, t);
    }
    // EXPECT rather than ASSERT because the function returns a value; a failed write is recorded,
    // but the path is still returned.
    EXPECT_TRUE(gguf_write_to_file(g, path.c_str(), false));
    gguf_free(g);
    // The ggml context is freed last because the write reads tensor data that lives in it.
    ggml_free(ctx);
    return path;
}

// `v[i] = i * scale - 1`; for example `ramp(4)` gives {-1, -0.99, -0.98, -0.97}, and a negative
// scale makes the ramp descend from -1.
std::vector<float> ramp(size_t n, float scale = 0.01f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * scale - 1.0f;
    return v;
}

// Each test gets a fresh CPU backend, model and weight context. TearDown frees the weights before
// closing the model and frees the backend last, so test bodies do not need to release `w_` or `m_`
// themselves.
class Weights : public ::testing::Test {
protected:
    void SetUp() override { cpu_ = ggml_backend_cpu_init(); }
    void TearDown() override {
        ot::weights_free(w_);
        ot::gguf_model_close(m_);
        ggml_backend_free(cpu_);
    }
    // Copies the whole tensor back at 4 bytes per element, so it is only meaningful for F32
    // tensors.
    std::vector<float> read(ggml_tensor* t) {
        std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, out.data(), 0, out.size() * 4);
        return out;
    }
    ggml_backend_t cpu_ = nullptr;
    ot::GGUFModel m_;
    ot::WeightCtx w_;
};

TEST_F(Weights, FusedPairAndTripleKeepRowOrder) {
    // Three sources with 4, 2 and 3 rows of 32, each with a different scale, so a value read from
    // the fused result shows which source row it came from.
    const auto a = ramp(32 * 4), b = ramp(32 * 2, 0.5f), c = ramp(32 * 3, -0.25f);
    const std::string path = write_small_file("fuse.gguf",
                                              {{GGML_TYPE_F16, {32, 4}},
                                               {GGML_TYPE_F16, {32, 2}},
                                               {GGML_TYPE_F16, {32, 3}},
                                               {GGML_TYPE_F32, {32, 2}},
                                               {GGML_TYPE_F16, {16, 2}}},
                                              {"a", "b", "c", "b32", "narrow"}, {a, b, c, ramp(64), ramp(32)});
    ASSERT_TRUE(ot::gguf_model_open(m_, path.c_str()));
    ot::weights_init(w_, 16);
    // A fused load refuses a type mismatch or a width mismatch by returning nullptr, and the
    // following check shows that a refused fuse queues no copy.
    EXPECT_EQ(ot::weights_load_pair_fused(w_, m_, "a", "b32"), nullptr);     // types differ
    EXPECT_EQ(ot::weights_load_pair_fused(w_, m_, "a", "narrow"), nullptr);  // widths differ
    EXPECT_EQ(w_.pending.size(), 0u);
    // The rows are stacked, so a (4 rows) plus b (2 rows) gives a 32 × 6 tensor.
    ggml_tensor* ab = ot::weights_load_pair_fused(w_, m_, "a", "b");
    ASSERT_NE(ab, nullptr);
    EXPECT_EQ(ab->ne[0], 32);
    EXPECT_EQ(ab->ne[1], 6);
    ASSERT_EQ(w_.pending.size(), 2u);
    // The second pending copy starts right after a's rows: 4 rows × 64 bytes per F16 row of 32 =
    // 256 bytes.
    EXPECT_EQ(w_.pending[1].offset, 4 * ggml_row_size(GGML_TYPE_F16, 32));
    // Three sources stack into 4 + 2 + 3 = 9 rows.
    ggml_tensor* abc = ot::weights_load_triple_fused(w_, m_, "a", "b", "c");
    ASSERT_NE(abc, nullptr);
    EXPECT_EQ(abc->ne[1], 9);
    // A missing name in a fuse throws, unlike a type or width mismatch, which only returns
    // nullptr.
    EXPECT_THROW(ot::weights_load_triple_fused(w_, m_, "a", "missing", "c"), std::exception);
    ggml_tensor* plain = ot::weights_load_tensor(w_, m_, "c");
    // Data reaches the backend only at upload, so every read below has to follow this call.
    ASSERT_TRUE(ot::weights_upload(w_, cpu_));

    // `abc` is F16, so it is read as raw halves (2 bytes each) and widened on the host instead of
    // going through `read()`.
    std::vector<ggml_fp16_t> h(32 * 9);
    ggml_backend_tensor_get(abc, h.data(), 0, h.size() * 2);
    std::vector<float> got(h.size());
    ggml_fp16_to_fp32_row(h.data(), got.data(), static_cast<int64_t>(h.size()));
    EXPECT_NEAR(got[0], a[0], 1e-3);
    // Row 4 is b's first row, so element 4*32+5 must equal b[5]; row 6 (4 + 2) is c's first row.
    EXPECT_NEAR(got[4 * 32 + 5], b[5], 1e-3);
    EXPECT_NEAR(got[6 * 32 + 7], c[7], 1e-3);
    EXPECT_EQ(plain->type, GGML_TYPE_F16);
}

TEST_F(Weights, FloatLoadWidensHalfTypesAndKeepsOthers) {
    const auto v = ramp(64);
    const std::string path =
        write_small_file("widen.gguf", {{GGML_TYPE_BF16, {64}}, {GGML_TYPE_F32, {64}}, {GGML_TYPE_Q8_0, {64}}},
                         {"bf", "f", "q"}, {v, v, v});
    ASSERT_TRUE(ot::gguf_model_open(m_, path.c_str()));
    ot::weights_init(w_, 8);
    // BF16 needs a staging copy to widen to F32, F32 is loaded directly with no copy, and Q8_0 is
    // left in its own type.
    ggml_tensor* bf = ot::weights_load_tensor_f32(w_, m_, "bf");
    EXPECT_EQ(w_.staging.size(), 1u);
    ggml_tensor* f = ot::weights_load_tensor_f32(w_, m_, "f");
    EXPECT_EQ(w_.staging.size(), 1u);  // F32 needs no staging copy
    ggml_tensor* q = ot::weights_load_tensor_f32(w_, m_, "q");
    EXPECT_EQ(q->type, GGML_TYPE_Q8_0);
    EXPECT_THROW(ot::weights_load_tensor_f32(w_, m_, "absent"), std::exception);
    ASSERT_TRUE(ot::weights_upload(w_, cpu_));
    // Upload drains the staging copies once they have been transferred.
    EXPECT_TRUE(w_.staging.empty());
    const auto got = read(bf);
    // Expected values are rounded through BF16 first, so an exact comparison holds.
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(got[i], ggml_bf16_to_fp32(ggml_fp32_to_bf16(v[i])));
    EXPECT_EQ(read(f), v);
}

TEST_F(Weights, DirectLoadersConvertAndRefuseMismatches) {
    // alpha [1, 4, 1] with a zero; conv_t1 [K=2, OC=3, IC=2]; a conv kernel [3, 2, 2].
    const std::vector<float> alpha = {0.0f, 1.0f, 2.0f, 0.5f};
    const auto kt = ramp(12, 0.125f);
    const auto kc = ramp(12, 0.25f);
    const std::string path = write_small_file(
        "direct.gguf",
        {{GGML_TYPE_F32, {1, 4, 1}}, {GGML_TYPE_BF16, {2, 3, 2}}, {GGML_TYPE_F32, {3, 2, 2}}, {GGML_TYPE_F32, {4}}},
        {"alpha", "convt", "conv", "bias"}, {alpha, kt, kc, alpha});
    ASSERT_TRUE(ot::gguf_model_open(m_, path.c_str()));

    // The header-only context is sized for 16 tensors; one backend buffer then holds the data of
    // all six destinations.
    ot::StageBuf s;
    ggml_init_params ip{};
    ip.mem_size = ggml_tensor_overhead() * 16;
    ip.no_alloc = true;
    s.ctx = ggml_init(ip);
    // Destinations: `a` and `r` take alpha as-is and inverted, `t1` holds the 12 reordered conv_t1
    // values, `cv` matches the conv shape, `cv_bad` swaps its first two extents, and `b5` has 5
    // elements against the bias's 4.
    ggml_tensor* a = ggml_new_tensor_2d(s.ctx, GGML_TYPE_F32, 1, 4);
    ggml_tensor* r = ggml_new_tensor_2d(s.ctx, GGML_TYPE_F32, 1, 4);
    ggml_tensor* t1 = ggml_new_tensor_2d(s.ctx, GGML_TYPE_F16, 2, 6);
    ggml_tensor* cv = ggml_new_tensor_3d(s.ctx, GGML_TYPE_F16, 3, 2, 2);
    ggml_tensor* cv_bad = ggml_new_tensor_3d(s.ctx, GGML_TYPE_F16, 2, 3, 2);
    ggml_tensor* b5 = ggml_new_tensor_1d(s.ctx, GGML_TYPE_F32, 5);
    s.buf = ggml_backend_alloc_ctx_tensors(s.ctx, cpu_);
    ASSERT_NE(s.buf, nullptr);

    ot::weights_load_alpha(a, m_, "alpha", false);
    // The inverted load stores 1 / (alpha + 1e-9f), so the zero entry becomes about 1e9 instead of
    // infinity.
    ot::weights_load_alpha(r, m_, "alpha", true);
    EXPECT_EQ(read(a), alpha);
    const auto inv = read(r);
    EXPECT_NEAR(inv[0], 1e9f, 1e3f);
    EXPECT_EQ(inv[1], 1.0f);  // 1 / (1 + 1e-9f) rounds to exactly 1

    // Reorders the stored [K, OC, IC] kernel and converts it from BF16 to F16 in one pass.
    ot::weights_load_conv_t1(t1, m_, "convt");
    std::vector<ggml_fp16_t> h(12);
    // 12 F16 values are 24 bytes.
    ggml_backend_tensor_get(t1, h.data(), 0, 24);
    // destination (oc*K + k)*IC + ic  <-  stored (ic*OC + oc)*K + k
    for (int ic = 0; ic < 2; ++ic)
        for (int oc = 0; oc < 3; ++oc)
            for (int k = 0; k < 2; ++k)
                EXPECT_NEAR(ggml_fp16_to_fp32(h[(oc * 2 + k) * 2 + ic]),
                            ggml_bf16_to_fp32(ggml_fp32_to_bf16(kt[(ic * 3 + oc) * 2 + k])), 1e-2);

    // An F32 to F16 conv load succeeds when the extents match; with the first two extents swapped
    // it throws, even though the element count is the same.
    ot::weights_load_conv_f16(cv, m_, "conv");
    EXPECT_THROW(ot::weights_load_conv_f16(cv_bad, m_, "conv"), std::exception);
    // The size checks are strict: a 4-element bias into a 5-element destination throws, as do a
    // missing name and a 3-D destination for the conv_t1 reorder.
    EXPECT_THROW(ot::weights_load_bias_f32(b5, m_, "bias"), std::exception);
    EXPECT_THROW(ot::weights_load_alpha(a, m_, "missing", false), std::exception);
    EXPECT_THROW(ot::weights_load_conv_t1(cv, m_, "convt"), std::exception);
    // `s` is local to this test, so its buffer and context are released here; TearDown does not
    // reach them.
    s.free();
}

TEST_F(Weights, EmptyAndTruncatedFiles) {
    // A file with no tensors still has a valid header, so it opens with zero tensors.
    const std::string empty = write_small_file("empty.gguf", {}, {}, {});
    EXPECT_TRUE(ot::gguf_model_open(m_, empty.c_str()));
    EXPECT_EQ(gguf_get_n_tensors(m_.gguf), 0);
    // Close resets `fd` to -1 and `base` to nullptr, which leaves the later opens and TearDown's
    // close working on a closed model.
    ot::gguf_model_close(m_);
    EXPECT_EQ(m_.fd, -1);
    EXPECT_EQ(m_.base, nullptr);

    const std::string zero = ::testing::TempDir() + "zero.gguf";
    // A zero-length file and a file with a text body are both refused, and a refused open leaves
    // `fd` at -1.
    std::ofstream(zero).close();
    EXPECT_FALSE(ot::gguf_model_open(m_, zero.c_str()));
    const std::string junk = ::testing::TempDir() + "junk.gguf";
    std::ofstream(junk) << "GGUF but not really a model file";
    EXPECT_FALSE(ot::gguf_model_open(m_, junk.c_str()));
    EXPECT_EQ(m_.fd, -1);
}

TEST_F(Weights, KeyTypesAreChecked) {
    gguf_context* g = gguf_init_empty();
    // "u" and "i" hold the same number in different types; the u32 reader rejects the I32 key
    // instead of converting it.
    gguf_set_val_u32(g, "u", 7);
    gguf_set_val_i32(g, "i", 7);
    const char* strs[] = {"a", "b"};
    gguf_set_arr_str(g, "s", strs, 2);
    const int32_t ints[] = {1, 2};
    gguf_set_arr_data(g, "ia", GGUF_TYPE_INT32, ints, 2);
    EXPECT_EQ(ot::gguf_model_key_u32(g, "u"), 7u);
    // An absent key returns the supplied default (3) instead of throwing.
    EXPECT_EQ(ot::gguf_model_key_u32(g, "absent", 3), 3u);
    EXPECT_THROW(ot::gguf_model_key_u32(g, "i"), std::exception);
    std::vector<std::string> out;
    EXPECT_TRUE(ot::gguf_model_key_str_array(g, "s", out));
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
    // An absent array reports false, while an array of another element type, or a scalar key,
    // throws.
    EXPECT_FALSE(ot::gguf_model_key_str_array(g, "absent", out));
    EXPECT_THROW(ot::gguf_model_key_str_array(g, "ia", out), std::exception);
    EXPECT_THROW(ot::gguf_model_key_str_array(g, "u", out), std::exception);
    gguf_free(g);
}

TEST(DebugDump, WritesRankExtentsAndValues) {
    ot::DebugDumper d;
    // After `enable`, each dump is written into the folder as `<name>.bin`.
    d.enable(::testing::TempDir().c_str());
    const float data[6] = {1, 2, 3, 4, 5, 6};
    const int32_t dims[2] = {2, 3};
    // The layout is an int32 rank, then rank int32 extents, then the floats: here the header {2,
    // 2, 3} followed by 6 values.
    ot::debug_dump(d, "stage", data, dims, 2);
    std::ifstream in(::testing::TempDir() + "/stage.bin", std::ios::binary);
    int32_t hdr[3];
    float vals[6];
    in.read(reinterpret_cast<char*>(hdr), sizeof hdr);
    in.read(reinterpret_cast<char*>(vals), sizeof vals);
    ASSERT_TRUE(in.good());
    EXPECT_EQ(hdr[0], 2);
    EXPECT_EQ(hdr[1], 2);
    EXPECT_EQ(hdr[2], 3);
    EXPECT_EQ(vals[5], 6.0f);
    // An unwritable folder is reported and skipped.
    d.enable("/nonexistent/folder");
    // Dumping into a folder that cannot be written must not throw; this call only has to return.
    ot::debug_dump(d, "stage", data, dims, 2);
}

TEST(Backends, ThreadCount) {
    const unsigned hw[] = {0, 1, 2, 3, 4, 7, 8};
    const int want[] = {1, 1, 1, 1, 2, 3, 4};
    // Expected counts match halving the hardware count with a floor of one (7 → 3, 8 → 4, 0 → 1);
    // streaming `hw[i]` names the failing input.
    for (size_t i = 0; i < sizeof hw / sizeof hw[0]; ++i) EXPECT_EQ(ot::backend_thread_count(hw[i]), want[i]) << hw[i];
}

TEST(Backends, LogBridgeCollapsesRepeats) {
    Lines lines;
    // `backend_ggml_log` forwards ggml lines through the `ot` log sink, so capturing `ot` output
    // also captures the bridge.
    ot_log_set(capture, &lines);
    const std::string long_line(300, 'z');
    // Five identical lines (the trailing "\r\n" is stripped) come out as one line plus a summary
    // counting all 5. The summary only appears once a different line arrives.
    for (int i = 0; i < 5; ++i) ot::backend_ggml_log(GGML_LOG_LEVEL_INFO, "same\r\n", nullptr);
    ot::backend_ggml_log(GGML_LOG_LEVEL_INFO, "twice", nullptr);
    ot::backend_ggml_log(GGML_LOG_LEVEL_INFO, "twice", nullptr);
    // A line seen once gets no summary line.
    ot::backend_ggml_log(GGML_LOG_LEVEL_INFO, "once", nullptr);
    // The 300-character line appears twice with no summary, so lines this long are passed through
    // without deduplication.
    ot::backend_ggml_log(GGML_LOG_LEVEL_INFO, long_line.c_str(), nullptr);
    ot::backend_ggml_log(GGML_LOG_LEVEL_INFO, long_line.c_str(), nullptr);
    ot::backend_ggml_log(GGML_LOG_LEVEL_INFO, "end", nullptr);
    // Unset the sink before `lines` goes out of scope.
    ot_log_set(nullptr, nullptr);
    const std::vector<std::string> want = {"same",    "[Dedup] Previous line repeated 5 times total",
                                           "twice",   "[Dedup] Previous line repeated 2 times total",
                                           "once",    long_line,
                                           long_line, "end"};
    // Earlier ggml lines of this process may precede ours.
    ASSERT_GE(lines.v.size(), want.size());
    // Only the newest `want.size()` lines are compared.
    const std::vector<std::string> tail(lines.v.end() - static_cast<long>(want.size()), lines.v.end());
    EXPECT_EQ(tail, want);
}

TEST(ErrorFrame, FormattingLimits) {
    const std::string big(3000, 'e');
    // `ot_set_error` keeps all 3000 characters, while an `ot_throw` message is cut to 1023.
    ot_set_error("%s", big.c_str());
    EXPECT_EQ(std::string(ot_last_error()), big);
    try {
        // If `ot_throw` returned instead of throwing, the catch and its check would be skipped
        // silently.
        ot_throw("%s", big.c_str());
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).size(), 1023u);
    }
    Lines lines;
    ot_log_set(capture, &lines);
    ot_log(OT_LOG_INFO, "%s", big.c_str());
    // A null format produces no line, so exactly one captured line is expected.
    ot_log(OT_LOG_INFO, nullptr);
    ot_log_set(nullptr, nullptr);
    ASSERT_EQ(lines.v.size(), 1u);
    EXPECT_EQ(lines.v[0], big);
}

}  // namespace
