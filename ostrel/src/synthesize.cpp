// Text to speech for one request (see synthesize.h).
#include "synthesize.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "chunking.h"
#include "codec_graph.h"
#include "debug_dump.h"
#include "duration.h"
#include "error.h"
#include "maskgit.h"
#include "silence.h"

namespace ot {

namespace {

// Error texts for ot_set_error: kNoAudio goes with return code -3, kCancelled with -5, and
// kStreamFailed with -5 when the stream is stopped or -3 when generation fails.
constexpr const char* kNoAudio =
    "ot_synthesize : generation produced no audio (see [TTS] log lines for the failing stage)";
constexpr const char* kStreamFailed = "ot_synthesize : streaming synthesis failed (see [TTS-Stream] log lines)";
constexpr const char* kCancelled = "ot_synthesize : cancelled by ot_cancel_cb";

// A null callback means the call can never be cancelled. It is polled before the run starts and
// before each piece, not during a piece's generation.
struct TtsCancel {
    ot_cancel_cb cb = nullptr;
    void* user = nullptr;
    bool cancelled() const { return cb && cb(user); }
};

// Without a callback, report does nothing, so the run can call it freely.
struct TtsProgress {
    ot_progress_cb cb = nullptr;
    void* user = nullptr;
    void report(int done, int total) const {
        if (cb) cb(done, total, user);
    }
};

// Turns one generation's step progress into progress for the whole call. done_before is the count
// of frames finished by earlier pieces, and total is the frame count of the whole call.
struct TtsStepBridge {
    const TtsProgress* progress = nullptr;
    int32_t done_before = 0;
    int32_t total = 0;
};

// Used as the request's progress_cb with the bridge as its user pointer. The generation's own
// total is ignored, and its done count is offset by done_before. Nothing happens when there is no
// bridge or no callback.
void tts_step_progress_cb(int done, int /*total*/, void* bridge) {
    const auto* b = static_cast<const TtsStepBridge*>(bridge);
    if (b && b->progress && b->progress->cb) b->progress->cb(b->done_before + done, b->total, b->progress->user);
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Code points by lead byte, each step clipped at the end of the text.
int count_code_points(const std::string& s) {
    int n = 0;
    for (size_t i = 0; i < s.size(); ++n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t step = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        i += std::min(step, s.size() - i);
    }
    return n;
}

// Only three-byte sequences are decoded, since the U+4E00 to U+9FFF range lies among them. A
// sequence cut off by the end of the string stops the scan and counts as no match.
bool has_cjk_ideograph(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t step = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        if (i + step > s.size()) break;
        if (step == 3) {
            const uint32_t cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                                (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
            if (cp >= 0x4E00 && cp <= 0x9FFF) return true;
        }
        i += step;
    }
    return false;
}

// Makes sure a reference transcript ends in end punctuation. When it doesn't, appends the
// three-byte sequence if the text holds a CJK ideograph, or an ASCII period otherwise. Text that
// is empty after stripping comes back empty, with nothing appended.
std::string complete_transcript(const std::string& ref_text) {
    std::string s = chunking_strip(ref_text);
    if (s.empty()) return s;
    size_t last = s.size();
    while (last > 0 && (static_cast<unsigned char>(s[last - 1]) & 0xC0) == 0x80) --last;
    // last is one past the lead byte of the final code point, found by stepping back over
    // continuation bytes. For "...E5 A5 BD", last stops just after E5, so substr(start) is the
    // full three bytes. For "hi.", it is ".".
    const size_t start = last > 0 ? last - 1 : 0;
    if (!chunking_end_punctuation().count(s.substr(start))) s += has_cjk_ideograph(s) ? "\xE3\x80\x82" : ".";
    return s;
}

// A linear ramp from 0 at j = 0 to 1 at j = L - 1; with L = 5 the factors are 0, 0.25, 0.5, 0.75,
// 1. max(L, 2) keeps the divisor nonzero: L = 1 zeroes the single sample, and L = 0 does nothing.
void fade_in(float* x, int L) {
    const float d = static_cast<float>(std::max(L, 2) - 1);
    for (int j = 0; j < L; ++j) x[j] *= static_cast<float>(j) / d;
}

// The mirror of fade_in: 1 at j = 0 down to 0, so the last of the L samples becomes exactly 0.
void fade_out(float* x, int L) {
    const float d = static_cast<float>(std::max(L, 2) - 1);
    for (int j = 0; j < L; ++j) x[j] *= 1.0f - static_cast<float>(j) / d;
}

// debug_dump takes floats, so the integer codes are copied to floats and dumped with shape [K, T].
void dump_codes(const DebugDumper& d, const char* name, const std::vector<int32_t>& codes, int K, int T) {
    if (!d.enabled) return;
    std::vector<float> f(codes.begin(), codes.end());
    const int32_t shape[2] = {K, T};
    debug_dump(d, name, f.data(), shape, 2);
}

void dump_audio(const DebugDumper& d, const std::vector<float>& audio) {
    if (!d.enabled) return;
    const int32_t shape[1] = {static_cast<int32_t>(audio.size())};
    debug_dump(d, "output-audio", audio.data(), shape, 1);
}

// Counts codes still equal to the mask id after generation. Any nonzero count makes the callers
// refuse to decode.
int count_mask(const std::vector<int32_t>& codes, int mask_id) {
    return static_cast<int>(std::count(codes.begin(), codes.end(), mask_id));
}

// K rows of T codes for one piece of text, empty on failure; drives the
// language model's batched context through the masked generation loop.
std::vector<int32_t> generate_codes(LanguageModel* p, const BPETokenizer* tok, const MaskgitRequest& req) {
    LanguageModelBatch ctx;
    DebugDumper dumper;
    if (req.dump_dir) dumper.enable(req.dump_dir);
    MaskgitLM lm;
    lm.K = p->num_audio_codebook;
    lm.V = p->audio_vocab_size;
    lm.mask_id = p->audio_mask_id;
    // The thread count comes from the hardware concurrency, passed through backend_thread_count.
    lm.threads = backend_thread_count(std::thread::hardware_concurrency());
    lm.begin = [&ctx](const int32_t* audio_masks, const int32_t* visibility, int B, int S) {
        language_model_batch_init(&ctx, audio_masks, visibility, B, S);
    };
    lm.forward = [p, &ctx](const int32_t* ids, int K, int T_audio, const char* dump, std::vector<float>& logits) {
        language_model_forward_batched(p, ids, &ctx, K, T_audio, dump, logits);
    };
    lm.end = [p, &ctx] { language_model_batch_free(p, &ctx); };
    lm.log = [](int level, const std::string& line) { ot_log(level, "%s", line.c_str()); };
    lm.dump = [&dumper](const char* name, const float* data, const int32_t* shape, int n_dims) {
        debug_dump(dumper, name, data, shape, n_dims);
    };
    std::vector<int32_t> codes;
    try {
        codes = maskgit_generate(lm, *tok, req);
    } catch (...) {
        language_model_batch_free(p, &ctx);
        throw;
    }
    language_model_batch_free(p, &ctx);
    return codes;
}

// Borrowed pointers to the three stages; nothing here owns them.
struct Stages {
    LanguageModel* tts;
    Codec* codec;
    const BPETokenizer* tok;
};

// Codes for one piece of text, decoded to audio; empty on failure.
std::vector<float> tts_synthesize_one_chunk(const Stages& st, const MaskgitRequest& req) {
    const int T = req.T;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<int32_t> codes = generate_codes(st.tts, st.tok, req);
    const double gen_ms = ms_since(t0);
    if (codes.empty()) return {};
    const int K = st.tts->num_audio_codebook;
    if (codes.size() != static_cast<size_t>(K) * T) {
        ot_log(OT_LOG_ERROR, "[TTS] token vector size %zu does not match K*T=%d*%d", codes.size(), K, T);
        return {};
    }
    if (const int left = count_mask(codes, st.tts->audio_mask_id)) {
        ot_log(OT_LOG_ERROR, "[TTS] %d residual mask tokens left after MaskGIT, refusing to decode", left);
        return {};
    }
    DebugDumper dumper;
    if (req.dump_dir) dumper.enable(req.dump_dir);
    dump_codes(dumper, "mg-tokens", codes, K, T);
    // The expected sample count is hop_length * T, which is the length the decoder should yield
    // for T frames.
    ot_log(OT_LOG_INFO, "[TTS] Decode: K=%d T=%d expected_samples=%d", K, T, st.codec->hop_length * T);
    const auto t1 = std::chrono::steady_clock::now();
    std::vector<float> audio = codec_decode(st.codec, codes.data(), K, T);
    const double dec_ms = ms_since(t1);
    if (!audio.empty()) dump_audio(dumper, audio);
    const double total_ms = ms_since(t0);
    const double audio_s =
        st.codec->sample_rate > 0 ? static_cast<double>(T) * st.codec->hop_length / st.codec->sample_rate : 0.0;
    const double rtf = audio_s > 0.0 ? total_ms / 1000.0 / audio_s : 0.0;
    ot_log(OT_LOG_INFO, "[Perf] Generate %.1f ms (MaskGIT, %d steps)", gen_ms, req.cfg.num_step);
    ot_log(OT_LOG_INFO, "[Perf] CodecDecode %.1f ms", dec_ms);
    ot_log(OT_LOG_INFO, "[Perf] Total %.1f ms (T=%d, audio %.2f s, RTF %.3f)", total_ms, T, audio_s, rtf);
    return audio;
}

// What one call generates with, after the request has been checked.
struct Plan {
    std::string text, language, instruct;
    // A positive T fixes the frame count and forces the single-shot path in run_pieces; 0 lets the
    // frame count be estimated from the text.
    int T = 0;
    float chunk_duration_sec = 0, chunk_threshold_sec = 0;
    bool denoise = true;
    MaskgitConfig cfg;
    std::string ref_text;
    // K*ref_T codes, borrowed either from the caller's ref_audio_tokens or from synthesize's
    // encoded vector, which lives until synthesize returns.
    const int32_t* ref_codes = nullptr;
    int ref_T = 0;
    const char* dump_dir = nullptr;
    TtsCancel cancel;
    TtsProgress progress;
};

// Stopped means the sink returned false. Cancelled means the cancel callback fired between pieces.
enum class RunResult { Ok, Failed, Cancelled, Stopped };

// Generates the pieces in order and hands each to `sink` as soon as it is
// decoded. `tag` prefixes the log lines ("TTS-Long" or "TTS-Stream").
RunResult run_pieces(const Stages& st, const Plan& pl, const char* tag,
                     const std::function<bool(std::vector<float>&)>& sink) {
    // Frames per second by integer division of the sample rate by the codec hop.
    const int fps = st.codec->sample_rate / st.codec->hop_length;
    const int K = st.tts->num_audio_codebook;
    // One counter, reached through a pointer by every piece's request, so the pieces share a
    // single RNG sequence rather than each starting its own.
    uint32_t counter = 0;
    // What the pieces' generations share; each adds its text, length,
    // reference, dumps and progress.
    MaskgitRequest shared;
    shared.language = pl.language;
    shared.instruct = pl.instruct;
    shared.denoise = pl.denoise;
    shared.cfg = pl.cfg;
    shared.rng_counter = &counter;
    shared.progress_cb = tts_step_progress_cb;
    // The caller's T, or an estimate from the text and the reference transcript and length.
    const int T_total = pl.T > 0 ? pl.T : duration_estimate_tokens(pl.text, pl.ref_text, pl.ref_T);
    // The threshold converted from seconds to frames; for example, 30 s at 25 frames per second
    // gives 750 frames.
    const int threshold = static_cast<int>(pl.chunk_threshold_sec * static_cast<float>(fps));
    pl.progress.report(0, T_total);

    // Single shot when the length is fixed, chunking is off, or the estimate does not exceed the
    // threshold.
    if (pl.T > 0 || pl.chunk_duration_sec <= 0.0f || T_total <= threshold) {
        ot_log(OT_LOG_INFO, "[%s] Single-shot path: T=%d frames (%.2fs), threshold=%d frames", tag, T_total,
               static_cast<double>(T_total) / fps, threshold);
        // The bridge lives on this frame and only has to outlast the synchronous generation below.
        TtsStepBridge bridge{&pl.progress, 0, T_total};
        MaskgitRequest req = shared;
        req.text = pl.text;
        req.T = T_total;
        req.ref_text = pl.ref_text;
        req.ref_audio_tokens = pl.ref_codes;
        req.ref_T = pl.ref_T;
        req.dump_dir = pl.dump_dir;
        req.progress_user = &bridge;
        std::vector<float> audio = tts_synthesize_one_chunk(st, req);
        if (audio.empty()) return RunResult::Failed;
        if (!sink(audio)) return RunResult::Stopped;
        pl.progress.report(T_total, T_total);
        return RunResult::Ok;
    }

    int n = count_code_points(pl.text);
    if (n == 0) n = 1;
    // Code points per piece: the frames per piece divided by the frames per code point. For
    // example, at 25 fps with 15 s pieces, and 1000 frames over 400 code points (2.5 frames each),
    // this gives 375 / 2.5 = 150.
    double per = static_cast<double>(fps) * pl.chunk_duration_sec / (static_cast<double>(T_total) / n);
    // An estimate of 0 frames makes per infinite, which becomes INT_MAX, so the whole text is
    // offered as one piece. Values of 0 or below are raised to 1 on the next line.
    int chunk_len = std::isfinite(per) && per < 2147483647.0 ? static_cast<int>(per) : 2147483647;
    if (chunk_len <= 0) chunk_len = 1;
    const std::vector<std::string> chunks = chunking_split_text(pl.text, chunk_len);
    if (chunks.empty()) {
        ot_log(OT_LOG_ERROR, "[%s] chunker produced no chunks for input of %d chars", tag, n);
        return RunResult::Failed;
    }
    ot_log(OT_LOG_INFO, "[%s] Chunked: %d chunks, T_total=%d frames, chunk_len=%d codepoints", tag,
           static_cast<int>(chunks.size()), T_total, chunk_len);

    int done = 0;
    // own_codes holds the storage that run_codes points into after chunk 0, so it must not be
    // resized while later pieces run.
    std::vector<int32_t> own_codes;  // chunk 0's codes when the call has no reference
    // The reference every later piece uses: the caller's reference, or chunk 0's own text and
    // codes when the caller gave none.
    std::string run_text = pl.ref_text;
    const int32_t* run_codes = pl.ref_codes;
    int run_T = pl.ref_T;
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (pl.cancel.cancelled()) {
            ot_log(OT_LOG_INFO, "[%s] Cancelled at chunk %zu/%zu", tag, i, chunks.size());
            return RunResult::Cancelled;
        }
        // Without a caller reference, chunk 0 is generated with no reference, and its codes then
        // serve as the reference for every later piece.
        const bool first_alone = i == 0 && !pl.ref_codes;
        const std::string c_text = first_alone ? std::string() : run_text;
        const int32_t* c_codes = first_alone ? nullptr : run_codes;
        const int c_T = first_alone ? 0 : run_T;
        // Each piece's length is estimated from its own text against the reference it will
        // actually use.
        const int Ti = duration_estimate_tokens(chunks[i], c_text, c_T);
        ot_log(OT_LOG_INFO, "[%s] Chunk %zu/%zu: chars=%d T=%d ref_T=%d", tag, i + 1, chunks.size(),
               count_code_points(chunks[i]), Ti, c_T);
        // Debug dumps are written for the first piece only.
        const char* dump = i == 0 ? pl.dump_dir : nullptr;
        // done_before is done, so step progress continues from the frames of the earlier pieces.
        TtsStepBridge bridge{&pl.progress, done, T_total};
        MaskgitRequest req = shared;
        req.text = chunks[i];
        req.T = Ti;
        req.ref_text = c_text;
        req.ref_audio_tokens = c_codes;
        req.ref_T = c_T;
        req.dump_dir = dump;
        req.progress_user = &bridge;
        std::vector<float> audio;
        // Chunk 0 without a reference takes its own path, not tts_synthesize_one_chunk, because
        // its codes must be kept to serve as the reference. It repeats that function's shape and
        // mask checks before decoding.
        if (first_alone) {
            std::vector<int32_t> codes = generate_codes(st.tts, st.tok, req);
            if (codes.empty()) {
                ot_log(OT_LOG_ERROR, "[%s] chunk 0 generate failed", tag);
                return RunResult::Failed;
            }
            if (codes.size() != static_cast<size_t>(K) * Ti) {
                ot_log(OT_LOG_ERROR, "[%s] chunk 0 token shape mismatch %zu vs K*T=%d*%d", tag, codes.size(), K, Ti);
                return RunResult::Failed;
            }
            if (const int left = count_mask(codes, st.tts->audio_mask_id)) {
                ot_log(OT_LOG_ERROR, "[%s] chunk 0 keeps %d mask tokens, refusing to decode", tag, left);
                return RunResult::Failed;
            }
            audio = codec_decode(st.codec, codes.data(), K, Ti);
            if (audio.empty()) {
                ot_log(OT_LOG_ERROR, "[%s] chunk 0 decode failed", tag);
                return RunResult::Failed;
            }
            DebugDumper dumper;
            if (dump) dumper.enable(dump);
            dump_codes(dumper, "mg-tokens", codes, K, Ti);
            dump_audio(dumper, audio);
            // Moving keeps the vector's buffer, and run_codes is taken from own_codes after the
            // move, so it stays valid for the remaining pieces.
            own_codes = std::move(codes);
            run_codes = own_codes.data();
            run_T = Ti;
            // Later pieces pair chunk 0's codes with chunk 0's text as their reference transcript.
            run_text = chunks[0];
        } else {
            audio = tts_synthesize_one_chunk(st, req);
            if (audio.empty()) {
                ot_log(OT_LOG_ERROR, "[%s] chunk %zu synthesize failed", tag, i);
                return RunResult::Failed;
            }
        }
        // The sink may consume the audio. done is the sum of the finished pieces' estimated
        // frames, matching the scale of T_total.
        if (!sink(audio)) return RunResult::Stopped;
        done += Ti;
        pl.progress.report(done, T_total);
    }
    return RunResult::Ok;
}

// Fade-out, a short silence and fade-in between consecutive pieces.
std::vector<float> join_pieces(std::vector<std::vector<float>>& pieces, int sr) {
    if (pieces.size() == 1) return std::move(pieces[0]);
    const int span = static_cast<int>(sr * 0.3);
    const int F = span / 3;
    std::vector<float> out = std::move(pieces[0]);
    for (size_t i = 1; i < pieces.size(); ++i) {
        // Fades are clipped to the samples available, so a piece shorter than F is faded over its
        // whole length.
        const int L = std::min<int>(F, static_cast<int>(out.size()));
        fade_out(out.data() + out.size() - L, L);
        // The gap is added only when F is at least 1, the same condition StreamChunkJoiner uses.
        if (span >= 3) out.insert(out.end(), static_cast<size_t>(F), 0.0f);
        std::vector<float>& p = pieces[i];
        fade_in(p.data(), std::min<int>(F, static_cast<int>(p.size())));
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The order is silence shortening, then level, then edge fades and padding, so the padding is
// never shortened or rescaled. A negative ref_rms means there was no reference audio. A reference
// quieter than 0.1 RMS was boosted to 0.1 before encoding, so the output is scaled back by ref_rms
// / 0.1; for example, 0.025 gives 0.25.
void postprocess_buffer(std::vector<float>& audio, int sr, bool postprocess, float ref_rms) {
    const size_t before = audio.size();
    if (postprocess) silence_remove(audio, sr, 500, 100);
    if (ref_rms < 0.0f && postprocess) {
        float peak = 0.0f;
        for (float x : audio) peak = std::max(peak, std::fabs(x));
        // Peak normalisation to 0.5 applies only when there is a non-negligible peak, so all-zero
        // audio is left unscaled.
        if (peak > 1e-6f) {
            const float g = 0.5f / peak;
            for (float& x : audio) x *= g;
        }
    } else if (ref_rms >= 0.0f && ref_rms < 0.1f) {
        const float g = ref_rms / 0.1f;
        for (float& x : audio) x *= g;
    }
    if (postprocess && !audio.empty()) {
        const int E = static_cast<int>(sr * 0.1);
        if (E > 0) {
            // Capped at half the length so that the fade-in and fade-out never overlap. For
            // example, 3000 samples with E = 2400 give k = 1500.
            const int k = std::min<int>(static_cast<int>(audio.size() / 2), E);
            if (k > 0) {
                fade_in(audio.data(), k);
                fade_out(audio.data() + audio.size() - k, k);
            }
            // E zero samples (0.1 s) are added at each end, after the fades.
            audio.insert(audio.begin(), static_cast<size_t>(E), 0.0f);
            audio.insert(audio.end(), static_cast<size_t>(E), 0.0f);
        }
    }
    ot_log(OT_LOG_INFO, "[TTS-Long] Post-proc: %zu -> %zu samples (%.2fs at %d Hz, ref_rms=%.4f)", before, audio.size(),
           sr > 0 ? static_cast<double>(audio.size()) / sr : 0.0, sr, static_cast<double>(ref_rms));
}

// Leading silence and fade-in at the start of the stream, fade-out and
// trailing silence at its end; hands samples to the chunk callback.
class StreamEdgeFader {
public:
    StreamEdgeFader(int sr, ot_chunk_cb cb, void* user) : E_(static_cast<int>(sr * 0.1)), cb_(cb), user_(user) {}

    bool emit(const float* x, size_t n) {
        if (n == 0) return true;
        if (!lead_sent_) {
            if (E_ > 0 && !send_zeros()) return false;
            lead_sent_ = true;
        }
        received_ = true;
        if (!fade_done_) {
            // This fills only what fade_buf_ still lacks; the rest of x goes to hold_.
            const size_t take = std::min(static_cast<size_t>(E_) - fade_buf_.size(), n);
            fade_buf_.insert(fade_buf_.end(), x, x + take);
            x += take;
            n -= take;
            if (fade_buf_.size() < static_cast<size_t>(E_)) return true;
            fade_in(fade_buf_.data(), E_);
            if (!send(fade_buf_.data(), fade_buf_.size())) return false;
            fade_buf_.clear();
            fade_done_ = true;
        }
        hold_.insert(hold_.end(), x, x + n);
        // Everything except the last E_ samples is released, so hold_ never keeps more than E_
        // after this step.
        if (hold_.size() > static_cast<size_t>(E_)) {
            const size_t out = hold_.size() - E_;
            if (!send(hold_.data(), out)) return false;
            hold_.erase(hold_.begin(), hold_.begin() + static_cast<std::ptrdiff_t>(out));
        }
        return true;
    }

    // An empty stream produces no output at all, not even padding.
    bool finish() {
        if (!received_) return true;
        if (fade_done_) {
            const int H = static_cast<int>(hold_.size());
            fade_out(hold_.data(), H);
            if (H > 0 && !send(hold_.data(), hold_.size())) return false;
        } else {
            const int S = static_cast<int>(fade_buf_.size());
            const int k = std::min(S / 2, E_);
            if (k > 0) {
                fade_in(fade_buf_.data(), k);
                fade_out(fade_buf_.data() + S - k, k);
            }
            if (S > 0 && !send(fade_buf_.data(), fade_buf_.size())) return false;
        }
        return E_ <= 0 || send_zeros();
    }

    bool stopped() const { return stop_; }

private:
    // The callback receives the count as an int.
    bool send(const float* x, size_t n) {
        if (stop_) return false;
        if (!cb_(x, static_cast<int>(n), user_)) stop_ = true;
        return !stop_;
    }
    bool send_zeros() {
        std::vector<float> z(static_cast<size_t>(E_), 0.0f);
        return send(z.data(), z.size());
    }

    int E_;
    ot_chunk_cb cb_;
    void* user_;
    bool lead_sent_ = false, fade_done_ = false, received_ = false, stop_ = false;
    std::vector<float> fade_buf_, hold_;
};

// Fade-out, a gap and fade-in between pieces, holding back each piece's end
// until the next one arrives.
class StreamChunkJoiner {
public:
    StreamChunkJoiner(int sr, StreamSilenceGate& gate) : X_(static_cast<int>(sr * 0.3) / 3), gate_(gate) {}

    bool push(const std::vector<float>& piece) {
        const int n = static_cast<int>(piece.size());
        if (n <= 0) return true;
        if (first_) {
            first_ = false;
            // A first piece of at most X_ samples is held entirely in tail_.
            if (n > X_ && !gate_.feed(piece.data(), static_cast<size_t>(n - X_))) return false;
            tail_.assign(piece.begin() + std::max(0, n - X_), piece.end());
            return true;
        }
        const int L = std::min<int>(X_, static_cast<int>(tail_.size()));
        fade_out(tail_.data() + tail_.size() - L, L);
        if (!tail_.empty() && !gate_.feed(tail_.data(), tail_.size())) return false;
        if (X_ > 0) {
            std::vector<float> gap(static_cast<size_t>(X_), 0.0f);
            if (!gate_.feed(gap.data(), gap.size())) return false;
        }
        // piece is const, so the fade-in works on a copy.
        std::vector<float> copy = piece;
        // For a piece shorter than X_, the whole piece is faded in and then held, and it is faded
        // out again if another piece follows, as in join_pieces.
        fade_in(copy.data(), std::min(X_, n));
        if (n > X_ && !gate_.feed(copy.data(), static_cast<size_t>(n - X_))) return false;
        tail_.assign(copy.begin() + std::max(0, n - X_), copy.end());
        return true;
    }

    bool finish() { return tail_.empty() || gate_.feed(tail_.data(), tail_.size()); }

private:
    int X_;
    StreamSilenceGate& gate_;
    bool first_ = true;
    std::vector<float> tail_;
};

// The data path is run_pieces, then joiner.push, then gate.feed (gain and silence shortening),
// then fader.emit, then chunk_cb. The fader is built before the gate and the gate before the
// joiner, because each holds a reference to the next. Peak normalisation needs the whole buffer,
// so it is skipped here when there is no reference audio.
int tts_synthesize_long_stream_internal(const Stages& st, const Plan& pl, float ref_rms, ot_chunk_cb chunk_cb,
                                        void* chunk_user) {
    if (pl.cancel.cancelled()) {
        ot_set_error("%s", kCancelled);
        return -5;
    }
    float gain = 1.0f;
    if (ref_rms < 0.0f) {
        ot_log(OT_LOG_INFO,
               "[TTS-Stream] voice design + streaming : peak normalisation disabled, output level runs ~6 to 12 dB "
               "below buffered path");
    } else if (ref_rms < 0.1f) {
        // The same scale-back as the buffered path, for a reference quieter than 0.1 RMS.
        gain = ref_rms / 0.1f;
        ot_log(OT_LOG_INFO, "[TTS-Stream] voice clone scale %.4f (ref_rms %.4f)", static_cast<double>(gain),
               static_cast<double>(ref_rms));
    }
    const int sr = st.codec->sample_rate;
    StreamEdgeFader fader(sr, chunk_cb, chunk_user);
    StreamSilenceGate gate(
        sr, [&fader](const float* x, size_t n) { return fader.emit(x, n); }, gain);
    StreamChunkJoiner joiner(sr, gate);

    RunResult r = run_pieces(st, pl, "TTS-Stream", [&joiner](std::vector<float>& a) { return joiner.push(a); });
    // Ending order matters: the joiner's held tail goes into the gate, then the gate is flushed,
    // then the fader adds its fade-out and padding. The chain stops at the first false, and that
    // counts as Stopped.
    if (r == RunResult::Ok && !(joiner.finish() && gate.flush() && fader.finish())) r = RunResult::Stopped;
    switch (r) {
        case RunResult::Ok: ot_log(OT_LOG_INFO, "[TTS-Stream] Done"); return 0;
        case RunResult::Cancelled: ot_set_error("%s", kCancelled); return -5;
        case RunResult::Stopped: ot_set_error("%s", kStreamFailed); return -5;
        // Failed falls through to return code -3; the other results have already returned.
        case RunResult::Failed: break;
    }
    ot_set_error("%s", kStreamFailed);
    return -3;
}

}  // namespace

// Return codes: -1 for bad arguments, -2 when instruct is unresolved, -3 when encoding or
// generation fails, -4 when allocation fails, -5 when cancelled or when the stream is stopped, and
// 0 on success. Streaming is chosen by chunk_cb alone. design and tok are used without null
// checks.
int synthesize(LanguageModel* tts, Codec* codec, const BPETokenizer* tok, const VoiceDesign* design,
               const ot_tts_params* params, ot_audio* out) {
    if (!params) {
        ot_set_error("pipeline_tts_synthesize : params is NULL");
        return -1;
    }
    const bool streaming = params->chunk_cb != nullptr;
    if (!streaming && !out) {
        ot_set_error("pipeline_tts_synthesize : out is NULL in buffered mode");
        return -1;
    }
    // out goes to ot_audio_free before any other work, so this happens even when the call later
    // fails.
    if (out) ot_audio_free(out);
    const bool has_codes = params->ref_audio_tokens && params->ref_T > 0;
    const bool has_audio = params->ref_audio_24k && params->ref_audio_len > 0;
    if (has_codes && has_audio) {
        ot_set_error("ot_synthesize : ref_audio_24k and ref_audio_tokens are mutually exclusive");
        ot_log(OT_LOG_ERROR, "[TTS] ref_audio_24k and ref_audio_tokens are mutually exclusive");
        return -1;
    }
    const int K = tts->num_audio_codebook;
    if (has_codes) {
        // A code outside the vocabulary would trip an assertion in the graph.
        const size_t n = static_cast<size_t>(K) * static_cast<size_t>(params->ref_T);
        // The count is computed in size_t so that K * ref_T cannot overflow an int.
        for (size_t i = 0; i < n; ++i) {
            const int32_t c = params->ref_audio_tokens[i];
            if (c < 0 || c >= tts->audio_vocab_size || c == tts->audio_mask_id) {
                ot_set_error(
                    "ot_synthesize : ref_audio_tokens[%zu] = %d is not a code in [0, %d) other than the mask id %d", i,
                    c, tts->audio_vocab_size, tts->audio_mask_id);
                return -1;
            }
        }
    }

    Plan pl;
    pl.text = params->text ? params->text : "";
    pl.language = params->language ? params->language : "";
    const std::string instruct_in = params->instruct ? params->instruct : "";
    pl.T = params->T;
    pl.chunk_duration_sec = params->chunk_duration_sec;
    pl.chunk_threshold_sec = params->chunk_threshold_sec;
    pl.denoise = params->denoise;
    pl.cfg.num_step = params->num_step;
    pl.cfg.guidance_scale = params->guidance_scale;
    pl.cfg.t_shift = params->t_shift;
    pl.cfg.layer_penalty = params->layer_penalty;
    pl.cfg.position_temperature = params->position_temperature;
    pl.cfg.class_temperature = params->class_temperature;
    pl.cfg.seed = params->seed;
    pl.dump_dir = params->dump_dir;
    pl.cancel = {params->cancel_cb, params->cancel_user};
    // The progress fields are read only from abi_version 4 on; below that, progress stays unset.
    if (params->abi_version >= 4) pl.progress = {params->progress_cb, params->progress_user};

    std::string ref_text = params->ref_text ? params->ref_text : "";
    // The transcript is completed only when preprocessing is on and the text is nonempty. It is
    // attached to the plan only when a reference exists.
    if (params->preprocess_prompt && !ref_text.empty()) ref_text = complete_transcript(ref_text);

    if (!voice_design_resolve(*design, pl.text, instruct_in, pl.instruct)) {
        ot_set_error("ot_synthesize : instruct '%s' could not be resolved against the voice-design vocabulary",
                     instruct_in.c_str());
        return -2;
    }

    // -1 marks that there is no reference audio. Later stages use it to choose peak normalisation,
    // or no scaling when streaming.
    float ref_rms = -1.0f;
    std::vector<int32_t> encoded;
    if (has_audio) {
        std::vector<float> ref(params->ref_audio_24k, params->ref_audio_24k + params->ref_audio_len);
        double sum = 0.0;
        // RMS summed in double. For example, an RMS of 0.025 gives a gain of 4 up to 0.1, and the
        // output is later scaled by 0.25.
        for (float x : ref) sum += static_cast<double>(x) * x;
        ref_rms = static_cast<float>(std::sqrt(sum / static_cast<double>(ref.size())));
        if (ref_rms > 0.0f && ref_rms < 0.1f) {
            const float g = 0.1f / ref_rms;
            for (float& x : ref) x *= g;
            ot_log(OT_LOG_INFO, "[RefPrep] RMS %.4f -> 0.1 gain %.4f", static_cast<double>(ref_rms),
                   static_cast<double>(g));
        }
        if (params->preprocess_prompt) {
            const size_t before = ref.size();
            // A 200 ms window and a 200 ms trail at the reference's fixed 24 kHz. Per
            // silence_remove's contract, the reference also comes back quantised to 16 bits.
            silence_remove(ref, 24000, 200, 200);
            ot_log(OT_LOG_INFO, "[RefPrep] silence-trim %zu -> %zu samples", before, ref.size());
        }
        const int r = static_cast<int>(ref.size());
        const int hop = codec->hop_length;
        // The reference is truncated to whole codec hops. For example, 50000 samples with a hop of
        // 960 leave 49920, clipping 80.
        const int usable = r - r % hop;
        ot_log(OT_LOG_INFO, "[TTS] Reference: %d samples @ 24 kHz mono (%.2f s), aligned to %d (clip %d)", r,
               r / 24000.0, usable, r % hop);
        encoded = codec_encode(codec, ref.data(), usable, params->dump_dir);
        bool ok = true;
        if (encoded.empty()) {
            ot_log(OT_LOG_ERROR, "[TTS] codec_encode failed on reference audio");
            ok = false;
        } else if (encoded.size() % static_cast<size_t>(K) != 0) {
            ot_log(OT_LOG_ERROR, "[TTS] ref codes size %zu not divisible by K=%d", encoded.size(), K);
            ok = false;
        }
        if (!ok) {
            ot_set_error("ot_synthesize : reference encoding failed (see [TTS] log lines)");
            return -3;
        }
        pl.ref_T = static_cast<int>(encoded.size() / K);
        // This points into encoded, which lives until synthesize returns, covering both the
        // streaming and buffered runs.
        pl.ref_codes = encoded.data();
        pl.ref_text = ref_text;
        ot_log(OT_LOG_INFO, "[TTS] Reference: encoded to [K=%d, T=%d] codes", K, pl.ref_T);
        if (params->dump_dir) {
            DebugDumper d;
            d.enable(params->dump_dir);
            dump_codes(d, "ref-audio-codes", encoded, K, pl.ref_T);
        }
    } else if (has_codes) {
        pl.ref_codes = params->ref_audio_tokens;
        pl.ref_T = params->ref_T;
        pl.ref_text = ref_text;
    }

    const Stages st{tts, codec, tok};
    if (streaming) return tts_synthesize_long_stream_internal(st, pl, ref_rms, params->chunk_cb, params->chunk_user);

    // postprocess is read only from abi_version 3 on; older callers always get it.
    const bool postprocess = params->abi_version >= 3 ? params->postprocess : true;
    if (pl.cancel.cancelled()) {
        ot_set_error("%s", kCancelled);
        return -5;
    }
    std::vector<std::vector<float>> pieces;
    // The sink moves each piece out and always returns true, so the buffered run never ends
    // Stopped.
    const RunResult r = run_pieces(st, pl, "TTS-Long", [&pieces](std::vector<float>& a) {
        pieces.push_back(std::move(a));
        return true;
    });
    if (r == RunResult::Cancelled) {
        ot_set_error("%s", kCancelled);
        return -5;
    }
    // Failed, and Stopped in principle, both map to -3.
    if (r != RunResult::Ok) {
        ot_set_error("%s", kNoAudio);
        return -3;
    }
    const int sr = codec->sample_rate;
    if (pieces.empty()) {
        ot_set_error("%s", kNoAudio);
        return -3;
    }
    std::vector<float> audio;
    if (pieces.size() > 1) {
        const size_t n = pieces.size();
        audio = join_pieces(pieces, sr);
        ot_log(OT_LOG_INFO, "[TTS-Long] Cross-faded %d chunks -> %zu samples", static_cast<int>(n), audio.size());
        if (audio.empty()) {
            ot_log(OT_LOG_ERROR, "[TTS-Long] cross-fade produced empty output");
            ot_set_error("%s", kNoAudio);
            return -3;
        }
    } else {
        audio = std::move(pieces[0]);
    }
    // Silence shortening can in principle leave nothing, hence the check below.
    postprocess_buffer(audio, sr, postprocess, ref_rms);
    if (audio.empty()) {
        ot_set_error("%s", kNoAudio);
        return -3;
    }
    const size_t bytes = audio.size() * sizeof(float);
    // The output is handed over as a single malloc'd block copied from the vector. The sample
    // count is narrowed to int32.
    auto* block = static_cast<float*>(std::malloc(bytes));
    if (!block) {
        ot_set_error("ot_synthesize : malloc failed for %zu bytes of output audio", bytes);
        ot_log(OT_LOG_ERROR, "[TTS] malloc failed for %zu bytes of output audio", bytes);
        return -4;
    }
    std::memcpy(block, audio.data(), bytes);
    out->samples = block;
    out->n_samples = static_cast<int32_t>(audio.size());
    out->sample_rate = sr;
    out->channels = 1;
    return 0;
}

}  // namespace ot
