// Codec and language-model graphs against the independent NumPy reference
// (ostrel/tests/reference), through the engine's stage dumps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "backend.h"
#include "codec.h"
#include "codec_graph.h"
#include "language_model.h"
#include "ostrel.h"
#include "panel_product.h"
#include "test_models.h"

namespace fs = std::filesystem;

namespace {

// Collects every log line the engine emits during a test; has() reports whether any one line
// contains the given text as a substring, so checks can match a prefix of a longer message.
struct Lines {
    std::vector<std::string> v;
    bool has(const std::string& s) const {
        for (const auto& l : v)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
};

// Log hook with the signature ot_log_set expects: the level is ignored and each text is appended
// to the Lines that the fixture passes as user (&logs_).
void capture(int, const char* text, void* user) { static_cast<Lines*>(user)->v.push_back(text); }

template <typename T>
void write_bin(const fs::path& p, const std::vector<T>& v) {
    // Writes the elements' bytes in host order with no header, as a flat array for the reference
    // to read; the temporary stream closes at the end of the statement, so the file is complete
    // before the reference runs.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

// Runs the reference; returns its exit status and keeps its report for failures.
int reference(const std::string& args, std::string* report) {
    // The script's path is built from the PELL_SOURCE_DIR environment variable.
    const std::string script = std::string(std::getenv("PELL_SOURCE_DIR")) + "/ostrel/tests/reference/ostrel_ref.py";
    // args is appended as given, so callers wrap each path in single quotes themselves; 2>&1 sends
    // the reference's errors into the same pipe, so they end up in the report.
    const std::string cmd = "/usr/bin/python3 '" + script + "' " + args + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    // -1 when the pipe cannot be opened, which no successful exit status can equal.
    if (!f) return -1;
    char buf[512];
    while (fgets(buf, sizeof buf, f)) *report += buf;
    // pclose waits for the script and returns its wait status, not its exit code.
    const int st = pclose(f);
    std::fputs(report->c_str(), stdout);  // the per-stage errors, also on success
    // A script killed by a signal gives -1, so only a normal exit with status 0 counts as a match.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Shared fixture: logs go to logs_, a backend pair is opened, and the working directory is moved
// into a private folder because stage dumps are written to the current directory; TearDown undoes
// each step.
class Graphs : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ot_test::models_dir();
        // The hook is installed before backend_init, so anything logged from then on lands in
        // logs_.
        ot_log_set(capture, &logs_);
        ASSERT_TRUE(ot::backend_init("LM", pair_));
        // The process id keeps the folders of test processes running at the same time apart.
        work_ = fs::path(::testing::TempDir()) / ("ostrel-graphs-" + std::to_string(getpid()));
        fs::create_directories(work_);
        old_cwd_ = fs::current_path();
        fs::current_path(work_);  // raw stage files land in the current folder
    }
    // The old directory is restored before work_ is removed, because work_ is still the current
    // directory. language_model_free runs even in tests that never loaded a model. Both variables
    // are cleared so that later tests do not inherit dumping or the looped forward.
    void TearDown() override {
        fs::current_path(old_cwd_);
        fs::remove_all(work_);
        if (codec_loaded_) ot::codec_free(&codec_);
        ot::language_model_free(&tts_);
        ot::backend_free(pair_);
        ot_log_set(nullptr, nullptr);
        ::unsetenv("OSTREL_DUMP_STAGES");
        ::unsetenv("OSTREL_LOOP_FORWARD");
    }
    void load_codec(const char* name = "codec.gguf") {
        // The result is stored before the assertion, so TearDown frees the codec only when the
        // load succeeded.
        codec_loaded_ = ot::codec_load(&codec_, (dir_ + "/" + name).c_str(), pair_);
        ASSERT_TRUE(codec_loaded_);
    }
    void load_lm(const char* name, bool convert = true) {
        ASSERT_TRUE(ot::language_model_load(&tts_, (dir_ + "/" + name).c_str(), pair_, true, false, convert));
    }

    std::string dir_;
    fs::path work_, old_cwd_;
    Lines logs_;
    ot::BackendPair pair_;
    ot::Codec codec_;
    ot::LanguageModel tts_;
    bool codec_loaded_ = false;
};

// 8 codebooks times T frames of codes, each drawn uniformly in [0, size) by modulo; a fixed seed
// gives the same codes on every run.
std::vector<int32_t> random_codes(int T, int size, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<int32_t> c(static_cast<size_t>(8) * T);
    for (auto& v : c) v = static_cast<int32_t>(rng() % static_cast<unsigned>(size));
    return c;
}

// A 220 Hz sine of amplitude 0.3 sampled at 24 kHz, plus Gaussian noise with standard deviation
// 0.05; n = 24000 is one second.
std::vector<float> test_audio(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> a(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) a[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * i / 24000.0f) + noise(rng);
    return a;
}

TEST_F(Graphs, DecodeMatchesReference) {
    load_codec();
    const auto one = random_codes(1, codec_.codebook_size, 8);
    // One frame decodes to 960 samples, which is 25 frames per second at 24 kHz.
    EXPECT_EQ(ot::codec_decode(&codec_, one.data(), 8, 1).size(), 960u);
    const auto codes2 = random_codes(2, codec_.codebook_size, 1);
    // codes2 holds 8 × 2 codes, but it is passed as 4 codebooks, so the call is refused with an
    // empty result and a log line.
    EXPECT_TRUE(ot::codec_decode(&codec_, codes2.data(), 4, 2).empty());
    EXPECT_TRUE(logs_.has("[PipelineCodec] codes have 4 codebooks, expected 8"));
    EXPECT_TRUE(ot::codec_decode(&codec_, codes2.data(), 8, 0).empty());
    EXPECT_TRUE(logs_.has("[PipelineCodec] n_frames must be > 0"));
    auto bad = codes2;
    bad[9] = codec_.codebook_size;  // one past the codebook
    // Both a code equal to codebook_size and the value -1 must be refused rather than read out of
    // range.
    EXPECT_TRUE(ot::codec_decode(&codec_, bad.data(), 8, 2).empty());
    bad[9] = -1;
    EXPECT_TRUE(ot::codec_decode(&codec_, bad.data(), 8, 2).empty());

    ::setenv("OSTREL_DUMP_STAGES", "", 1);  // an empty value still dumps
    const int T = 3;
    const auto codes = random_codes(T, codec_.codebook_size, 42);
    // With T = 3 the decode returns 3 × 960 = 2880 samples. The block-4 dump below holds 2880 × 32
    // = 92160 values.
    const auto audio = ot::codec_decode(&codec_, codes.data(), 8, T);
    ASSERT_EQ(audio.size(), static_cast<size_t>(960 * T));
    for (const char* f : {"gen_rvq_out.raw", "gen_fc2_out.raw", "gen_dac_after_conv1.raw", "gen_dac_after_blk4.raw"})
        EXPECT_TRUE(fs::exists(work_ / f)) << f;
    EXPECT_TRUE(logs_.has("[PipelineCodec] Dumped gen_dac_after_blk4.raw: 92160 f32 values, ne=(2880, 32, 1, 1)"));
    // The inputs and the output are written next to the stage dumps, so the reference finds
    // everything in one folder.
    write_bin(work_ / "codes.bin", codes);
    write_bin(work_ / "audio.raw", audio);
    std::string report;
    // The reference takes the mode, the model, the folder and a tolerance; a non-zero status fails
    // the test and prints the report.
    EXPECT_EQ(reference("decode '" + dir_ + "/codec.gguf' '" + work_.string() + "' 1e-3", &report), 0) << report;
}

TEST_F(Graphs, EncodeMatchesReference) {
    load_codec();
    // 1559 samples: 2 semantic frames while the acoustic prediction says 1, so the audio is padded.
    const auto short_audio = test_audio(1559, 3);
    const auto short_codes = ot::codec_encode(&codec_, short_audio.data(), 1559, nullptr);
    // 16 codes are 8 codebooks × 2 frames, the semantic count, not the single acoustic frame
    // predicted below.
    EXPECT_EQ(short_codes.size(), 16u);
    // 24000 samples / 960 per frame = 25 frames; 1559 samples make only 1 whole frame.
    EXPECT_EQ(ot::codec_predict_acoustic_frames(24000), 25);
    EXPECT_EQ(ot::codec_predict_acoustic_frames(1559), 1);
    // Null audio and a single sample are both refused with an empty result.
    EXPECT_TRUE(ot::codec_encode(&codec_, nullptr, 100, nullptr).empty());
    const float one = 0.5f;
    EXPECT_TRUE(ot::codec_encode(&codec_, &one, 1, nullptr).empty());

    ::setenv("OSTREL_DUMP_STAGES", "1", 1);
    const int n = 24000;
    const auto audio = test_audio(n, 11);
    // Passing work_ as the dump folder is what makes hubert-l11.bin appear there; one second
    // yields 8 × 25 = 200 codes.
    const auto codes = ot::codec_encode(&codec_, audio.data(), n, work_.c_str());
    ASSERT_EQ(codes.size(), 8u * 25u);
    for (int32_t v : codes) ASSERT_TRUE(v >= 0 && v < codec_.codebook_size) << v;
    EXPECT_TRUE(fs::exists(work_ / "hubert-l11.bin"));
    EXPECT_TRUE(fs::exists(work_ / "gen_encode_embed.raw"));
    write_bin(work_ / "codes.bin", codes);
    write_bin(work_ / "audio.raw", audio);
    std::string report;
    EXPECT_EQ(reference("encode '" + dir_ + "/codec.gguf' '" + work_.string() + "' 1e-3", &report), 0) << report;
}

TEST_F(Graphs, ResamplerPassesThroughAt16k) {
    const std::vector<float> x = {0.1f, -0.2f, 0.3f};
    // At 16 kHz the input comes back unchanged.
    EXPECT_EQ(ot::codec_resample_to_16k(x.data(), x.size(), 16000), x);
    const auto y = test_audio(2400, 5);
    // 24 kHz to 16 kHz keeps 2/3 of the samples: 2400 become 1600.
    EXPECT_EQ(ot::codec_resample_to_16k(y.data(), y.size(), 24000).size(), 1600u);
}

// One sequence: a few text positions then audio positions.
struct Prompt {
    // ids holds K rows of S values, position s of codebook k at k*S+s; amask is 1 at audio
    // positions.
    int K, S;
    std::vector<int32_t> ids, amask;
};

// Positions below n_text are text: only codebook 0 carries an id, drawn from [0, 290), and the
// other codebooks hold 0. Every codebook of an audio position gets a code in [0, V). For example,
// K=8, S=6, n_text=2 gives text at positions 0 and 1 and audio at 2 to 5.
Prompt make_prompt(int K, int S, int n_text, int V, unsigned seed) {
    std::mt19937 rng(seed);
    Prompt p{K, S, std::vector<int32_t>(static_cast<size_t>(K) * S, 0),
             std::vector<int32_t>(static_cast<size_t>(S), 0)};
    for (int s = 0; s < S; ++s) {
        const bool audio = s >= n_text;
        p.amask[s] = audio;
        for (int k = 0; k < K; ++k) {
            int32_t v = audio ? static_cast<int32_t>(rng() % static_cast<unsigned>(V))
                              : (k == 0 ? static_cast<int32_t>(rng() % 290) : 0);
            p.ids[static_cast<size_t>(k) * S + s] = v;
        }
    }
    return p;
}

// The language model on each path of the engine's kernels the CPU runs:
// loaded as OSTREL_KERNELS asks, then the products built on exactly that
// path (AVX2 without AVX-VNNI too on a CPU that has it).
class GraphsPath : public Graphs, public ::testing::WithParamInterface<ot::Kernels> {
protected:
    void SetUp() override {
        Graphs::SetUp();
        // A path the CPU cannot run is skipped, not failed.
        if (!ot::kernels_runnable(GetParam())) GTEST_SKIP() << "the CPU cannot run " << ot::kernels_name(GetParam());
        // avx_vnni has no load name of its own: it loads as "avx2", and load_lm then switches to
        // the exact path.
        const ot::Kernels k = GetParam();
        ::setenv("OSTREL_KERNELS", k == ot::Kernels::avx512 ? "avx512" : k == ot::Kernels::ggml ? "ggml" : "avx2", 1);
    }
    void TearDown() override {
        ::unsetenv("OSTREL_KERNELS");
        // The path recorded at construction is restored before the base TearDown frees the model.
        ot::kernels_use(before_);
        Graphs::TearDown();
    }
    void load_lm(const char* name, bool convert = true) {
        Graphs::load_lm(name, convert);
        // After the load the engine is switched to the parameter's path, and the check confirms
        // that the switch took.
        ot::kernels_use(GetParam());
        ASSERT_EQ(ot::kernels(), GetParam());
    }
    // Captured when the fixture is constructed, before SetUp changes anything.
    const ot::Kernels before_ = ot::kernels();
};

TEST_P(GraphsPath, LanguageModelMatchesReference) {
    const struct {
        const char* file;
        const char* tol;
        bool masked;
        bool convert;  // quantized matrices converted at load where the CPU computes 16-bit types faster
        // 70 positions make the attention keys span several panels, which the default of 12 does
        // not.
        int S = 12;    // positions; past 32 the attention's keys span several panels
    } cases[] = {
        {"lm-f32.gguf", "1e-3", false, true},       {"lm-mixed.gguf", "1e-3", true, true},
        {"lm-split.gguf", "1e-3", false, true},     {"lm-q8.gguf", "2e-2", false, true},
        {"lm-q8.gguf", "2e-2", true, false},        {"lm-q8.gguf", "2e-2", true, true, 70},
        {"lm-q8-d64.gguf", "2e-2", true, true, 70},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.convert ? "" : " as stored") + " S=" + std::to_string(c.S));
        // Each case reloads; on the first pass nothing is loaded yet.
        ot::language_model_free(&tts_);
        load_lm(c.file, c.convert);
        if (!c.convert) {
            // GGML_TYPE_COUNT marks matrices that were left as stored.
            EXPECT_EQ(tts_.matmul_type, GGML_TYPE_COUNT);
        }
        // Converted Q8_0 matrices take the int8 panel product wherever the
        // CPU runs it (and compute as stored); BF16 panels then serve the
        // attention, and the matrices too when they compute in BF16.
        if (!c.convert) {
            EXPECT_FALSE(tts_.q8_panels);
        } else if (std::string(c.file).rfind("lm-q8", 0) == 0) {
            EXPECT_EQ(tts_.q8_panels, ot::panel_q8_supported());
        }
        // Panels are expected exactly when the matrices compute in BF16 or take int8 panels, and
        // the CPU supports the panel product.
        EXPECT_EQ(tts_.panels, (tts_.matmul_type == GGML_TYPE_BF16 || tts_.q8_panels) && ot::panel_product_supported());
        const int K = tts_.num_audio_codebook, S = c.S;
        const Prompt p = make_prompt(K, S, 5, tts_.audio_vocab_size, 9);
        std::vector<int32_t> attn;
        // Query q sees key k unless (q+k) is divisible by 3 and k differs from q; the diagonal
        // always stays visible, so no row is fully masked. For q = 1 and S = 12, keys 2, 5, 8 and
        // 11 are hidden.
        if (c.masked) {
            attn.assign(static_cast<size_t>(S) * S, 1);
            for (int q = 0; q < S; ++q)
                for (int k = 0; k < S; ++k)
                    if ((q + k) % 3 == 0 && k != q) attn[static_cast<size_t>(q) * S + k] = 0;
        }
        // One folder per file, storage choice and S (for example lm-q8.gguf.stored.12), so the
        // dumps of different cases do not mix.
        const fs::path wd = work_ / (std::string(c.file) + (c.convert ? "" : ".stored") + "." + std::to_string(S));
        fs::create_directories(wd);
        const auto logits = ot::language_model_forward(&tts_, p.ids.data(), p.amask.data(),
                                                       c.masked ? attn.data() : nullptr, K, S, wd.c_str(), "lm");
        // One logit row of audio_vocab_size values per position and codebook.
        ASSERT_EQ(logits.size(), static_cast<size_t>(S) * K * tts_.audio_vocab_size);
        write_bin(wd / "ids.bin", p.ids);
        write_bin(wd / "amask.bin", p.amask);
        if (c.masked) write_bin(wd / "attn.bin", attn);
        write_bin(wd / "logits.raw", logits);
        std::string report;
        // Quantized matrices converted at load compute in their new type: the
        // reference follows that arithmetic, with the tolerance of exact types.
        const bool converted = tts_.matmul_type != GGML_TYPE_COUNT;
        const std::string tol = converted ? "1e-3" : c.tol;
        const std::string as =
            converted ? std::string(" matmul=") + (tts_.matmul_type == GGML_TYPE_BF16 ? "bf16" : "f16") : "";
        EXPECT_EQ(reference(std::string("lm '") + dir_ + "/" + c.file + "' '" + wd.string() + "' " + tol + " lm" + as,
                            &report),
                  0)
            << report;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, GraphsPath,
                         ::testing::Values(ot::Kernels::avx512, ot::Kernels::avx_vnni, ot::Kernels::avx2,
                                           ot::Kernels::ggml),
                         [](const ::testing::TestParamInfo<ot::Kernels>& info) {
                             std::string n = ot::kernels_name(info.param);
                             // kernels_name may contain '-', which test names cannot, so it
                             // becomes '_'.
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

// The log names the path the load chose, and why when it is not the one
// OSTREL_KERNELS asked for.
TEST_F(Graphs, TheLoadLogsTheKernelsPath) {
    const ot::Kernels before = ot::kernels();
    ::setenv("OSTREL_KERNELS", "ggml", 1);
    // With ggml requested, the log names ggml and no int8 panels are built.
    load_lm("lm-q8.gguf");
    EXPECT_TRUE(logs_.has("[Load] CPU kernels: ggml"));
    EXPECT_FALSE(tts_.q8_panels);
    ot::language_model_free(&tts_);
    // Cleared so the next check cannot match lines left by the first load.
    logs_.v.clear();
    ::setenv("OSTREL_KERNELS", "avx512", 1);
    load_lm("lm-q8.gguf");
    // The path the load falls back to for an avx512 request on this CPU; the warning is expected
    // only when that path differs from avx512.
    const ot::Kernels k = ot::kernels_fallback(ot::Kernels::avx512);
    EXPECT_TRUE(logs_.has(std::string("[Load] CPU kernels: ") + ot::kernels_name(k)));
    EXPECT_EQ(logs_.has("[Load] OSTREL_KERNELS=avx512: the CPU lacks AVX-512 with VNNI, "), k != ot::Kernels::avx512);
    EXPECT_EQ(tts_.q8_panels, k != ot::Kernels::ggml);
    ::unsetenv("OSTREL_KERNELS");
    // Restores the path for the tests that follow.
    ot::kernels_use(before);
}

TEST_F(Graphs, LanguageModelRefusals) {
    load_lm("lm-f32.gguf");
    const Prompt p = make_prompt(8, 6, 2, tts_.audio_vocab_size, 1);
    EXPECT_TRUE(
        ot::language_model_forward(&tts_, p.ids.data(), p.amask.data(), nullptr, 0, 6, nullptr, nullptr).empty());
    EXPECT_TRUE(
        ot::language_model_forward(&tts_, p.ids.data(), p.amask.data(), nullptr, 8, 0, nullptr, nullptr).empty());
    EXPECT_FALSE(logs_.has("[LM-Forward]"));
    EXPECT_TRUE(
        ot::language_model_forward(&tts_, p.ids.data(), p.amask.data(), nullptr, 9, 6, nullptr, nullptr).empty());
    EXPECT_TRUE(logs_.has("[LM-Forward] K=9 exceeds num_audio_codebook=8"));
    auto bad = p;
    // ids[0] is codebook 0 at position 0, a text position.
    bad.ids[0] = 100000;  // text id past the embedding
    EXPECT_TRUE(
        ot::language_model_forward(&tts_, bad.ids.data(), bad.amask.data(), nullptr, 8, 6, nullptr, nullptr).empty());
    bad = p;
    // ids[5] is codebook 0 at position 5, an audio position, since n_text is 2.
    bad.ids[5] = tts_.audio_vocab_size;  // audio code past the vocabulary
    EXPECT_TRUE(
        ot::language_model_forward(&tts_, bad.ids.data(), bad.amask.data(), nullptr, 8, 6, nullptr, nullptr).empty());

    // An all-visible mask gives the logits of no mask.
    std::vector<int32_t> all(36, 1);
    const auto a = ot::language_model_forward(&tts_, p.ids.data(), p.amask.data(), nullptr, 8, 6, nullptr, nullptr);
    const auto b = ot::language_model_forward(&tts_, p.ids.data(), p.amask.data(), all.data(), 8, 6, nullptr, nullptr);
    ASSERT_EQ(a.size(), b.size());
    // The result without a mask must match the one with an all-ones mask within 1e-4.
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-4f);
}

TEST_F(Graphs, BatchedForwardAgreesWithSingleForward) {
    load_lm("lm-q8.gguf");
    // Two items of S = 10 positions. The conditional item has 6 text positions then T = 4 audio;
    // the unconditional item is all audio. Item 0's data comes first.
    const int K = 8, S = 10, T = 4, B = 2, V = tts_.audio_vocab_size;
    const Prompt cond = make_prompt(K, S, S - T, V, 3);
    const Prompt uncond = make_prompt(K, S, 0, V, 4);
    std::vector<int32_t> ids = cond.ids, am = cond.amask;
    ids.insert(ids.end(), uncond.ids.begin(), uncond.ids.end());
    am.insert(am.end(), uncond.amask.begin(), uncond.amask.end());
    std::vector<int32_t> attn(static_cast<size_t>(B) * S * S, 1);
    for (int q = 0; q < S; ++q)
        for (int k = T; k < S; ++k)
            attn[static_cast<size_t>(S) * S + static_cast<size_t>(q) * S + k] = 0;  // item 1 sees only 0..T-1

    ot::LanguageModelBatch ctx;
    // The batch context keeps the audio masks and the attention mask for both items.
    ot::language_model_batch_init(&ctx, am.data(), attn.data(), B, S);
    const auto r1 = ot::language_model_forward_batched(&tts_, ids.data(), &ctx, K, T, nullptr);
    // Positive T returns only the last T positions of each item: 2 × T × K × V logits.
    ASSERT_EQ(r1.size(), static_cast<size_t>(2) * T * K * V);
    ggml_context* built = ctx.ctx;
    const auto r2 = ot::language_model_forward_batched(&tts_, ids.data(), &ctx, K, T, nullptr);
    // Same K and T: the graph context is reused, and the result is identical.
    EXPECT_EQ(ctx.ctx, built);  // same K and T: the graph is reused
    EXPECT_EQ(r1, r2);

    const auto s0 = ot::language_model_forward(&tts_, ids.data(), am.data(), attn.data(), K, S, nullptr, nullptr);
    // Item 1's inputs start K*S ids, S mask entries and S*S attention entries in.
    const auto s1 = ot::language_model_forward(&tts_, ids.data() + K * S, am.data() + S, attn.data() + S * S, K, S,
                                               nullptr, nullptr);
    const size_t blk = static_cast<size_t>(T) * K * V;
    for (size_t i = 0; i < blk; ++i) {
        // Item 0's last T positions begin (S - T) × K × V = 6 × K × V into its single-item logits.
        ASSERT_NEAR(r1[i], s0[static_cast<size_t>(S - T) * K * V + i], 1e-3f);
        ASSERT_NEAR(r1[blk + i], s1[i], 1e-3f);
    }

    // T = 0 asks for every position of both items.
    const auto all = ot::language_model_forward_batched(&tts_, ids.data(), &ctx, K, 0, nullptr);
    EXPECT_NE(ctx.ctx, nullptr);
    ASSERT_EQ(all.size(), static_cast<size_t>(B) * S * K * V);
    EXPECT_NEAR(all[0], s0[0], 1e-3f);

    ::setenv("OSTREL_LOOP_FORWARD", "1", 1);
    // With OSTREL_LOOP_FORWARD set, all B × S positions come back even though T is 4.
    EXPECT_EQ(ot::language_model_forward_batched(&tts_, ids.data(), &ctx, K, T, nullptr).size(),
              static_cast<size_t>(B) * S * K * V);
    ::unsetenv("OSTREL_LOOP_FORWARD");

    // T = 11 is refused because it exceeds S = 10.
    EXPECT_TRUE(ot::language_model_forward_batched(&tts_, ids.data(), &ctx, K, S + 1, nullptr).empty());
    EXPECT_TRUE(logs_.has("[LM-Forward-Batched] T_audio=11 exceeds S=10"));
    EXPECT_TRUE(ot::language_model_forward_batched(&tts_, ids.data(), nullptr, K, T, nullptr).empty());
    EXPECT_TRUE(logs_.has("[LM-Forward-Batched] ctx is NULL"));
    // Freeing resets ctx.ctx to null.
    ot::language_model_batch_free(&tts_, &ctx);
    EXPECT_EQ(ctx.ctx, nullptr);
}

}  // namespace

namespace {

TEST(MatmulType, QuantizedMatricesTakeTheFastest16BitType) {
    const struct {
        ggml_type stored;
        ot::MatmulFeatures f;
        ggml_type want;
    } cases[] = {
        {GGML_TYPE_Q8_0, {false, true, true}, GGML_TYPE_BF16},
        {GGML_TYPE_Q4_0, {false, true, false}, GGML_TYPE_BF16},
        {GGML_TYPE_Q8_0, {false, false, true}, GGML_TYPE_F16},
        {GGML_TYPE_Q8_0, {false, false, false}, GGML_TYPE_Q8_0},  // nothing faster: as stored
        {GGML_TYPE_Q8_0, {true, true, true}, GGML_TYPE_Q8_0},     // a GPU keeps its own kernels
        {GGML_TYPE_F32, {false, true, true}, GGML_TYPE_F32},      // exact types are never rounded
        {GGML_TYPE_F16, {false, true, true}, GGML_TYPE_F16},
        {GGML_TYPE_BF16, {false, false, true}, GGML_TYPE_BF16},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ot::language_model_matmul_type(c.stored, c.f), c.want)
            << ggml_type_name(c.stored) << " gpu=" << c.f.gpu << " bf16=" << c.f.bf16 << " f16=" << c.f.f16;
}

// Rows a batched item computes: what its read rows see, through any number of layers.
TEST(BatchedUsedRows, FollowsVisibilityTransitively) {
    const int S = 6;
    auto none = [] { return std::vector<int32_t>(S * S, 0); };
    auto see = [&](std::vector<int32_t>& v, int q, int k) { v[static_cast<size_t>(q) * S + k] = 1; };
    // The arguments after S are a starting row and a count, and the result is the number of rows
    // from 0 that must be computed. With no mask that is all S whenever any row is read, and 0
    // when none is.
    EXPECT_EQ(ot::language_model_used_rows(nullptr, S, 4, 2), S);  // no mask: everything
    EXPECT_EQ(ot::language_model_used_rows(nullptr, S, 0, 0), 0);
    auto self = none();
    for (int q = 0; q < S; ++q) see(self, q, q);
    EXPECT_EQ(ot::language_model_used_rows(self.data(), S, 0, 2), 2);  // the unconditional item's target alone
    // Starting at row 3, rows 0 to 3 are computed: 4.
    EXPECT_EQ(ot::language_model_used_rows(self.data(), S, 3, 1), 4);  // a prefix: rows before it are computed too
    auto chain = self;
    see(chain, 0, 1);
    see(chain, 1, 4);  // row 0 sees 1 sees 4: two layers carry row 4 into row 0
    // Rows 0, 1 and 4 are needed, so rows 0 to 4 are computed: 5.
    EXPECT_EQ(ot::language_model_used_rows(chain.data(), S, 0, 1), 5);
}

}  // namespace
