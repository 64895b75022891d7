// Language-model passes at the real model's dimensions (28 layers, H 1024,
// Q8_0, random weights) and codec decoding, on the CPU backend.
//
// The model file is made once by ostrel_make_test_models --bench-lm into the
// build tree (about 0.6 GB), or taken from OSTREL_BENCH_LM.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "backend.h"
#include "codec.h"
#include "codec_graph.h"
#include "language_model.h"
#include "ostrel.h"

namespace {

std::string build_dir() {
    std::string exe = ot::executable_dir();  // <build>/bench/
    if (!exe.empty()) exe.pop_back();
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}

bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

std::string bench_lm_path() {
    if (const char* env = std::getenv("OSTREL_BENCH_LM")) return env;
    const std::string dir = build_dir() + "/ostrel-bench";
    const std::string path = dir + "/lm-real-q8.gguf";
    if (!exists(path)) {
        ::mkdir(dir.c_str(), 0755);
        const std::string cmd = "'" + build_dir() + "/bin/ostrel_make_test_models' --bench-lm '" + path + ".tmp' && mv '" + path +
                                ".tmp' '" + path + "'";
        if (std::system(cmd.c_str()) != 0) return {};
    }
    return path;
}

void quiet(int, const char*, void*) {}

struct LM {
    ot::BackendPair pair;
    ot::PipelineTTS tts;
    bool ok = false;
    LM() {
        ot_log_set(quiet, nullptr);
        const std::string path = bench_lm_path();
        ok = !path.empty() && ot::backend_init("LM", pair) && ot::pipeline_tts_load(&tts, path.c_str(), pair, false, false);
    }
    ~LM() {
        ot::pipeline_tts_free(&tts);
        ot::backend_free(pair);
    }
};

LM& lm() {
    static LM m;
    return m;
}

// One generation step: conditional and unconditional items in one batched graph,
// S positions of which the last S/2 are audio.
void BM_LMBatchedPass(benchmark::State& state) {
    LM& m = lm();
    if (!m.ok) {
        state.SkipWithError("language model not available");
        return;
    }
    const int S = static_cast<int>(state.range(0)), K = m.tts.num_audio_codebook, V = m.tts.audio_vocab_size, B = 2;
    const int T = S / 2;
    std::mt19937 rng(1);
    std::vector<int32_t> ids(static_cast<size_t>(B) * K * S, 0), am(static_cast<size_t>(B) * S, 0);
    for (int b = 0; b < B; ++b)
        for (int s = 0; s < S; ++s) {
            const bool audio = b == 1 ? s < T : s >= S - T;
            am[static_cast<size_t>(b) * S + s] = audio;
            for (int k = 0; k < K; ++k)
                ids[(static_cast<size_t>(b) * K + k) * S + s] = audio ? static_cast<int32_t>(rng() % V) : (k == 0 ? static_cast<int32_t>(rng() % 300) : 0);
        }
    ot::MaskgitBatchedCtx ctx;
    ot::pipeline_tts_llm_batched_ctx_init(&ctx, am.data(), nullptr, B, S);
    for (auto _ : state) {
        auto r = ot::pipeline_tts_llm_forward_batched(&m.tts, ids.data(), &ctx, K, T, nullptr);
        if (r.empty()) state.SkipWithError("forward failed");
        benchmark::DoNotOptimize(r.data());
    }
    ot::pipeline_tts_llm_batched_ctx_free(&m.tts, &ctx);
    state.SetLabel("B=2 S=" + std::to_string(S) + " ms per pass = time column");
}
BENCHMARK(BM_LMBatchedPass)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Codec decoding of 10 s (250 frames), with the generated test codec when present.
void BM_CodecDecode(benchmark::State& state) {
    const std::string path = build_dir() + "/ostrel-test-models/codec.gguf";
    if (!exists(path)) {
        state.SkipWithError("run the engine tests once to generate codec.gguf");
        return;
    }
    ot_log_set(quiet, nullptr);
    ot::BackendPair pair;
    ot::PipelineCodec codec;
    if (!ot::backend_init("LM", pair) || !ot::pipeline_codec_load(&codec, path.c_str(), pair)) {
        state.SkipWithError("codec not loaded");
        return;
    }
    const int T = static_cast<int>(state.range(0));
    std::mt19937 rng(2);
    std::vector<int32_t> codes(static_cast<size_t>(8) * T);
    for (auto& c : codes) c = static_cast<int32_t>(rng() % static_cast<unsigned>(codec.codebook_size));
    for (auto _ : state) {
        auto audio = ot::pipeline_codec_decode(&codec, codes.data(), 8, T);
        benchmark::DoNotOptimize(audio.data());
    }
    state.SetLabel("frames=" + std::to_string(T) + " (" + std::to_string(T / 25) + " s of audio)");
    ot::pipeline_codec_free(&codec);
    ot::backend_free(pair);
}
BENCHMARK(BM_CodecDecode)->Arg(250)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
