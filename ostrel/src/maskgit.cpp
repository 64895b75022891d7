// Masked iterative generation: prompt building, the unmasking schedule and
// the generation loop (see maskgit.h).
#include "maskgit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "languages.h"
#include "philox.h"
#include "utf8.h"

namespace ot {

namespace {

// Marks the mask class and positions already decided, so neither is picked by argmax or ranking.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Only blanks and tabs are trimmed, not line breaks; an input made only of blanks gives an empty
// view.
std::string_view trimBlanksTabs(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// Covers only the CJK Unified Ideographs block; kana, Hangul and CJK punctuation are not matched.
inline bool isCjk(uint32_t cp) { return cp >= 0x4E00 && cp <= 0x9FFF; }

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf returns the length the output would have had, so n is clamped to the 511 bytes the
// buffer holds and longer lines are cut; an encoding error gives an empty string.
std::string format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return {};
    return std::string(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
}

// log_softmax in single precision, the sum accumulated in class order.
void logSoftmax(const float* x, float* out, int V) {
    // Subtracting the maximum keeps exp from overflowing, so out[v] = x[v] - (m + log sum). V must
    // be at least 1 because x[0] is read.
    float m = x[0];
    for (int v = 1; v < V; ++v) m = std::max(m, x[v]);
    float sum = 0.0f;
    for (int v = 0; v < V; ++v) sum += std::exp(x[v] - m);
    const float shift = std::log(sum) + m;
    for (int v = 0; v < V; ++v) out[v] = x[v] - shift;
}

// Runs fn(begin, end) over [0, n) cut into up to `threads` contiguous
// ranges, each on its own thread (the calling one takes the first); the first
// exception thrown is rethrown after all have finished.
template <class F>
void parallel_ranges(int64_t n, int threads, const F& fn) {
    // For example n = 10 with 3 threads gives [0,3), [3,6), [6,10). An n of 0 or a thread count of
    // 0 or less falls back to one call on the caller.
    const int64_t parts = std::max<int64_t>(1, std::min<int64_t>(threads, n));
    if (parts == 1) {
        fn(int64_t(0), n);
        return;
    }
    std::exception_ptr error;
    std::mutex m;
    // Each range catches its own exception, so the other threads finish and all are joined before
    // anything is rethrown; the mutex guards `error`.
    auto run = [&](int64_t i) {
        try {
            fn(n * i / parts, n * (i + 1) / parts);
        } catch (...) {
            std::lock_guard<std::mutex> lock(m);
            if (!error) error = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(size_t(parts - 1));
    for (int64_t i = 1; i < parts; ++i) pool.emplace_back(run, i);
    // The caller works on range 0 while the pool runs the rest.
    run(0);
    for (std::thread& th : pool) th.join();
    if (error) std::rethrow_exception(error);
}

// The strict comparison gives ties to the lowest index; V must be at least 1.
int firstArgmax(const float* x, int V) {
    int best = 0;
    for (int v = 1; v < V; ++v)
        if (x[v] > x[best]) best = v;
    return best;
}

}  // namespace

// tau_i = s*t / (t*(s-1) + 1) with t = i/n, so tau_0 = 0 and tau_n = 1 for s > 0. With n = 2 and s
// = 0.1, tau_1 = 0.05/0.55 ≈ 0.091. A small shift therefore commits few positions early and many
// late.
std::vector<float> maskgit_schedule_taus(int num_step, float t_shift) {
    if (num_step < 0) throw std::invalid_argument("maskgit: negative num_step");
    std::vector<float> tau;
    if (num_step == 0) return tau;
    tau.reserve(num_step + 1);
    const float s = t_shift;
    for (int i = 0; i <= num_step; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(num_step);
        const float num = s * t;
        const float den = t * (s - 1.0f) + 1.0f;
        tau.push_back(num / den);
    }
    return tau;
}

// Each step but the last takes ceil(d * total), clamped to what is left. The last step takes the
// remainder, so the counts sum to total. Example: n = 2, s = 0.1, total = 100 gives ceil(9.09) =
// 10, then 90.
std::vector<int64_t> maskgit_unmask_counts(int num_step, float t_shift, int64_t total) {
    const std::vector<float> tau = maskgit_schedule_taus(num_step, t_shift);
    std::vector<int64_t> counts;
    if (num_step == 0) return counts;
    counts.reserve(num_step);
    int64_t remaining = total;
    for (int i = 0; i + 1 < num_step; ++i) {
        const float d = tau[i + 1] - tau[i];
        const double want = std::ceil(static_cast<double>(d) * static_cast<double>(total));
        int64_t c = 0;
        if (want >= static_cast<double>(remaining)) {
            c = remaining;
        } else if (want > 0.0) {  // also false for NaN from a degenerate shift
            c = static_cast<int64_t>(want);
        }
        counts.push_back(c);
        remaining -= c;
    }
    counts.push_back(remaining);
    return counts;
}

// The language always resolves to a code or "None", and an empty instruction becomes the literal
// "None". A non-empty instruction is inserted verbatim, markers included if it contains any.
std::string maskgit_prompt_prefix(std::string_view language, std::string_view instruct, bool with_denoise) {
    std::string p;
    if (with_denoise) p += "<|denoise|>";
    p += "<|lang_start|>";
    p += languages_resolve(language);
    p += "<|lang_end|><|instruct_start|>";
    if (instruct.empty()) {
        p += "None";
    } else {
        p += instruct;
    }
    p += "<|instruct_end|>";
    return p;
}

std::string maskgit_prompt_text(std::string_view ref_text, std::string_view text) {
    // The reference transcript comes first, with one joining blank only when it is non-empty after
    // trimming.
    const std::string_view r = trimBlanksTabs(ref_text), t = trimBlanksTabs(text);
    std::string joined;
    if (!r.empty()) {
        joined.assign(r);
        joined += ' ';
    }
    joined += t;

    // Decode; runs of blanks and tabs collapse to one blank on the way.
    std::vector<uint32_t> cps;
    cps.reserve(joined.size());
    const size_t n = joined.size();
    for (size_t i = 0; i < n;) {
        uint32_t cp = 0;
        // A sequence that utf8_next rejects is dropped, not replaced.
        if (!ot::utf8_next(joined, i, cp)) continue;
        // Line breaks are dropped, not turned into blanks, so "a\nb" becomes "ab".
        if (cp == 0x0A || cp == 0x0D) continue;
        if (cp == 0xFF08) cp = '(';
        if (cp == 0xFF09) cp = ')';
        // Tabs become blanks before the collapse check, so mixed runs of blanks and tabs collapse
        // to one blank.
        if (cp == '\t') cp = ' ';
        if (cp == ' ' && !cps.empty() && cps.back() == ' ') continue;
        cps.push_back(cp);
    }

    std::string out = "<|text_start|>";
    for (size_t i = 0; i < cps.size(); ++i) {
        // After the collapse, at most one blank sits between two characters. It is dropped when
        // either neighbour is an ideograph, so "你 好" becomes "你好" while "a b" keeps its blank.
        if (cps[i] == ' ' && ((i > 0 && isCjk(cps[i - 1])) || (i + 1 < cps.size() && isCjk(cps[i + 1])))) continue;
        utf8_append(out, cps[i]);
    }
    out += "<|text_end|>";
    return out;
}

// Each pass finds the earliest tag occurrence at or after p. When two tags start at the same
// place, the one listed first wins. Text between tags is encoded separately, so BPE merges never
// cross a tag boundary: "hi [sigh] ok" is encoded as "hi ", "[sigh]", " ok". Empty input gives no
// ids.
std::vector<int32_t> maskgit_encode_text_part(const BPETokenizer& tok, std::string_view s) {
    std::vector<int32_t> ids;
    auto append = [&](std::string_view piece) {
        auto part = bpe_encode(tok, piece);
        ids.insert(ids.end(), part.begin(), part.end());
    };
    size_t p = 0;
    while (p < s.size()) {
        size_t best = std::string_view::npos, bestLen = 0;
        for (const char* tag : kPromptNonverbalTags) {
            size_t at = s.find(tag, p);
            if (at < best) {
                best = at;
                bestLen = std::char_traits<char>::length(tag);
            }
        }
        if (best == std::string_view::npos) {
            append(s.substr(p));
            break;
        }
        if (best > p) append(s.substr(p, best - p));
        append(s.substr(best, bestLen));
        p = best + bestLen;
    }
    return ids;
}

// Builds a two-item batch: item 0 is the conditional prompt with the target at its end, and item 1
// is the target alone at position 0. For n steps it commits the highest-scoring masked positions
// of the target into both items and into `result`.
std::vector<int32_t> maskgit_generate(const MaskgitLM& lm, const BPETokenizer& tok, const MaskgitRequest& req) {
    const int T = req.T, ref_T = req.ref_T;
    const int32_t* const ref_audio_tokens = req.ref_audio_tokens;
    const char* const dump_dir = req.dump_dir;
    const MaskgitConfig& cfg = req.cfg;
    auto log = [&](int level, const std::string& line) {
        if (lm.log) lm.log(level, line);
    };
    auto dumpF32 = [&](const char* name, const float* data, std::initializer_list<int32_t> shape) {
        if (dump_dir && lm.dump) lm.dump(name, data, shape.begin(), int(shape.size()));
    };
    auto dumpI32 = [&](const char* name, const int32_t* data, std::initializer_list<int32_t> shape) {
        if (!dump_dir || !lm.dump) return;
        size_t count = 1;
        for (int32_t d : shape) count *= size_t(std::max(d, 0));
        std::vector<float> f(data, data + count);
        lm.dump(name, f.data(), shape.begin(), int(shape.size()));
    };

    if (T <= 0) {
        log(3, format("[TTS] T=%d must be positive", T));
        return {};
    }
    if (ref_audio_tokens && ref_T <= 0) {
        std::fprintf(stderr, "[Prompt] FATAL: ref_audio_tokens != NULL requires ref_T > 0 (got %d)\n", ref_T);
        return {};
    }
    const int K = lm.K, V = lm.V, mask_id = lm.mask_id;
    const int Sref = ref_audio_tokens ? ref_T : 0;
    if (ref_audio_tokens) {
        // A code outside the vocabulary would index past the embedding table.
        for (int64_t i = 0; i < int64_t(std::max(K, 0)) * Sref; ++i) {
            const int32_t c = ref_audio_tokens[i];
            if (c < 0 || c >= V || c == mask_id) {
                std::fprintf(stderr, "[Prompt] FATAL: reference code %d at %lld outside [0, %d)\n", c,
                             static_cast<long long>(i), V);
                return {};
            }
        }
    }

    // The denoise marker is only added when reference codes are present, whatever req.denoise
    // says.
    const bool with_denoise = req.denoise && ref_audio_tokens != nullptr;
    const std::vector<int32_t> prefix =
        bpe_encode(tok, maskgit_prompt_prefix(req.language, req.instruct, with_denoise));
    const std::vector<int32_t> textIds = maskgit_encode_text_part(tok, maskgit_prompt_text(req.ref_text, req.text));
    const int64_t N1 = int64_t(prefix.size()), N2 = int64_t(textIds.size());
    // Summed in 64 bits so that a sequence longer than int32 can be refused instead of wrapping.
    const int64_t S64 = N1 + N2 + Sref + int64_t(T);
    if (K <= 0 || S64 <= 0 || S64 > std::numeric_limits<int32_t>::max()) return {};
    const int S = int(S64);
    if (S < T) {
        log(3, format("[MaskGIT] FATAL: T=%d exceeds S=%d", T, S));
        return {};
    }

    const size_t KS = size_t(K) * S;
    // Both items are laid out [b][k][s] and start as mask_id. In item 1, the positions from T
    // onward stay mask_id as filler.
    std::vector<int32_t> ids(2 * KS, mask_id);
    std::vector<int32_t> audioMask(2 * size_t(S), 0);
    // One S×S matrix per item, indexed query*S + key.
    std::vector<int32_t> vis(2 * size_t(S) * S, 0);
    auto idAt = [&](int b, int k, int s) -> int32_t& { return ids[(size_t(b) * K + k) * S + s]; };
    // Conditional item: prefix, text, reference codes, target; all visible.
    for (int k = 0; k < K; ++k) {
        for (int64_t s = 0; s < N1; ++s) idAt(0, k, int(s)) = prefix[s];
        for (int64_t s = 0; s < N2; ++s) idAt(0, k, int(N1 + s)) = textIds[s];
        for (int t = 0; t < Sref; ++t) idAt(0, k, int(N1 + N2) + t) = ref_audio_tokens[size_t(k) * ref_T + t];
    }
    // The reference codes and the target of the conditional item are marked as audio; the prefix
    // and text are not.
    for (int s = int(N1 + N2); s < S; ++s) audioMask[s] = 1;
    std::fill(vis.begin(), vis.begin() + size_t(S) * S, 1);
    // Unconditional item: the target alone, then filler that sees only itself.
    int32_t* uvis = vis.data() + size_t(S) * S;
    // In the unconditional item, the T target positions see one another. Each filler position sees
    // only itself, so every row of its matrix has at least one visible entry.
    for (int q = 0; q < S; ++q) {
        if (q < T) {
            audioMask[size_t(S) + q] = 1;
            std::fill(uvis + size_t(q) * S, uvis + size_t(q) * S + T, 1);
        } else {
            uvis[size_t(q) * S + q] = 1;
        }
    }

    std::fprintf(stderr, "[Prompt] Built: B'=%d K=%d S=%d N1=%d N2=%d Sref=%d Stgt=%d c_len=%d u_len=%d denoise=%d\n",
                 2, K, S, int(N1), int(N2), Sref, T, S, T, with_denoise ? 1 : 0);
    dumpI32("prompt-cond-ids", &idAt(0, 0, 0), {S});
    dumpI32("prompt-uncond-ids", &idAt(1, 0, 0), {S});
    log(1, format("[TTS] Prompt: B'=%d K=%d S=%d c_len=%d u_len=%d", 2, K, S, S, T));

    const int n = cfg.num_step;
    const int64_t total = int64_t(K) * T;
    const std::vector<int64_t> counts = maskgit_unmask_counts(n, cfg.t_shift, total);

    std::vector<int32_t> result(static_cast<size_t>(total), mask_id);
    // Carried across calls through rng_counter, so consecutive generations draw fresh noise.
    uint32_t counter = req.rng_counter ? *req.rng_counter : 0u;
    log(1, format("[MaskGIT] Start: T=%d K=%d S=%d num_step=%d guidance=%.2f t_shift=%.3f layer_pen=%.2f cls_t=%.2f "
                  "pos_t=%.2f",
                  T, K, S, n, double(cfg.guidance_scale), double(cfg.t_shift), double(cfg.layer_penalty),
                  double(cfg.class_temperature), double(cfg.position_temperature)));
    if (lm.begin) lm.begin(audioMask.data(), vis.data(), 2, S);
    // Calls `end` on every exit after `begin`, including the FATAL return below and an exception
    // rethrown by parallel_ranges.
    struct EndGuard {
        const MaskgitLM& lm;
        ~EndGuard() {
            if (lm.end) lm.end();
        }
    } endGuard{lm};

    // Keeps the top tenth of classes when sampling: V = 1025 gives ceil(102.5…) = 103. For V = 1
    // the top_k equals V, so no filter applies.
    const int top_k = int(std::ceil(double(V) * double(0.1f)));
    const bool useTopK = top_k > 0 && top_k < V;
    const size_t TKV = size_t(T) * K * V;
    std::vector<float> lp(TKV);
    std::vector<float> scores(static_cast<size_t>(total));
    std::vector<int32_t> pred(static_cast<size_t>(total));
    std::vector<int64_t> order(static_cast<size_t>(total));
    std::vector<int64_t> open;  // positions still masked
    open.reserve(static_cast<size_t>(total));
    std::vector<float> logits;
    double forwardMs = 0.0;

    for (int i = 0; i < n; ++i) {
        const int64_t c_i = counts[i];
        // Steps with nothing to commit run no forward and leave the counter as it is.
        if (c_i <= 0) continue;
        const bool first = i == 0;
        const char* stepDump = first ? dump_dir : nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        if (lm.forward) lm.forward(ids.data(), K, T, stepDump, logits);
        else logits.clear();
        forwardMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

        // The full layout is expected when dumping or when OSTREL_LOOP_FORWARD is set in the
        // environment; otherwise the compact layout is expected.
        const bool full = stepDump != nullptr || std::getenv("OSTREL_LOOP_FORWARD") != nullptr;
        const size_t expected = full ? 2 * size_t(S) * K * V : 2 * TKV;
        if (logits.size() != expected) {
            log(3, format("[MaskGIT] FATAL: forward returned %zu f32 (expected %zu)", logits.size(), expected));
            return {};
        }
        // Logit row of a branch (0 conditional, 1 unconditional) at codebook k, frame t.
        auto logitRow = [&](int b, int k, int t) -> const float* {
            size_t off;
            if (full) {
                off = b == 0 ? (size_t(S - T + t) * K + k) * V : size_t(S) * K * V + (size_t(t) * K + k) * V;
            } else {
                off = size_t(b) * TKV + (size_t(t) * K + k) * V;
            }
            return logits.data() + off;
        };
        // The dumps are reordered to k-major, (k*T + t)*V, the same order as lp.
        if (first && dump_dir && lm.dump) {
            std::vector<float> cond(TKV), uncond(TKV);
            for (int k = 0; k < K; ++k) {
                for (int t = 0; t < T; ++t) {
                    const size_t dst = (size_t(k) * T + t) * V;
                    std::copy_n(logitRow(0, k, t), V, cond.begin() + dst);
                    std::copy_n(logitRow(1, k, t), V, uncond.begin() + dst);
                }
            }
            dumpF32("lm-logits-step0-cond", cond.data(), {K, T, V});
            dumpF32("lm-logits-step0-uncond", uncond.data(), {K, T, V});
        }

        // Per position (k, t): guided log-probabilities (the mask class is
        // never predicted), the class and its confidence. Positions are
        // independent, so they are shared out over threads; the class noise
        // of position p is drawn under counter + p, as one call after another
        // would draw it. Positions already decided keep their codes and are
        // not ranked again: they are left out (the others draw the same
        // noise, which depends on the position alone).
        const float g = cfg.guidance_scale;
        const bool sampleClass = cfg.class_temperature > 0.0f && V > 1;
        const uint32_t counter0 = counter;
        open.clear();
        for (int64_t p = 0; p < total; ++p)
            if (result[p] == mask_id) open.push_back(p);
        parallel_ranges(int64_t(open.size()), lm.threads, [&](int64_t i0, int64_t i1) {
            // Each thread gets its own scratch rows, so threads write only to their own positions
            // of lp, scores and pred.
            std::vector<float> z(std::max(V, 1)), cl(std::max(V, 1)), ul(std::max(V, 1)), y(std::max(V, 1)), sorted;
            for (int64_t i = i0; i < i1; ++i) {
                const int64_t pos = open[size_t(i)];
                const int k = int(pos / T), t = int(pos % T);
                float* row = lp.data() + size_t(pos) * V;
                if (V > 0) {
                    const float* c = logitRow(0, k, t);
                    // With g = 0 the raw conditional logits are used. Otherwise z = cl + g*(cl -
                    // ul); with g = 2, cl = -1 and ul = -3 give -1 + 2*2 = 3.
                    if (g == 0.0f) {
                        std::copy_n(c, V, z.begin());
                    } else {
                        logSoftmax(c, cl.data(), V);
                        logSoftmax(logitRow(1, k, t), ul.data(), V);
                        for (int v = 0; v < V; ++v) z[v] = cl[v] + g * (cl[v] - ul[v]);
                    }
                    // Renormalised after guidance. The mask class is then set to -inf, so neither
                    // argmax nor sampling can pick it.
                    logSoftmax(z.data(), row, V);
                    if (mask_id >= 0 && mask_id < V) row[mask_id] = kNegInf;
                }
                // With V ≤ 1 there is no choice: class 0 is taken, scored by its log-probability,
                // or -inf when V is 0.
                if (V <= 1) {
                    pred[pos] = 0;
                    scores[pos] = V == 1 ? row[0] : kNegInf;
                    continue;
                }
                const int best = firstArgmax(row, V);
                // Confidence is the greedy class's log-probability, even when the committed class
                // is sampled.
                scores[pos] = row[best];
                if (sampleClass) {
                    std::copy_n(row, V, y.begin());
                    if (useTopK) {
                        sorted.assign(y.begin(), y.begin() + V);
                        std::nth_element(sorted.begin(), sorted.begin() + (top_k - 1), sorted.end(),
                                         std::greater<float>());
                        // The top_k-th largest value is the threshold. Values equal to it survive,
                        // so ties can keep more than top_k classes.
                        const float threshold = sorted[top_k - 1];
                        for (int v = 0; v < V; ++v)
                            if (y[v] < threshold) y[v] = kNegInf;
                    }
                    // The noise depends on position, not on the thread split, so results are the
                    // same for any thread count.
                    uint32_t c = counter0 + uint32_t(pos);
                    philox_gumbel_inplace(y.data(), V, cfg.class_temperature, cfg.seed, c);
                    pred[pos] = firstArgmax(y.data(), V);
                } else {
                    pred[pos] = best;
                }
            }
        });
        // The counter advances by all positions, open or not, so the noise for each position does
        // not depend on earlier steps.
        if (sampleClass) counter = counter0 + uint32_t(total);
        if (first) {
            dumpI32("mg-pred-tokens-step0", pred.data(), {K, T});
            dumpF32("mg-scores-step0", scores.data(), {K, T});
            dumpF32("mg-log-probs-step0", lp.data(), {K, T, V});
        }

        // The layer penalty lowers later codebooks: with a penalty of 5, k = 2 loses 10, so lower
        // codebooks tend to be committed first.
        for (int k = 0; k < K; ++k)
            for (int t = 0; t < T; ++t) scores[size_t(k) * T + t] -= float(k) * cfg.layer_penalty;
        // The position noise is drawn at the counter after the class noise has advanced it, so the
        // two never share counter values.
        if (cfg.position_temperature > 0.0f)
            philox_gumbel_inplace(scores.data(), int(total), cfg.position_temperature, cfg.seed, counter);
        for (int64_t p = 0; p < total; ++p)
            if (result[p] != mask_id) scores[p] = kNegInf;

        std::iota(order.begin(), order.end(), int64_t(0));
        // The counts sum to total, so the positions taken come from those still masked, which rank
        // above the -inf ones.
        const int64_t take = std::min(c_i, total);
        std::partial_sort(order.begin(), order.begin() + take, order.end(),
                          [&](int64_t a, int64_t b) { return scores[a] > scores[b]; });
        for (int64_t j = 0; j < take; ++j) {
            const int64_t p = order[j];
            const int k = int(p / T), t = int(p % T);
            // The code is written into the conditional target at S - T + t and the unconditional
            // one at t, so the next forward sees it in both.
            result[p] = pred[p];
            idAt(0, k, S - T + t) = pred[p];
            idAt(1, k, t) = pred[p];
        }

        const int64_t remaining = std::count(result.begin(), result.end(), mask_id);
        log(1, format("[MaskGIT-Step] %d/%d demask=%d remaining=%d", i + 1, n, int(c_i), int(remaining)));
        // Reports frames done as (i+1)*T/n rounded down: T = 100 and n = 32 give 3 after the first
        // step.
        if (req.progress_cb) req.progress_cb(int(int64_t(i + 1) * T / n), T, req.progress_user);
    }

    log(1, format("[MaskGIT] Total LM forward: %.2f ms across %d steps (avg %.2f ms/step)", forwardMs, n,
                  n > 0 ? forwardMs / n : 0.0));
    // Written back only on this completed path; the early returns leave the caller's counter
    // untouched.
    if (req.rng_counter) *req.rng_counter = counter;
    return result;
}

}  // namespace ot
