// The masked generation loop against a stand-in language model, and the prompt it builds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "maskgit.h"

namespace {

// Builds one small tokenizer shared by every test: the byte encoder's tokens, then the seven
// special markers, then the two tokens that the two merge rules produce.
const ot::BPETokenizer& tokenizer() {
    static const ot::BPETokenizer tok = [] {
        auto enc = ot::bpe_byte_encoder();
        std::vector<std::string> tokens(enc.begin(), enc.end());
        const char* specials[] = {"<|denoise|>",      "<|lang_start|>", "<|lang_end|>", "<|instruct_start|>",
                                  "<|instruct_end|>", "<|text_start|>", "<|text_end|>"};
        for (const char* s : specials) tokens.push_back(s);
        tokens.push_back("en");
        tokens.push_back("\xC4\xA0[");  // blank + bracket
        ot::BPETokenizer t;
        // Loading may print to stderr, so the output is captured and then dropped.
        testing::internal::CaptureStderr();
        ot::bpe_load_vocab(t, tokens, {"e n", "\xC4\xA0 ["});
        std::vector<ot::SpecialKeyValue> keys;
        // Each of the seven special keys gets id 256 + i, in the order the specials were pushed.
        // PromptLayout relies on the denoise marker being 256.
        for (int i = 0; i < 7; ++i) keys.push_back({ot::kOstrelSpecialKeys[i], true, 256 + i});
        ot::bpe_load_ostrel_specials(t, keys);
        testing::internal::GetCapturedStderr();
        return t;
    }();
    return tok;
}

// A stand-in language model: per (item, target frame, codebook) one favoured
// class, optionally shifted by the codes committed so far, so that the order
// of commits matters.
struct FakeLM {
    // K codebooks and V classes per position. Class V - 1 = 8 is the mask id, which favoured never
    // returns because it works modulo V - 1.
    int K = 2, V = 9, mask = 8;
    bool dependOnCommitted = false;
    float uncondScale = 0.0f;  // 0: flat unconditional logits
    // Index of the forward call whose output is cut by one float; -1 matches no call.
    int wrongCountAtCall = -1;
    int threads = 1;
    // begin records S, the prompt length, and forward records T, the number of target frames.
    // begins and ends count the calls to begin and end.
    int S = 0, T = 0;
    int begins = 0, ends = 0;
    // Copies of what begin received: the per-item audio masks (2*S values) and the per-item
    // visibility matrices (2*S*S values).
    std::vector<int32_t> audioMask, vis;
    std::vector<std::vector<int32_t>> seenIds;
    std::vector<const char*> seenDump;
    std::vector<std::string> logs;
    std::map<std::string, std::vector<int32_t>> dumps;  // name -> shape

    // Picks the class that gets the +3 boost: (k*7 + t*3 + h) mod 8. Here h sums the non-mask
    // codes already in the target span when dependOnCommitted is set. Example: k = 1, t = 2 with
    // nothing committed gives (7 + 6) mod 8 = 5.
    int favoured(int k, int t, const int32_t* row, int from) const {
        int h = 0;
        if (dependOnCommitted)
            for (int s = 0; s < T; ++s)
                if (row[from + s] != mask) h += row[from + s];
        return (k * 7 + t * 3 + h) % (V - 1);
    }
    // Fills V logits for item b (0 conditional, 1 unconditional) at prompt position s and codebook
    // k. ids is laid out [2][K][S]; the conditional target takes the last T positions and the
    // unconditional target the first T. base is at most 0.3 and differs per class. The
    // unconditional branch gets only base scaled by uncondScale, so a scale of 0 makes it flat.
    void logitsAt(const int32_t* ids, int b, int s, int k, float* out) const {
        const int32_t* row = ids + (size_t(b) * K + k) * S;
        const int from = b == 0 ? S - T : 0;
        const int t = s - from;
        const bool target = t >= 0 && t < T;
        for (int v = 0; v < V; ++v) {
            float base = 0.05f * float((v * 31 + t * 17 + k * 13 + b * 5) % 7);
            if (b == 0) {
                out[v] = base + (target && v == favoured(k, t, row, from) ? 3.0f : 0.0f);
            } else {
                out[v] = uncondScale * base;
            }
        }
    }
    ot::MaskgitLM lm() {
        ot::MaskgitLM m;
        m.K = K;
        m.V = V;
        m.mask_id = mask;
        m.threads = threads;
        m.begin = [this](const int32_t* am, const int32_t* vm, int B, int s) {
            ++begins;
            EXPECT_EQ(B, 2);
            S = s;
            audioMask.assign(am, am + 2 * s);
            vis.assign(vm, vm + size_t(2) * s * s);
        };
        m.forward = [this](const int32_t* ids, int k, int t, const char* dump, std::vector<float>& out) {
            EXPECT_EQ(k, K);
            T = t;
            seenIds.emplace_back(ids, ids + size_t(2) * K * S);
            seenDump.push_back(dump);
            // The full layout [2][S][K][V] covers every prompt position and is used when a dump
            // folder is given or OSTREL_LOOP_FORWARD is set. Otherwise the compact layout
            // [2][T][K][V] holds only the target positions: S - T + tt for the conditional item
            // and tt for the unconditional one.
            const bool full = dump || std::getenv("OSTREL_LOOP_FORWARD");
            if (full) {
                out.resize(size_t(2) * S * K * V);
                for (int b = 0; b < 2; ++b)
                    for (int s = 0; s < S; ++s)
                        for (int kk = 0; kk < K; ++kk)
                            logitsAt(ids, b, s, kk, out.data() + ((size_t(b) * S + s) * K + kk) * V);
            } else {
                out.resize(size_t(2) * T * K * V);
                for (int b = 0; b < 2; ++b)
                    for (int tt = 0; tt < T; ++tt)
                        for (int kk = 0; kk < K; ++kk)
                            logitsAt(ids, b, b == 0 ? S - T + tt : tt, kk,
                                     out.data() + size_t(b) * T * K * V + (size_t(tt) * K + kk) * V);
            }
            // Dropping the last float makes the size wrong. With K = 2, V = 9 and T = 4, the
            // compact size 2*4*2*9 = 144 becomes 143.
            if (int(seenIds.size()) - 1 == wrongCountAtCall) out.pop_back();
        };
        m.end = [this] { ++ends; };
        m.log = [this](int level, const std::string& line) { logs.push_back(std::to_string(level) + " " + line); };
        m.dump = [this](const char* name, const float*, const int32_t* shape, int n) {
            dumps[name] = std::vector<int32_t>(shape, shape + n);
        };
        return m;
    }
};

// Result of one generate call: the codes in [K][T] order, the RNG call counter as written back,
// the (done, total) progress reports and the captured stderr.
struct GenRun {
    std::vector<int32_t> codes;
    uint32_t counter = 0;
    std::vector<std::pair<int, int>> progress;
    std::string err;
};

void onProgress(int done, int total, void* user) { static_cast<GenRun*>(user)->progress.emplace_back(done, total); }

// Runs maskgit_generate with English, denoise requested and the given config. The counter is
// passed by pointer so that the run advances it, and stderr is captured into err.
GenRun generate(FakeLM& f, int T, const ot::MaskgitConfig& cfg, uint32_t counter = 0, const int32_t* ref = nullptr,
                int refT = 0, const char* dump = nullptr, const std::string& text = "Hello there.") {
    GenRun r;
    r.counter = counter;
    const ot::BPETokenizer& tok = tokenizer();
    testing::internal::CaptureStderr();
    ot::MaskgitRequest req;
    req.text = text;
    req.language = "English";
    req.T = T;
    req.denoise = true;
    req.cfg = cfg;
    req.ref_audio_tokens = ref;
    req.ref_T = refT;
    req.dump_dir = dump;
    req.rng_counter = &r.counter;
    req.progress_cb = onProgress;
    req.progress_user = &r;
    r.codes = ot::maskgit_generate(f.lm(), tok, req);
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// The codes the fake model favours when nothing committed shifts them: (k*7 + t*3) mod 8, in
// [K][T] order.
std::vector<int32_t> favouredCodes(const FakeLM& f, int T) {
    std::vector<int32_t> want(size_t(f.K) * T);
    for (int k = 0; k < f.K; ++k)
        for (int t = 0; t < T; ++t) want[size_t(k) * T + t] = (k * 7 + t * 3) % (f.V - 1);
    return want;
}

TEST(MaskgitGenerate, PredictsFromTheRightLogitsInEveryLayout) {
    ot::MaskgitConfig cfg;
    cfg.num_step = 4;
    FakeLM compact;
    // The unconditional logits are not flat here, so each layout must read them from the right
    // positions for the codes to agree.
    compact.uncondScale = 1.0f;
    GenRun a = generate(compact, 5, cfg);
    EXPECT_EQ(a.codes, favouredCodes(compact, 5));
    EXPECT_EQ(compact.begins, 1);
    EXPECT_EQ(compact.ends, 1);

    // Item by item from the environment: the full layout.
    setenv("OSTREL_LOOP_FORWARD", "1", 1);
    FakeLM loop;
    loop.uncondScale = 1.0f;
    GenRun b = generate(loop, 5, cfg);
    unsetenv("OSTREL_LOOP_FORWARD");
    EXPECT_EQ(b.codes, a.codes);
    // The counter must match too: the layout changes how logits are read, not how many random
    // draws are made.
    EXPECT_EQ(b.counter, a.counter);

    // A dump folder: step 0 runs item by item and dumps; later steps are compact.
    FakeLM dumping;
    dumping.uncondScale = 1.0f;
    GenRun c = generate(dumping, 5, cfg, 0, nullptr, 0, "/nonexistent-dump-dir");
    EXPECT_EQ(c.codes, a.codes);
    ASSERT_GE(dumping.seenDump.size(), 2u);
    EXPECT_NE(dumping.seenDump[0], nullptr);
    EXPECT_EQ(dumping.seenDump[1], nullptr);
    // Prompt ids are dumped with shape {S}. Logits and log-probs use {K, T, V} = {2, 5, 9}, and
    // predictions and scores use {K, T}.
    const int S = dumping.S;
    const std::map<std::string, std::vector<int32_t>> wantDumps = {{"prompt-cond-ids", {S}},
                                                                   {"prompt-uncond-ids", {S}},
                                                                   {"lm-logits-step0-cond", {2, 5, 9}},
                                                                   {"lm-logits-step0-uncond", {2, 5, 9}},
                                                                   {"mg-pred-tokens-step0", {2, 5}},
                                                                   {"mg-scores-step0", {2, 5}},
                                                                   {"mg-log-probs-step0", {2, 5, 9}}};
    EXPECT_EQ(dumping.dumps, wantDumps);
}

TEST(MaskgitGenerate, SameSeedSameCodes) {
    ot::MaskgitConfig cfg;
    cfg.num_step = 6;
    cfg.class_temperature = 1.0f;
    // Each run uses a fresh model whose favoured classes depend on the committed codes, so the
    // commit order, and with it the seed, shows in the result.
    auto once = [&](int64_t seed, uint32_t counter) {
        FakeLM f;
        f.dependOnCommitted = true;
        f.uncondScale = 2.0f;
        ot::MaskgitConfig c = cfg;
        c.seed = seed;
        return generate(f, 6, c, counter);
    };
    GenRun a = once(42, 0), b = once(42, 0);
    EXPECT_EQ(a.codes, b.codes);
    EXPECT_EQ(a.counter, b.counter);
    // Class sampling: K*T calls per step, then one for the positions.
    EXPECT_EQ(a.counter, uint32_t(6 * (2 * 6 + 1)));
    // Every code is a real class in [0, 9) and never the mask id 8.
    for (int32_t c : a.codes) {
        EXPECT_GE(c, 0);
        EXPECT_LT(c, 9);
        EXPECT_NE(c, 8);
    }
    bool differs = false;
    // At least one of four other seeds must give other codes, which shows the seed reaches the
    // sampling.
    for (int64_t seed : {1, 2, 3, 4}) differs = differs || once(seed, 0).codes != a.codes;
    EXPECT_TRUE(differs);
    // The call counter carries on from where the caller left it.
    GenRun later = once(42, 100);
    EXPECT_EQ(later.counter, 100u + a.counter);
    // The same start of 100 reproduces the same codes.
    EXPECT_EQ(once(42, 100).codes, later.codes);
}

TEST(MaskgitGenerate, ThreadsShareOutPositionsWithoutChangingTheResult) {
    // Class noise drawn per position and guidance on: any split of the
    // positions over threads gives one thread's codes and counter.
    ot::MaskgitConfig cfg;
    cfg.num_step = 5;
    cfg.class_temperature = 0.7f;
    auto run = [&](int threads) {
        FakeLM f;
        f.K = 3;
        f.dependOnCommitted = true;
        f.uncondScale = 1.5f;
        f.threads = threads;
        return generate(f, 7, cfg, 11);
    };
    const GenRun one = run(1);
    // The codes of the one-thread loop as it was before positions were shared out.
    const std::vector<int32_t> serial = {0, 3, 5, 0, 7, 6, 5, 7, 5, 5, 0, 3, 6, 6, 3, 6, 1, 4, 7, 5, 5};
    EXPECT_EQ(one.codes, serial);
    // 64 threads are more than the K*T = 21 positions.
    for (int threads : {2, 3, 8, 64}) {
        SCOPED_TRACE(threads);
        const GenRun r = run(threads);
        EXPECT_EQ(r.codes, one.codes);
        EXPECT_EQ(r.counter, one.counter);
    }
    // Worked count: 11 at the start plus 5 steps of 21 class draws and one position draw gives
    // 121.
    EXPECT_EQ(one.counter, 11u + 5u * (3u * 7u + 1u));
}

TEST(MaskgitGenerate, DefaultNoiseAdvancesOncePerExecutedStep) {
    // 32 steps over K*T = 8 positions: eight steps of one, then nothing.
    FakeLM f;
    f.dependOnCommitted = true;
    ot::MaskgitConfig cfg;
    // Default config with the counter starting at 7: only the eight steps that unmask a position
    // call forward, and the counter ends at 7 + 8.
    GenRun r = generate(f, 4, cfg, 7);
    EXPECT_EQ(r.counter, 7u + 8u);
    EXPECT_EQ(f.seenIds.size(), 8u);
    ASSERT_EQ(r.progress.size(), 8u);
    EXPECT_EQ(r.progress.front(), (std::pair<int, int>{0, 4}));  // 1*4/32
    EXPECT_EQ(r.progress.back(), (std::pair<int, int>{1, 4}));   // 8*4/32
    // No position is left at the mask id 8 once all eight are committed.
    EXPECT_EQ(std::count(r.codes.begin(), r.codes.end(), 8), 0);
    // The step lines and the total line.
    EXPECT_EQ(f.logs.front().rfind("1 [TTS] Prompt: B'=2 K=2 S=", 0), 0u);
    EXPECT_EQ(f.logs[1].rfind("1 [MaskGIT] Start: T=4 K=2 S=", 0), 0u);
    EXPECT_NE(std::find(f.logs.begin(), f.logs.end(), "1 [MaskGIT-Step] 8/32 demask=1 remaining=0"), f.logs.end());
    EXPECT_EQ(f.logs.back().rfind("1 [MaskGIT] Total LM forward: ", 0), 0u);
    EXPECT_NE(f.logs.back().find(" across 32 steps (avg "), std::string::npos);
}

TEST(MaskgitGenerate, CommittedCodesFeedTheNextStepAndPenaltyFavoursLowCodebooks) {
    FakeLM f;
    ot::MaskgitConfig cfg;
    cfg.num_step = 4;
    cfg.t_shift = 1.0f;               // 2, 2, 2, 2 of 8
    cfg.position_temperature = 0.0f;  // no noise: equal confidences, the penalty decides
    GenRun r = generate(f, 4, cfg);
    ASSERT_EQ(f.seenIds.size(), 4u);
    // ids rows are [2][K][S]. The conditional target of codebook k sits at k*S + S - T + t and the
    // unconditional one at (K + k)*S + t; both must hold the same committed value.
    const int S = f.S, T = 4, K = 2;
    for (size_t step = 0; step < 4; ++step) {
        const auto& ids = f.seenIds[step];
        int committed = 0;
        for (int k = 0; k < K; ++k) {
            for (int t = 0; t < T; ++t) {
                const int32_t c = ids[size_t(k) * S + S - T + t], u = ids[(size_t(K) + k) * S + t];
                EXPECT_EQ(c, u);
                if (c != 8) {
                    ++committed;
                    EXPECT_EQ(c, r.codes[size_t(k) * T + t]);
                    // The first two steps commit the four positions of codebook 0, so the ids seen
                    // at steps 0 to 2 hold committed codes only in codebook 0.
                    if (step <= 2) {
                        EXPECT_EQ(k, 0) << "codebook 0 first";
                    }
                }
            }
        }
        // At step n the ids hold 2n committed codes: 0, 2, 4, 6.
        EXPECT_EQ(committed, int(2 * step));
    }
    // The counter stays at 0, so this run drew no noise.
    EXPECT_EQ(r.counter, 0u);
}

TEST(MaskgitGenerate, WithoutGuidanceTheUnconditionalBranchIsIgnored) {
    ot::MaskgitConfig cfg;
    cfg.num_step = 5;
    // With guidance 0, the unconditional logits, whether flat or scaled by 40, must not change any
    // code.
    cfg.guidance_scale = 0.0f;
    FakeLM a, b;
    a.dependOnCommitted = b.dependOnCommitted = true;
    a.uncondScale = 0.0f;
    b.uncondScale = 40.0f;
    EXPECT_EQ(generate(a, 6, cfg).codes, generate(b, 6, cfg).codes);
}

TEST(MaskgitGenerate, PromptLayout) {
    FakeLM f;
    ot::MaskgitConfig cfg;
    cfg.num_step = 2;
    const int T = 3, refT = 2;
    const int32_t ref[] = {1, 2, 3, 4};  // K rows of refT codes
    GenRun r = generate(f, T, cfg, 0, ref, refT, nullptr, "Hi [sigh] you");
    const auto& tok = tokenizer();
    // The prompt expected from its parts: the prefix with the denoise marker, then the text split
    // so that [sigh] is encoded on its own.
    const auto prefix =
        ot::bpe_encode(tok, "<|denoise|><|lang_start|>en<|lang_end|><|instruct_start|>None<|instruct_end|>");
    std::vector<int32_t> text = ot::bpe_encode(tok, "<|text_start|>Hi ");
    for (const char* piece : {"[sigh]", " you<|text_end|>"}) {
        auto p = ot::bpe_encode(tok, piece);
        text.insert(text.end(), p.begin(), p.end());
    }
    // The conditional row is prefix, text, reference codes, then target: S = N1 + N2 + refT + T.
    const int N1 = int(prefix.size()), N2 = int(text.size()), S = N1 + N2 + refT + T;
    ASSERT_EQ(f.S, S);
    EXPECT_EQ(prefix[0], 256);  // the denoise marker comes first with reference codes
    EXPECT_NE(r.err.find("[Prompt] Built: B'=2 K=2 S=" + std::to_string(S) + " N1=" + std::to_string(N1) + " N2=" +
                         std::to_string(N2) + " Sref=2 Stgt=3 c_len=" + std::to_string(S) + " u_len=3 denoise=1\n"),
              std::string::npos)
        << r.err;
    const auto& ids = f.seenIds[0];
    for (int k = 0; k < 2; ++k) {
        for (int s = 0; s < N1; ++s) EXPECT_EQ(ids[size_t(k) * S + s], prefix[s]);
        for (int s = 0; s < N2; ++s) EXPECT_EQ(ids[size_t(k) * S + N1 + s], text[s]);
        for (int t = 0; t < refT; ++t) EXPECT_EQ(ids[size_t(k) * S + N1 + N2 + t], ref[k * refT + t]);
        for (int s = 0; s < S; ++s) EXPECT_EQ(ids[size_t(2 + k) * S + s], 8);  // nothing committed yet
    }
    for (int s = 0; s < S; ++s) {
        // The conditional item's audio mask covers the reference and target from N1 + N2 on. The
        // unconditional item's covers only its first T positions.
        EXPECT_EQ(f.audioMask[s], s >= N1 + N2 ? 1 : 0);
        EXPECT_EQ(f.audioMask[S + s], s < T ? 1 : 0);
        for (int q = 0; q < S; ++q) {
            EXPECT_EQ(f.vis[size_t(s) * S + q], 1);
            // The conditional item sees every position. In the unconditional item the first T
            // positions see one another, and each later position sees only itself.
            const int want = (s < T && q < T) || (s >= T && q == s);
            EXPECT_EQ(f.vis[size_t(S + s) * S + q], want) << s << "," << q;
        }
    }
    // Without reference codes there is no denoise marker.
    FakeLM g;
    GenRun plain = generate(g, T, cfg);
    EXPECT_NE(plain.err.find(" Sref=0 Stgt=3 "), std::string::npos);
    EXPECT_NE(plain.err.find("denoise=0\n"), std::string::npos);
}

TEST(MaskgitGenerate, FailuresGiveEmptyResults) {
    ot::MaskgitConfig cfg;
    cfg.num_step = 4;
    {
        FakeLM f;
        // Cutting the second forward call's output aborts the run with no codes, yet end is still
        // called once.
        f.wrongCountAtCall = 1;
        GenRun r = generate(f, 4, cfg, 11);
        EXPECT_TRUE(r.codes.empty());
        EXPECT_EQ(r.counter, 11u);  // not written back
        EXPECT_EQ(f.ends, 1);
        EXPECT_NE(std::find(f.logs.begin(), f.logs.end(), "3 [MaskGIT] FATAL: forward returned 143 f32 (expected 144)"),
                  f.logs.end());
    }
    {
        FakeLM f;
        // T = 0 is rejected before begin, with a single level-3 log line.
        EXPECT_TRUE(generate(f, 0, cfg).codes.empty());
        EXPECT_EQ(f.logs, std::vector<std::string>{"3 [TTS] T=0 must be positive"});
        EXPECT_EQ(f.begins, 0);
    }
    {
        FakeLM f;
        const int32_t ref[] = {1, 2};
        GenRun r = generate(f, 4, cfg, 0, ref, 0);
        EXPECT_TRUE(r.codes.empty());
        EXPECT_NE(r.err.find("[Prompt] FATAL: ref_audio_tokens != NULL requires ref_T > 0 (got 0)\n"),
                  std::string::npos);
    }
    // ref holds K*refT = 2 codes, one per codebook. Codes of -1, the mask id 8 and 9 (V itself)
    // are rejected before begin.
    for (int32_t bad : {-1, 8, 9}) {
        FakeLM f;
        const int32_t ref[] = {1, bad};
        EXPECT_TRUE(generate(f, 4, cfg, 0, ref, 1).codes.empty()) << bad;
        EXPECT_EQ(f.begins, 0);
    }
    {
        FakeLM f;
        ot::MaskgitConfig none = cfg;
        none.num_step = 0;
        // With zero steps no forward runs and nothing is drawn: all K*T = 6 codes stay at the mask
        // id and the counter stays at 4.
        GenRun r = generate(f, 3, none, 4);
        EXPECT_EQ(r.codes, std::vector<int32_t>(6, 8));
        EXPECT_TRUE(f.seenIds.empty());
        EXPECT_EQ(r.counter, 4u);
        // A negative step count throws invalid_argument instead of returning an empty result.
        ot::MaskgitConfig negative = cfg;
        negative.num_step = -1;
        const ot::BPETokenizer& tok = tokenizer();
        testing::internal::CaptureStderr();
        ot::MaskgitRequest req;
        req.text = "x";
        req.T = 3;
        req.cfg = negative;
        EXPECT_THROW(ot::maskgit_generate(f.lm(), tok, req), std::invalid_argument);
        testing::internal::GetCapturedStderr();
    }
}

TEST(MaskgitPrompt, PrefixAndLanguage) {
    // A full language name maps to its code, and an empty language or instruct becomes None. The
    // denoise flag puts the denoise marker first.
    EXPECT_EQ(ot::maskgit_prompt_prefix("French", "", false),
              "<|lang_start|>fr<|lang_end|><|instruct_start|>None<|instruct_end|>");
    EXPECT_EQ(ot::maskgit_prompt_prefix("", "male, indian accent", true),
              "<|denoise|><|lang_start|>None<|lang_end|><|instruct_start|>male, indian accent<|instruct_end|>");
}

TEST(MaskgitPrompt, TextNormalisation) {
    // Each case is (reference text, text, wanted body), and every result is wrapped in the text
    // start and end markers. Line breaks are removed without leaving a blank, runs of blanks
    // shrink to one, the ends are trimmed, and a trimmed reference is joined to the text by one
    // blank.
    struct {
        std::string ref, text, want;
    } cases[] = {
        {"", "ab\ncd",
         "ab"
         "cd"},
        {"", "one  \t two", "one two"},
        {"", "\t one\r\n", "one"},
        {"", "\xE4\xBD\xA0 \xE5\xA5\xBD", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {"", "a \xE4\xBD\xA0", "a\xE4\xBD\xA0"},
        {"", "\xE4\xBD\xA0 a",
         "\xE4\xBD\xA0"
         "a"},
        {"", "\xEF\xBC\x88x\xEF\xBC\x89", "(x)"},
        {"", "", ""},
        {" Ref text. ", "Main.", "Ref text. Main."},
        {"\xE5\x8F\x82", "\xE6\x96\x87", "\xE5\x8F\x82\xE6\x96\x87"},
        {"",
         "a\x80"
         "b\xF8"
         "c\xE4\xB8",
         "abc"},  // stray and cut bytes are skipped
        {"", "x\xF0\x9F\x98\x80y", "x\xF0\x9F\x98\x80y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ot::maskgit_prompt_text(c.ref, c.text), "<|text_start|>" + c.want + "<|text_end|>") << c.text;
}

TEST(MaskgitPrompt, NonverbalTagsAreEncodedAlone) {
    const auto& tok = tokenizer();
    // The known tag is cut out and encoded separately, so the blank before it stays with the
    // preceding text.
    auto ids = ot::maskgit_encode_text_part(tok, "<|text_start|>hello [laughter] there<|text_end|>");
    std::vector<int32_t> want;
    for (const char* piece : {"<|text_start|>hello ", "[laughter]", " there<|text_end|>"}) {
        auto p = ot::bpe_encode(tok, piece);
        want.insert(want.end(), p.begin(), p.end());
    }
    EXPECT_EQ(ids, want);
    // Encoded as one text, the blank would merge with the bracket.
    EXPECT_NE(ids, ot::bpe_encode(tok, "<|text_start|>hello [laughter] there<|text_end|>"));
    // Unknown bracketed words are ordinary text.
    EXPECT_EQ(ot::maskgit_encode_text_part(tok, "a [cough] b"), ot::bpe_encode(tok, "a [cough] b"));
}

}  // namespace
