// The C interface as the outside engine server sees it: libostrel.so loaded
// with dlopen, initialised from generated model files, then freed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "library.h"
#include "ostrel.h"

namespace {

// One log line as delivered to the callback.
struct LogLine {
    int level;
    std::string text;
};

// Installed as the library's log callback in SetUp; user points at the fixture's logs_, and the
// text is copied into a std::string so the record stays valid after the callback returns.
void capture(int level, const char* text, void* user) {
    static_cast<std::vector<LogLine>*>(user)->push_back({level, text});
}

// Every test runs with the library's log routed into logs_; TearDown removes the callback before
// the fixture and its vector are destroyed.
class EngineApi : public ::testing::Test {
protected:
    static ot::OstrelLibrary& api() { return ot_test::api(); }
    void SetUp() override {
        dir_ = ot_test::models_dir();
        api().log_set(capture, &logs_);
    }
    void TearDown() override { api().log_set(nullptr, nullptr); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // model_ and codec_ are members so the c_str() pointers stored in the params stay valid for
    // the init call; an empty codec name passes nullptr, and abi lets a test claim another record
    // version.
    ot_context* open(const std::string& model, const std::string& codec = "", int abi = OT_ABI_VERSION) {
        ot_init_params p;
        api().init_default_params(&p);
        p.abi_version = abi;
        model_ = path(model);
        codec_ = codec.empty() ? "" : path(codec);
        p.model_path = model_.c_str();
        p.codec_path = codec.empty() ? nullptr : codec_.c_str();
        return api().init(&p);
    }

    // Substring match at an exact level, over every line captured since logs_ was last cleared.
    bool logged(int level, const std::string& needle) const {
        for (const auto& l : logs_)
            if (l.level == level && l.text.find(needle) != std::string::npos) return true;
        return false;
    }

    // Reference extraction on a handle with the codec.
    void check_voice_reference(ot_context* h) {
        ot_voice_ref ref{};
        // One hop of zeros: nothing to lift or trim, exactly one frame.
        std::vector<float> zeros(960, 0.0f);
        // 960 samples is one hop, so one frame of 8 codes, each below the codebook size of 64.
        ASSERT_EQ(api().extract_voice_ref(h, zeros.data(), 960, &ref), 0) << api().last_error();
        EXPECT_EQ(ref.K, 8);
        EXPECT_EQ(ref.T, 1);
        ASSERT_NE(ref.codes, nullptr);
        for (int i = 0; i < 8; ++i) EXPECT_TRUE(ref.codes[i] >= 0 && ref.codes[i] < 64) << ref.codes[i];
        // The log shows trimming kept all 960 samples.
        EXPECT_TRUE(logged(OT_LOG_INFO, "[RefPrep] silence-trim 960 -> 960 samples"));
        EXPECT_TRUE(logged(OT_LOG_INFO, "[Ostrel] Extracted voice ref: K=8 T=1 (960/960 samples)"));

        // Too short: the earlier codes are released and the record zeroed.
        EXPECT_EQ(api().extract_voice_ref(h, zeros.data(), 959, &ref), -1);
        EXPECT_STREQ(api().last_error(),
                     "ot_extract_voice_ref: ref_audio_24k too short for RVQ encode (959 samples, need at least 960)");
        EXPECT_EQ(ref.codes, nullptr);
        EXPECT_EQ(ref.T, 0);

        // Entirely silent and long enough to be trimmed away.
        std::vector<float> silent(4800, 0.0f);
        // 4800 zeros are five hops long, yet trimming leaves 0 samples, below the 960-sample hop.
        EXPECT_EQ(api().extract_voice_ref(h, silent.data(), 4800, &ref), -1);
        EXPECT_STREQ(api().last_error(),
                     "ot_extract_voice_ref: input too short after preprocessing (0 samples, hop 960)");

        // A quiet tone is lifted to an RMS of 0.1.
        std::vector<float> quiet(4800);
        // Amplitude 0.05 * sqrt(2) gives an RMS of 0.05 for a 200 Hz sine at 24000 Hz, so lifting
        // to 0.1 is a gain of 2; 4800 / 960 = 5 frames.
        for (size_t i = 0; i < quiet.size(); ++i)
            quiet[i] =
                0.05f * std::sqrt(2.0f) * std::sin(2.0f * 3.14159265f * 200.0f * static_cast<float>(i) / 24000.0f);
        ASSERT_EQ(api().extract_voice_ref(h, quiet.data(), 4800, &ref), 0) << api().last_error();
        EXPECT_TRUE(logged(OT_LOG_INFO, "[RefPrep] RMS 0.0500 -> 0.1 gain 2.0000"));
        EXPECT_EQ(ref.T, 5);
        // Releases the codes the last successful call returned.
        api().voice_ref_free(&ref);
    }

    std::string dir_, model_, codec_;
    std::vector<LogLine> logs_;
};

// dlsym returning nullptr for internal names shows the shared object exports only the interface
// functions.
TEST_F(EngineApi, ReportsVersionAndExportsOnlyTheInterface) {
    EXPECT_EQ(api().abi_version(), 4);
    EXPECT_STREQ(api().version(), "863933d (2026-09-17)");
    // Internal names stay hidden.
    EXPECT_EQ(dlsym(api().handle, "ot_set_error"), nullptr);
    EXPECT_EQ(dlsym(api().handle, "ggml_init"), nullptr);
    EXPECT_EQ(dlsym(api().handle, "gguf_init_from_file"), nullptr);
}

// The OpenMP runtime loaded with the library reads its wait policy then: the
// loader asks for sleeping waiters unless the environment already chose.
TEST_F(EngineApi, LoaderKeepsAChosenWaitPolicyAndElseAsksForPassive) {
    // Returns nullopt for an unset variable, which keeps unset apart from set-but-empty when
    // restoring.
    auto saved = [](const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    // Saved before the loop and restored after it, so later tests see the environment they started
    // with.
    const auto policy = saved("OMP_WAIT_POLICY"), spin = saved("GOMP_SPINCOUNT");
    // A nullptr value unsets the variable instead of setting it.
    auto set = [](const char* name, const char* v) {
        if (v) ::setenv(name, v, 1);
        else ::unsetenv(name);
    };
    // Each case loads the library by path into its own OstrelLibrary rather than using the shared
    // api().
    const std::string path = ot_test::binary_dir() + "/bin/libostrel.so";
    // With neither set, both get defaults; a chosen spin count is kept while the policy still
    // becomes passive; a chosen "active" policy is kept and the spin count is left unset.
    const struct {
        const char *policy, *spin;            // in the environment before
        const char *want_policy, *want_spin;  // after the load
    } cases[] = {
        {nullptr, nullptr, "passive", "10000"},
        {nullptr, "50", "passive", "50"},
        {"active", nullptr, "active", nullptr},
    };
    for (const auto& c : cases) {
        set("OMP_WAIT_POLICY", c.policy);
        set("GOMP_SPINCOUNT", c.spin);
        ot::OstrelLibrary lib;
        std::string err;
        ASSERT_TRUE(lib.load(path, err)) << err;
        const auto now_policy = saved("OMP_WAIT_POLICY"), now_spin = saved("GOMP_SPINCOUNT");
        EXPECT_EQ(now_policy.value_or("(unset)"), c.want_policy);
        // A nullptr want_spin means the variable must still be unset after the load.
        EXPECT_EQ(now_spin.value_or("(unset)"), c.want_spin ? c.want_spin : "(unset)");
    }
    set("OMP_WAIT_POLICY", policy ? policy->c_str() : nullptr);
    set("GOMP_SPINCOUNT", spin ? spin->c_str() : nullptr);
}

// Filling the records with 0x5a first means a field the default call leaves unwritten holds that
// pattern and cannot pass as zero, null or false by chance.
TEST_F(EngineApi, DefaultParameters) {
    ot_init_params ip;
    std::memset(&ip, 0x5a, sizeof ip);
    api().init_default_params(&ip);
    EXPECT_EQ(ip.abi_version, 4);
    EXPECT_EQ(ip.model_path, nullptr);
    EXPECT_EQ(ip.codec_path, nullptr);
    EXPECT_TRUE(ip.flash_attn);
    EXPECT_FALSE(ip.fp16_clamp);

    ot_tts_params tp;
    std::memset(&tp, 0x5a, sizeof tp);
    api().tts_default_params(&tp);
    EXPECT_EQ(tp.abi_version, 4);
    EXPECT_EQ(tp.text, nullptr);
    EXPECT_EQ(tp.T, 0);
    EXPECT_FLOAT_EQ(tp.chunk_duration_sec, 15.0f);
    EXPECT_FLOAT_EQ(tp.chunk_threshold_sec, 30.0f);
    EXPECT_TRUE(tp.denoise);
    EXPECT_TRUE(tp.preprocess_prompt);
    EXPECT_EQ(tp.num_step, 32);
    EXPECT_FLOAT_EQ(tp.guidance_scale, 2.0f);
    EXPECT_FLOAT_EQ(tp.t_shift, 0.1f);
    EXPECT_FLOAT_EQ(tp.layer_penalty, 5.0f);
    EXPECT_FLOAT_EQ(tp.position_temperature, 5.0f);
    EXPECT_FLOAT_EQ(tp.class_temperature, 0.0f);
    EXPECT_EQ(tp.seed, 42);
    EXPECT_EQ(tp.ref_audio_tokens, nullptr);
    EXPECT_EQ(tp.cancel_cb, nullptr);
    EXPECT_EQ(tp.chunk_cb, nullptr);
    EXPECT_TRUE(tp.postprocess);
    EXPECT_EQ(tp.progress_cb, nullptr);
    EXPECT_EQ(tp.progress_user, nullptr);
}

// A fresh thread sees an empty error both before and after this thread fails ot_init, so the error
// text is kept per thread.
TEST_F(EngineApi, LastErrorIsPerThread) {
    std::string fresh = "unset";
    std::thread([&] { fresh = api().last_error(); }).join();
    EXPECT_EQ(fresh, "");

    EXPECT_EQ(api().init(nullptr), nullptr);
    EXPECT_STREQ(api().last_error(), "ot_init: params or model_path is NULL");
    EXPECT_TRUE(logged(OT_LOG_ERROR, "[Ostrel] ot_init requires a model_path"));

    std::string other = "unset";
    std::thread([&] { other = api().last_error(); }).join();
    EXPECT_EQ(other, "");
}

// Version 5 is refused with both an error and a log line; records of version 0, 3 and 4 are all
// accepted.
TEST_F(EngineApi, RefusesParameterRecordOfNewerInterface) {
    EXPECT_EQ(open("lm-f32.gguf", "", 5), nullptr);
    EXPECT_STREQ(api().last_error(),
                 "ot_init: params->abi_version 5 > OT_ABI_VERSION 4 (binding compiled against a newer header)");
    EXPECT_TRUE(logged(OT_LOG_ERROR, "[Ostrel] ot_init params struct is from a newer ABI (5 > 4)"));
    for (int abi : {0, 3, 4}) {
        ot_context* h = open("lm-f32.gguf", "", abi);
        ASSERT_NE(h, nullptr) << abi << ": " << api().last_error();
        api().free(h);
    }
}

TEST_F(EngineApi, LoadsEveryLanguageModelLayoutWithoutCodec) {
    for (const char* model : {"lm-f32.gguf", "lm-mixed.gguf", "lm-split.gguf", "lm-q8.gguf"}) {
        SCOPED_TRACE(model);
        // Cleared per model, so the log checks see only this load.
        logs_.clear();
        ot_context* h = open(model);
        ASSERT_NE(h, nullptr) << api().last_error();
        EXPECT_TRUE(logged(OT_LOG_INFO, "[Ostrel] ostrel 863933d (2026-09-17)"));
        EXPECT_TRUE(logged(OT_LOG_INFO, "[Load] LM backend: CPU (CPU threads: "));
        EXPECT_TRUE(logged(OT_LOG_INFO, "[Load] Flash attention disabled"));
        EXPECT_EQ(api().num_codebooks(h), 8);

        // Without a codec the handle can neither synthesize nor convert durations.
        ot_tts_params tp;
        api().tts_default_params(&tp);
        tp.text = "Hello.";
        ot_audio out{};
        EXPECT_EQ(api().synthesize(h, &tp, &out), -1);
        EXPECT_STREQ(api().last_error(), "ot_synthesize: codec not loaded (pass codec_path to ot_init)");
        // Without a codec the conversion still returns 1 token but sets the error;
        // extract_voice_ref fails with -3 here, not the -1 used for bad arguments.
        EXPECT_EQ(api().duration_sec_to_tokens(h, 2.0f), 1);
        EXPECT_STREQ(api().last_error(), "ot_duration_sec_to_tokens: codec not loaded");
        std::vector<float> audio(960, 0.0f);
        ot_voice_ref ref{};
        EXPECT_EQ(api().extract_voice_ref(h, audio.data(), 960, &ref), -3);
        EXPECT_STREQ(api().last_error(), "ot_extract_voice_ref: codec not loaded");
        api().free(h);
    }
}

TEST_F(EngineApi, LoadsWithCodecInEveryLayout) {
    const struct {
        const char* model;
        const char* codec;
    } cases[] = {{"lm-f32.gguf", "codec.gguf"}, {"lm-q8.gguf", "codec-bf16.gguf"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        logs_.clear();
        ot_context* h = open(c.model, c.codec);
        ASSERT_NE(h, nullptr) << api().last_error();
        EXPECT_TRUE(logged(OT_LOG_INFO, "[PipelineCodec] Loaded codec: sr=24000 hop=960 backend=CPU"));
        EXPECT_TRUE(logged(OT_LOG_INFO, "[HuBERT-Stack] Loaded: 12 layers, hidden=768 heads=12 ffn=3072"));
        // A 24000 Hz codec with hop 960 gives 25 frames per second, so 2 s is 50 tokens; tiny,
        // negative and NaN durations all give 1.
        EXPECT_EQ(api().duration_sec_to_tokens(h, 2.0f), 50);
        EXPECT_EQ(api().duration_sec_to_tokens(h, 0.01f), 1);
        EXPECT_EQ(api().duration_sec_to_tokens(h, -3.0f), 1);
        EXPECT_EQ(api().duration_sec_to_tokens(h, std::nanf("")), 1);
        EXPECT_EQ(api().num_codebooks(h), 8);
        // The address comparison runs the voice reference checks only for the first row.
        if (&c == &cases[0]) check_voice_reference(h);
        api().free(h);
    }
}

// Every row must fail ot_init, its message must appear in last_error, and that whole error must be
// logged at error level after "[Ostrel] "; rows that end in "failed for '" match only the prefix
// before the path.
TEST_F(EngineApi, BrokenFilesFailWithTheirMessage) {
    const std::string lm = "lm-f32.gguf";
    const struct {
        std::string model, codec, message;
    } cases[] = {
        {"bad-lm-truncated.gguf", "", "ot_init: pipeline_tts_load failed for '"},
        {"missing-file.gguf", "", "ot_init: pipeline_tts_load failed for '"},
        {"bad-lm-blocks0.gguf", "", "ot_init: pipeline_tts_load failed for '"},
        {"bad-lm-blocks33.gguf", "", "ot_init: pipeline_tts_load failed for '"},
        {"bad-lm-k17.gguf", "", "ot_init: pipeline_tts_load failed for '"},
        {"bad-lm-no-kproj.gguf", "",
         "[GGUF] QKV tensor not found: llm.layers.1.self_attn.q_proj.weight / llm.layers.1.self_attn.k_proj.weight / "
         "llm.layers.1.self_attn.v_proj.weight"},
        {"bad-lm-i32-keys.gguf", "", "[GGUF] key 'ostrel-lm.embedding_length' is stored as i32, expected u32"},
        {"bad-lm-heads.gguf", "", "head_count 4 is not a multiple of head_count_kv 3"},
        {"bad-lm-mask.gguf", "", "audio_mask_id 65 is not below audio_vocab_size 65"},
        {"bad-lm-shape.gguf", "",
         "[GGUF] tensor 'llm.layers.0.self_attn.o_proj.weight' has shape [64, 32], expected [64, 64]"},
        {"bad-lm-vocab.gguf", "", "has 294 tokens but llm.embed_tokens.weight has only 200 rows"},
        {"bad-lm-tokens-type.gguf", "",
         "[GGUF] key 'tokenizer.ggml.tokens' is stored as u32, expected an array of strings"},
        {"bad-lm-k4.gguf", "codec.gguf", "the language model has 4 codebooks but the codec"},
        {"bad-lm-v129.gguf", "codec.gguf", "audio_vocab_size 129 (mask id 128) exceeds the codec's codebook_size 64"},
        {lm, "bad-codec-no-dim.gguf", "ot_init: pipeline_codec_load failed for '"},
        {lm, "bad-codec-hop0.gguf", "ot_init: pipeline_codec_load failed for '"},
        {lm, "bad-codec-hop480.gguf", "hop_length 480"},
        {lm, "bad-codec-rate50.gguf", "sample_rate 50"},
        {lm, "bad-codec-no-bias.gguf",
         "[DAC] tensor 'acoustic_decoder.block.2.res_unit3.conv2.bias' not found (bias f32)"},
        {lm, "bad-codec-conv-shape.gguf",
         "[GGUF] tensor 'acoustic_decoder.conv1.weight' has shape [7, 1024, 256], expected [7, 256, 1024]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + " " + c.codec);
        logs_.clear();
        EXPECT_EQ(open(c.model, c.codec), nullptr);
        const std::string err = api().last_error();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_TRUE(logged(OT_LOG_ERROR, "[Ostrel] " + err));
    }
}

// Null records and repeated frees must be harmless: the first free clears the pointer and the
// count, so the second call finds nothing to release.
TEST_F(EngineApi, FreeFunctionsAcceptNullAndRepeats) {
    api().free(nullptr);
    api().audio_free(nullptr);
    api().voice_ref_free(nullptr);

    ot_audio a{static_cast<float*>(std::malloc(16)), 4, 24000, 1};
    api().audio_free(&a);
    EXPECT_EQ(a.samples, nullptr);
    EXPECT_EQ(a.n_samples, 0);
    api().audio_free(&a);

    ot_voice_ref r{static_cast<int32_t*>(std::malloc(32)), 1, 8};
    api().voice_ref_free(&r);
    EXPECT_EQ(r.codes, nullptr);
    EXPECT_EQ(r.K, 0);
    api().voice_ref_free(&r);
}

// Failing calls clear the output records even when the handle is null, so a caller never sees
// stale pointers.
TEST_F(EngineApi, BoundaryChecksClearOutputs) {
    ot_audio out{static_cast<float*>(std::malloc(64)), 16, 24000, 1};
    EXPECT_EQ(api().synthesize(nullptr, nullptr, &out), -1);
    EXPECT_STREQ(api().last_error(), "ot_synthesize: ot / params is NULL");
    EXPECT_EQ(out.samples, nullptr);
    EXPECT_EQ(out.sample_rate, 0);

    ot_voice_ref ref{static_cast<int32_t*>(std::malloc(32)), 1, 8};
    float sample = 0.0f;
    EXPECT_EQ(api().extract_voice_ref(nullptr, &sample, 1, &ref), -1);
    EXPECT_STREQ(api().last_error(), "ot_extract_voice_ref: ot, ref_audio_24k or out is NULL");
    EXPECT_EQ(ref.codes, nullptr);
    // A null output record is also refused with -1.
    EXPECT_EQ(api().extract_voice_ref(nullptr, &sample, 1, nullptr), -1);

    EXPECT_EQ(api().num_codebooks(nullptr), 0);
    EXPECT_STREQ(api().last_error(), "ot_num_codebooks: ot is NULL");
    // The conversion still returns 1 for a null handle, and logs the refusal.
    EXPECT_EQ(api().duration_sec_to_tokens(nullptr, 1.0f), 1);
    EXPECT_TRUE(logged(OT_LOG_ERROR, "[Ostrel] ot_duration_sec_to_tokens requires a codec-loaded handle"));

    ot_context* h = open("lm-f32.gguf");
    ASSERT_NE(h, nullptr);
    ot_tts_params tp;
    api().tts_default_params(&tp);
    EXPECT_EQ(api().synthesize(h, &tp, nullptr), -1);
    EXPECT_STREQ(api().last_error(), "ot_synthesize: out is NULL in buffered mode");
    // A record of interface version 2 ends before `postprocess`: with an
    // unreadable page right after it the call must not fault.
    const long page = sysconf(_SC_PAGESIZE);
    // Two mapped pages with the second made unreadable; the version-2 record is placed so it ends
    // exactly at the boundary, so reading postprocess or any later field would fault.
    auto* mem = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
    // The bytes before postprocess, that is, the size of a version-2 record.
    const size_t v2_size = offsetof(ot_tts_params, postprocess);
    auto* old_rec = reinterpret_cast<ot_tts_params*>(mem + page - v2_size);
    std::memcpy(static_cast<void*>(old_rec), &tp, v2_size);
    old_rec->abi_version = 2;
    ot_audio o1{};
    EXPECT_EQ(api().synthesize(h, old_rec, &o1), -1);
    // Reaching the codec check shows the old record was read without touching the fields past its
    // end.
    EXPECT_STREQ(api().last_error(), "ot_synthesize: codec not loaded (pass codec_path to ot_init)");
    munmap(mem, 2 * page);

    // A newer record version is refused before anything else is checked.
    tp.abi_version = 7;
    ot_audio o2{};
    EXPECT_EQ(api().synthesize(h, &tp, &o2), -1);
    EXPECT_STREQ(api().last_error(),
                 "ot_synthesize: params->abi_version 7 > OT_ABI_VERSION 4 (binding compiled against a newer header)");
    api().free(h);
}

TEST_F(EngineApi, LongLogLinesArriveWhole) {
    // A model path longer than the log buffer comes back whole in the refusal line.
    const std::string longname = std::string(700, 'x') + ".gguf";
    ot_init_params p;
    api().init_default_params(&p);
    p.model_path = longname.c_str();
    EXPECT_EQ(api().init(&p), nullptr);
    EXPECT_TRUE(logged(OT_LOG_ERROR, longname + "'"));
    EXPECT_NE(std::string(api().last_error()).find(longname), std::string::npos);
}

TEST_F(EngineApi, UnknownBackendNameFails) {
    ::setenv("GGML_BACKEND", "NoSuchBackend", 1);
    EXPECT_EQ(open("lm-f32.gguf"), nullptr);
    ::unsetenv("GGML_BACKEND");
    EXPECT_STREQ(api().last_error(), "ot_init: backend_init failed (no GGML backend available)");
    EXPECT_TRUE(logged(OT_LOG_ERROR, "[Load] GGML_BACKEND=NoSuchBackend not found. Available: CPU"));
}

TEST_F(EngineApi, ForcedCpuBackend) {
    ::setenv("GGML_BACKEND", "CPU", 1);
    ot_context* h = open("lm-f32.gguf");
    ::unsetenv("GGML_BACKEND");
    ASSERT_NE(h, nullptr) << api().last_error();
    EXPECT_TRUE(logged(OT_LOG_INFO, "[Load] LM backend: CPU"));
    api().free(h);
}

}  // namespace
