// Text to speech through the C interface of libostrel.so (loaded with
// dlopen) on the generated tiny models: buffered, streamed, long-form,
// cancellation, progress, voice design and reference voices.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "library.h"
#include "ostrel.h"
#include "panel_product.h"

namespace {

using ot_test::api;

// Log callback used by every test here: it keeps each message at OT_LOG_INFO or above, in arrival
// order, in the string vector passed as user data, which logged() and the log-parsing tests then
// search.
void capture(int level, const char* text, void* user) {
    if (level >= OT_LOG_INFO) static_cast<std::vector<std::string>*>(user)->push_back(text);
}

// Records every (done, total) progress report in order, so tests can check the first and last
// pairs and that done never decreases.
struct Progress {
    std::vector<std::pair<int, int>> calls;
    static void cb(int done, int total, void* u) { static_cast<Progress*>(u)->calls.push_back({done, total}); }
};

// Copies each streamed block and decides whether streaming goes on: with stopAfter = -1 it always
// answers true; with stopAfter = 0 the first call pushes one block, size 1 > 0, so that very first
// call answers false.
struct Stream {
    std::vector<std::vector<float>> calls;
    int stopAfter = -1;  // answer false on this call (0-based)
    static bool cb(const float* x, int n, void* u) {
        auto* s = static_cast<Stream*>(u);
        s->calls.emplace_back(x, x + n);
        return s->stopAfter < 0 || static_cast<int>(s->calls.size()) <= s->stopAfter;
    }
};

// Counts polls and answers true on exactly the cancelOn-th one; for cancelOn = 3 the answers are
// false, false, true. With the default -1 the counter, which starts at 1 after the first poll,
// never matches.
struct Cancel {
    int calls = 0;
    int cancelOn = -1;  // 1-based call that answers true
    static bool cb(void* u) {
        auto* c = static_cast<Cancel*>(u);
        return ++c->calls == c->cancelOn;
    }
};

// Returns true for n = 0, so an empty block counts as all zero.
bool allZero(const float* x, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (x[i] != 0.0f) return false;
    return true;
}

// One context, loaded from the F32 model and the codec, serves every test of the suite. Each test
// starts from default parameters with short text, 2 steps and 8 frames, and gathers its own
// progress reports and log lines. SetUp must run before a test body and TearDown after it.
class Synth : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string dir = ot_test::models_dir();
        // The paths live in static strings so the pointers handed to init stay valid for the whole
        // suite.
        model_ = dir + "/lm-f32.gguf";
        codec_ = dir + "/codec.gguf";
        ot_init_params p;
        api().init_default_params(&p);
        p.model_path = model_.c_str();
        p.codec_path = codec_.c_str();
        h_ = api().init(&p);
    }
    static void TearDownTestSuite() {
        // h_ stays null when init failed; SetUp then fails each test with the library's last error
        // instead of crashing.
        if (h_) api().free(h_);
        h_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(h_, nullptr) << api().last_error();
        // The callback writes into this test object's logs_, which is why TearDown detaches it
        // before the object goes away.
        api().log_set(capture, &logs_);
        api().tts_default_params(&p_);
        p_.text = "Hello there.";
        p_.language = "en";
        p_.num_step = 2;
        // 8 frames at 24 kHz are 8 × 960 = 7680 decoded samples, i.e. 0.32 s, as the single-shot
        // log line and the no-post-processing test both show.
        p_.T = 8;
        p_.progress_cb = Progress::cb;
        p_.progress_user = &progress_;
    }
    void TearDown() override {
        api().log_set(nullptr, nullptr);
        api().audio_free(&out_);
    }
    bool logged(const std::string& needle) const {
        for (const auto& l : logs_)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    // Long text and small chunk settings so that a handful of short chunks result.
    void longForm() {
        // T = 0 leaves the length to the engine, and with a 0.5 s threshold and 0.4 s chunks these
        // three sentences take the chunked long-form path the tests look for in the log.
        p_.T = 0;
        p_.text = "One. Two. Three.";
        p_.chunk_threshold_sec = 0.5f;
        p_.chunk_duration_sec = 0.4f;
    }

    // Shared by all tests of the suite; set in SetUpTestSuite and freed once in TearDownTestSuite.
    static inline ot_context* h_ = nullptr;
    static inline std::string model_, codec_;
    ot_tts_params p_{};
    ot_audio out_{};
    Progress progress_;
    std::vector<std::string> logs_;
};

TEST_F(Synth, BufferedSingleShotHasPaddedEdgesAndIsReproducible) {
    ASSERT_EQ(api().synthesize(h_, &p_, &out_), 0) << api().last_error();
    EXPECT_EQ(out_.sample_rate, 24000);
    EXPECT_EQ(out_.channels, 1);
    ASSERT_GT(out_.n_samples, 2 * 2400);
    // 2400 samples are 100 ms at 24 kHz: post-processing pads each end with that much silence.
    EXPECT_TRUE(allZero(out_.samples, 2400));
    EXPECT_TRUE(allZero(out_.samples + out_.n_samples - 2400, 2400));
    float peak = 0;
    for (int i = 0; i < out_.n_samples; ++i) peak = std::max(peak, std::fabs(out_.samples[i]));
    // The peak lands at 0.5 within 1e-3, so post-processing scales the loudest sample to that
    // level.
    EXPECT_NEAR(peak, 0.5f, 1e-3f);
    ASSERT_FALSE(progress_.calls.empty());
    // The total reported equals T = 8, and the final report is (8, 8).
    EXPECT_EQ(progress_.calls.front(), std::make_pair(0, 8));
    EXPECT_EQ(progress_.calls.back(), std::make_pair(8, 8));
    for (size_t i = 1; i < progress_.calls.size(); ++i)
        EXPECT_GE(progress_.calls[i].first, progress_.calls[i - 1].first);
    EXPECT_TRUE(logged("[TTS-Long] Single-shot path: T=8 frames (0.32s)"));

    ot_audio again{};
    ASSERT_EQ(api().synthesize(h_, &p_, &again), 0) << api().last_error();
    ASSERT_EQ(again.n_samples, out_.n_samples);
    // Same parameters and context must give bit-identical samples, not merely close ones.
    EXPECT_EQ(std::memcmp(again.samples, out_.samples, sizeof(float) * out_.n_samples), 0);
    api().audio_free(&again);
}

// The same text and seed on each path of the engine's kernels the CPU runs
// (OSTREL_KERNELS, read as the engine loads): the int8 panel paths give the
// same bits where they share the rest of the arithmetic. Two kinds of run
// compute otherwise, so a code at a near-tie of the logits may come out
// otherwise, a few percent of the signal (a wrong product would change all
// of it): ggml's path, which computes the Q8_0 matrices in a 16-bit type
// where the CPU converts them, and the AVX-512 path on a CPU with BF16 dot
// products, which computes the attention in BF16 panels where the other
// paths compute it in F32 (the load logs which).
TEST(SynthPaths, SpeechIsTheSameOnEveryKernelsPath) {
    // One run per distinct kernels path: the environment value that selects it, the path it parses
    // to, the speech it produced, and whether the load log reported BF16 attention.
    struct Run {
        const char* value;
        ot::Kernels path;
        std::vector<float> audio;
        bool bf16_attention = false;
    };
    std::vector<Run> runs;
    // Values that parse to the same path on this CPU are kept once, so runs holds only paths that
    // really differ.
    for (const char* value : {"avx512", "avx2", "ggml"}) {
        std::string note;
        const ot::Kernels k = ot::kernels_parse(value, &note);
        bool seen = false;
        for (const Run& r : runs) seen = seen || r.path == k;
        if (!seen) runs.push_back({value, k, {}});
    }
    if (runs.size() < 2) GTEST_SKIP() << "the CPU runs the ggml path alone";
    const std::string dir = ot_test::models_dir();
    const std::string model = dir + "/lm-q8.gguf", codec = dir + "/codec.gguf";
    for (Run& r : runs) {
        SCOPED_TRACE(r.value);
        std::vector<std::string> logs;
        api().log_set(capture, &logs);
        ::setenv("OSTREL_KERNELS", r.value, 1);
        ot_init_params ip;
        api().init_default_params(&ip);
        ip.model_path = model.c_str();
        ip.codec_path = codec.c_str();
        ot_context* h = api().init(&ip);
        ::unsetenv("OSTREL_KERNELS");
        ASSERT_NE(h, nullptr) << api().last_error();
        bool named = false;
        // The load log must name exactly the path that the value parsed to.
        for (const auto& l : logs) named = named || l == std::string("[Load] CPU kernels: ") + ot::kernels_name(r.path);
        EXPECT_TRUE(named);
        for (const auto& l : logs)
            r.bf16_attention = r.bf16_attention || l.rfind("[Load] BF16 panel products for the attention", 0) == 0;
        ot_tts_params p;
        api().tts_default_params(&p);
        p.text = "Hello there.";
        p.language = "en";
        p.num_step = 4;
        p.T = 12;
        ot_audio out{};
        ASSERT_EQ(api().synthesize(h, &p, &out), 0) << api().last_error();
        r.audio.assign(out.samples, out.samples + out.n_samples);
        api().audio_free(&out);
        api().free(h);
        api().log_set(nullptr, nullptr);
    }
    const std::vector<float>& want = runs.front().audio;
    for (size_t i = 1; i < runs.size(); ++i) {
        SCOPED_TRACE(std::string(runs[i].value) + " against " + runs.front().value);
        const std::vector<float>& got = runs[i].audio;
        ASSERT_EQ(got.size(), want.size());
        // Bitwise equality is required only when neither side computes differently: a non-ggml
        // path whose BF16-attention flag matches the first run's.
        if (runs[i].path != ot::Kernels::ggml && runs[i].bf16_attention == runs.front().bf16_attention) {
            EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof(float) * want.size()), 0);
            continue;
        }
        // Otherwise the relative L2 error, sqrt(sum of squared differences / sum of squared
        // reference samples), must stay under 0.1.
        double err = 0, norm = 0;
        for (size_t k = 0; k < want.size(); ++k) {
            err += (double(got[k]) - want[k]) * (double(got[k]) - want[k]);
            norm += double(want[k]) * want[k];
        }
        // A silent reference would make the ratio meaningless, so a non-zero norm is required
        // first.
        ASSERT_GT(norm, 0.0);
        EXPECT_LT(std::sqrt(err / norm), 0.1);
    }
}

TEST_F(Synth, WithoutPostProcessingTheDecodedFramesComeOutAsTheyAre) {
    p_.postprocess = false;
    ASSERT_EQ(api().synthesize(h_, &p_, &out_), 0) << api().last_error();
    // Without post-processing no padding is added: exactly 8 frames × 960 samples.
    EXPECT_EQ(out_.n_samples, 8 * 960);
    // Older records cannot switch post-processing off and report no progress.
    p_.abi_version = 2;
    progress_.calls.clear();
    ot_audio old{};
    ASSERT_EQ(api().synthesize(h_, &p_, &old), 0) << api().last_error();
    EXPECT_TRUE(allZero(old.samples, 2400));
    EXPECT_TRUE(progress_.calls.empty());
    api().audio_free(&old);
}

TEST_F(Synth, StreamedSingleShotFramesTheSpeech) {
    Stream s;
    p_.chunk_cb = Stream::cb;
    p_.chunk_user = &s;
    // A prefilled 4-float buffer checks that a streamed call releases whatever out_ held and
    // leaves it null, so TearDown's free sees nothing.
    out_.samples = static_cast<float*>(std::malloc(16));
    out_.n_samples = 4;
    ASSERT_EQ(api().synthesize(h_, &p_, &out_), 0) << api().last_error();
    EXPECT_EQ(out_.samples, nullptr);  // released and left empty
    // The stream is framed: a first block of 2400 zeros, a second block of 2400 starting with
    // silence, and a final 2400-zero block.
    ASSERT_GE(s.calls.size(), 3u);
    EXPECT_EQ(s.calls.front().size(), 2400u);
    EXPECT_TRUE(allZero(s.calls.front().data(), 2400));
    EXPECT_EQ(s.calls[1].size(), 2400u);
    EXPECT_EQ(s.calls[1][0], 0.0f);
    EXPECT_EQ(s.calls.back().size(), 2400u);
    EXPECT_TRUE(allZero(s.calls.back().data(), 2400));
    EXPECT_EQ(progress_.calls.back(), std::make_pair(8, 8));
    EXPECT_TRUE(logged("[TTS-Stream] voice design + streaming : peak normalisation disabled"));
    EXPECT_TRUE(logged("[TTS-Stream] Done"));

    Stream stop;
    stop.stopAfter = 0;
    p_.chunk_user = &stop;
    // Refusing the first block makes the whole call fail with -5 and stops further calls; a null
    // output is accepted while streaming.
    EXPECT_EQ(api().synthesize(h_, &p_, nullptr), -5);
    EXPECT_STREQ(api().last_error(), "ot_synthesize : streaming synthesis failed (see [TTS-Stream] log lines)");
    EXPECT_EQ(stop.calls.size(), 1u);
}

TEST_F(Synth, LongFormChainsChunksOnTheFirstChunksVoice) {
    longForm();
    ASSERT_EQ(api().synthesize(h_, &p_, &out_), 0) << api().last_error();
    EXPECT_TRUE(logged("[TTS-Long] Chunked:"));
    EXPECT_TRUE(logged("[TTS-Long] Cross-faded"));
    EXPECT_TRUE(allZero(out_.samples, 2400));
    // Chunk 2 is generated with chunk 1's codes as its reference.
    int t0 = -1, ref2 = -2;
    for (const auto& l : logs_) {
        // Chunk 1's frame count must match the reference length chunk 2 is conditioned on.
        if (l.rfind("[TTS-Long] Chunk 1/", 0) == 0) sscanf(l.c_str() + l.find("T="), "T=%d", &t0);
        if (l.rfind("[TTS-Long] Chunk 2/", 0) == 0) sscanf(l.c_str() + l.find("ref_T="), "ref_T=%d", &ref2);
    }
    EXPECT_EQ(t0, ref2);
    EXPECT_GT(t0, 0);
    ASSERT_FALSE(progress_.calls.empty());
    const int total = progress_.calls.front().second;
    // Long-form progress keeps one total across all chunks.
    for (const auto& c : progress_.calls) EXPECT_EQ(c.second, total);

    // Streamed long-form sends the same kind of framed stream.
    Stream s;
    p_.chunk_cb = Stream::cb;
    p_.chunk_user = &s;
    ASSERT_EQ(api().synthesize(h_, &p_, nullptr), 0) << api().last_error();
    EXPECT_TRUE(logged("[TTS-Stream] Chunked:"));
    ASSERT_GE(s.calls.size(), 3u);
    // Streamed long-form ends with an all-silent block, like the single-shot stream.
    EXPECT_TRUE(allZero(s.calls.back().data(), s.calls.back().size()));
}

TEST_F(Synth, CancellationBeforeWorkAndBetweenChunks) {
    longForm();
    const struct {
        bool stream;
        int cancelOn;
    } cases[] = {{false, 1}, {false, 3}, {true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cancelOn);
        Cancel cancel;
        cancel.cancelOn = c.cancelOn;
        Stream s;
        p_.cancel_cb = Cancel::cb;
        p_.cancel_user = &cancel;
        p_.chunk_cb = c.stream ? Stream::cb : nullptr;
        p_.chunk_user = &s;
        EXPECT_EQ(api().synthesize(h_, &p_, &out_), -5);
        EXPECT_STREQ(api().last_error(), "ot_synthesize : cancelled by ot_cancel_cb");
        EXPECT_EQ(out_.samples, nullptr);
        // The engine polls exactly until the first true answer and no further.
        EXPECT_EQ(cancel.calls, c.cancelOn);
        if (c.cancelOn == 1) {
            // Cancelling on the first poll must deliver no audio at all.
            EXPECT_TRUE(s.calls.empty());
        }
    }
}

TEST_F(Synth, VoiceDesignInstruction) {
    p_.instruct = "female, low pitch";
    EXPECT_EQ(api().synthesize(h_, &p_, &out_), 0) << api().last_error();
    p_.instruct = "purple dragon";
    // An instruction outside the voice-design vocabulary gives -2 and leaves no audio.
    EXPECT_EQ(api().synthesize(h_, &p_, &out_), -2);
    EXPECT_STREQ(api().last_error(),
                 "ot_synthesize : instruct 'purple dragon' could not be resolved against the voice-design vocabulary");
    EXPECT_EQ(out_.samples, nullptr);
}

TEST_F(Synth, ReferenceCodesAndTheirChecks) {
    const int K = api().num_codebooks(h_);
    std::vector<int32_t> codes(static_cast<size_t>(K) * 5);
    // Codes (i × 7) mod 64 all lie in 0..63; for example i = 10 gives 70 mod 64 = 6.
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<int32_t>((i * 7) % 64);
    p_.ref_audio_tokens = codes.data();
    p_.ref_T = 5;
    p_.ref_text = "  Nice to meet you ";
    ASSERT_EQ(api().synthesize(h_, &p_, &out_), 0) << api().last_error();

    // 64 is rejected as the mask id and -2 as negative; both give -1.
    codes[3] = 64;  // the mask id is no reference code
    EXPECT_EQ(api().synthesize(h_, &p_, &out_), -1);
    codes[3] = -2;
    EXPECT_EQ(api().synthesize(h_, &p_, &out_), -1);

    std::vector<float> audio(2400, 0.1f);
    p_.ref_audio_24k = audio.data();
    p_.ref_audio_len = static_cast<int>(audio.size());
    // Adding reference audio while reference codes are set is refused with -1.
    EXPECT_EQ(api().synthesize(h_, &p_, &out_), -1);
    EXPECT_STREQ(api().last_error(), "ot_synthesize : ref_audio_24k and ref_audio_tokens are mutually exclusive");
}

TEST_F(Synth, ReferenceAudioSetsTheLevel) {
    std::vector<float> audio(24000 / 2);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = 0.05f * std::sqrt(2.0f) * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 24000.0f);
    p_.ref_audio_24k = audio.data();
    p_.ref_audio_len = static_cast<int>(audio.size());
    p_.ref_text = "Hi";
    p_.postprocess = false;
    ASSERT_EQ(api().synthesize(h_, &p_, &out_), 0) << api().last_error();
    EXPECT_TRUE(logged("[RefPrep] RMS 0.0500 -> 0.1 gain 2.0000"));
    EXPECT_TRUE(logged("[TTS] Reference: encoded to [K=8, T="));

    Stream s;
    p_.chunk_cb = Stream::cb;
    p_.chunk_user = &s;
    ASSERT_EQ(api().synthesize(h_, &p_, nullptr), 0) << api().last_error();
    // Streaming scales the cloned voice by 0.05 / 0.1 = 0.5, back to the reference's level.
    EXPECT_TRUE(logged("[TTS-Stream] voice clone scale 0.5000 (ref_rms 0.0500)"));

    // Too short to keep one frame after alignment.
    p_.chunk_cb = nullptr;
    // 500 samples are about 21 ms, less than one 960-sample frame (40 ms), so with preprocessing
    // off encoding fails with -3.
    p_.ref_audio_len = 500;
    p_.preprocess_prompt = false;
    EXPECT_EQ(api().synthesize(h_, &p_, &out_), -3);
    EXPECT_STREQ(api().last_error(), "ot_synthesize : reference encoding failed (see [TTS] log lines)");
}

// Raw stage files of decoding and encoding land in the current folder while
// OSTREL_DUMP_STAGES is set, whatever its value; without it nothing is written.
TEST_F(Synth, StageDumpsFollowTheEnvironment) {
    namespace fs = std::filesystem;
    // A folder per process id keeps concurrent runs of this test apart.
    const fs::path work = fs::path(::testing::TempDir()) / ("ostrel-stages-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work / "off");
    fs::create_directories(work / "on");
    const fs::path old = fs::current_path();
    // The destructor also runs when an ASSERT leaves early, so the working folder, the variable
    // and the temporary tree are always restored.
    struct Restore {
        fs::path dir, root;
        ~Restore() {
            ::unsetenv("OSTREL_DUMP_STAGES");
            fs::current_path(dir);
            fs::remove_all(root);
        }
    } restore{old, work};

    // Two frames and one step keep the dumped files small.
    p_.T = 2;
    p_.num_step = 1;
    fs::current_path(work / "off");
    ::unsetenv("OSTREL_DUMP_STAGES");
    ASSERT_EQ(api().synthesize(h_, &p_, &out_), 0) << api().last_error();
    EXPECT_TRUE(fs::is_empty(work / "off"));
    api().audio_free(&out_);

    // With a reference recording the encoder's stages are written too.
    std::vector<float> ref(4800);
    for (size_t i = 0; i < ref.size(); ++i)
        ref[i] = 0.2f * std::sin(2.0f * 3.14159265f * 180.0f * static_cast<float>(i) / 24000.0f);
    p_.ref_audio_24k = ref.data();
    p_.ref_audio_len = static_cast<int>(ref.size());
    p_.ref_text = "Hi.";

    fs::current_path(work / "on");
    // A folder under a stage file's name blocks that file; it must stay a folder and produce no
    // "Dumped" log line.
    fs::create_directory(work / "on" / "gen_fc2_out.raw");  // a stage file that cannot be created is skipped
    ::setenv("OSTREL_DUMP_STAGES", "", 1);
    logs_.clear();
    ASSERT_EQ(api().synthesize(h_, &p_, &out_), 0) << api().last_error();
    const int T = p_.T;
    const struct {
        const char* file;
        uintmax_t floats;
    } want[] = {
        {"gen_rvq_out.raw", 1024u * T},           {"gen_dac_after_conv1.raw", 1024u * T},
        {"gen_dac_after_blk0.raw", 512u * 8 * T}, {"gen_dac_after_blk4.raw", 32u * 960 * T},
        {"gen_encode_pre_fc.raw", 1024u * 5},     {"gen_encode_embed.raw", 1024u * 5},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.file);
        ASSERT_TRUE(fs::is_regular_file(work / "on" / w.file));
        EXPECT_EQ(fs::file_size(work / "on" / w.file), w.floats * sizeof(float));
    }
    EXPECT_TRUE(fs::is_directory(work / "on" / "gen_fc2_out.raw"));
    EXPECT_FALSE(logged("Dumped gen_fc2_out.raw"));
    // ne lists the innermost dimension first: 960·T samples, then 32 channels.
    EXPECT_TRUE(logged("[PipelineCodec] Dumped gen_dac_after_blk4.raw: " + std::to_string(32 * 960 * T) +
                       " f32 values, ne=(" + std::to_string(960 * T) + ", 32, 1, 1)"));
    // 5120 = 1024 values × 5 reference frames.
    EXPECT_TRUE(logged("[Encode] Dumped gen_encode_embed.raw: 5120 f32 values, ne=(1024, 5)"));
}

}  // namespace
