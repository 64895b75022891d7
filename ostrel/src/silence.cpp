// Shortening of long silences, for a complete buffer and for a stream.
#include "silence.h"

#include <algorithm>
#include <cmath>

namespace ot {

namespace {

// Shortens long silences in audio, once over a whole buffer (silence_remove) and incrementally for
// a stream (StreamSilenceGate). Both judge loudness on samples quantized to 16 bits by
// silence_quantize, as the RMS of a window against kSilenceThreshold. The buffer version finds
// silent windows at 10 ms hops, merges them into regions, keeps the speech between them grown by a
// window, then trims the edges. The gate keeps every sample it was fed and waits for a first loud
// hop. It then holds back runs of silent windows until loud audio ends them, and passes the rest
// to its sink with the gain applied. flush releases what is still held back at the end.
struct Span {
    int64_t begin, end;
};

// RMS from a sum of squares; an empty stretch counts as silent.
inline double rmsFrom(int64_t sumsq, int64_t count) {
    // The sum is an exact integer; only the mean and root are taken in double.
    return count > 0 ? std::sqrt(static_cast<double>(sumsq) / static_cast<double>(count)) : 0.0;
}

// Offset, from the start, of the first hop window [t, min(t + h, L)) that is
// loud (RMS at least the threshold); the first t not below L when none is.
int64_t firstLoudFromStart(const std::vector<int16_t>& q, int64_t h) {
    const int64_t L = static_cast<int64_t>(q.size());
    int64_t t = 0;
    for (; t < L; t += h) {
        int64_t e = std::min(t + h, L), s = 0;
        for (int64_t i = t; i < e; ++i) s += int64_t(q[i]) * q[i];
        // Windows are tested as they come, so the search stops at the first loud one; the last
        // window may be shorter than h.
        if (rmsFrom(s, e - t) >= kSilenceThreshold) return t;
    }
    return t;
}

// The same search on the reversed samples.
int64_t firstLoudFromEnd(const std::vector<int16_t>& q, int64_t h) {
    const int64_t L = static_cast<int64_t>(q.size());
    int64_t t = 0;
    for (; t < L; t += h) {
        int64_t e = std::min(t + h, L), s = 0;
        // Window [t, e) from the end maps to samples [L - e, L - t).
        for (int64_t i = L - e; i < L - t; ++i) s += int64_t(q[i]) * q[i];
        if (rmsFrom(s, e - t) >= kSilenceThreshold) return t;
    }
    return t;
}

}  // namespace

int16_t silence_quantize(float x) {
    // Example: 0.5 gives 16384; 1.0 gives 32768, clamped to 32767; -1.0 gives -32768.
    double v = static_cast<double>(x) * 32768.0;
    if (std::isnan(v)) return 0;
    v = std::clamp(v, -32768.0, 32767.0);
    // Truncation goes toward zero, so -0.00001 (-0.33) becomes 0.
    return static_cast<int16_t>(std::trunc(v));
}

void silence_remove(std::vector<float>& samples, int sr, int window_ms, int trail_ms) {
    if (samples.empty() || sr < 100) return;
    const int64_t n = static_cast<int64_t>(samples.size());
    // At 16000 Hz: h = 160 (10 ms) and a = 1600 (100 ms).
    const int64_t h = sr / 100;
    const int64_t w = static_cast<int64_t>(window_ms) * sr / 1000;
    const int64_t a = sr / 10;
    const int64_t b = std::max<int64_t>(static_cast<int64_t>(trail_ms) * sr / 1000, 0);

    std::vector<int16_t> q(n);
    for (int64_t i = 0; i < n; ++i) q[i] = silence_quantize(samples[i]);

    // Silent windows and the regions they form.
    std::vector<Span> regions;
    // With a window longer than the buffer, no region is found and the whole buffer is one speech
    // segment; the edge trims still apply.
    if (w >= 1 && w <= n) {
        std::vector<int64_t> pre(n + 1, 0);
        for (int64_t i = 0; i < n; ++i) pre[i + 1] = pre[i] + int64_t(q[i]) * q[i];
        // Prefix sums of squares give each window's sum in constant time.
        auto silent = [&](int64_t s) { return rmsFrom(pre[s + w] - pre[s], w) <= kSilenceThreshold; };
        int64_t prev = -1;
        auto visit = [&](int64_t t) {
            if (!silent(t)) return;
            // A silent window extends the current region when it directly follows the previous
            // silent one or overlaps it.
            if (!regions.empty() && (t == prev + h || t <= prev + w)) {
                regions.back().end = t + w;
            } else {
                regions.push_back({t, t + w});
            }
            prev = t;
        };
        for (int64_t t = 0; t <= n - w; t += h) visit(t);
        // Example: n = 1000, w = 300, h = 160 visits 0, 160, 320, 480 and 640, then 700, so the
        // tail is tested too.
        if ((n - w) % h != 0) visit(n - w);
    }

    // Speech segments between the regions, grown by a window on both sides;
    // overlapping neighbours meet half-way.
    std::vector<Span> segs;
    int64_t cursor = 0;
    for (const Span& r : regions) {
        if (r.begin > cursor) segs.push_back({cursor, r.begin});
        cursor = r.end;
    }
    if (cursor < n) segs.push_back({cursor, n});
    for (Span& s : segs) {
        s.begin -= w;
        s.end += w;
    }
    for (size_t i = 1; i < segs.size(); ++i) {
        if (segs[i].begin < segs[i - 1].end) {
            // Example: a previous end of 500 and a next begin of 400 both become 450.
            int64_t mid = (segs[i - 1].end + segs[i].begin) / 2;
            segs[i - 1].end = mid;
            segs[i].begin = mid;
        }
    }
    std::vector<int16_t> out;
    for (const Span& s : segs) {
        // Growing may push spans past either end of the buffer; they are clipped here.
        int64_t lo = std::max<int64_t>(s.begin, 0), hi = std::min(s.end, n);
        if (hi > lo) out.insert(out.end(), q.begin() + lo, q.begin() + hi);
    }

    // Edge trims: keep a before the first loud hop window and b after the last.
    {
        int64_t L = static_cast<int64_t>(out.size());
        // The search can step past L, hence the min. Example: a first loud hop at 3200 with a =
        // 1600 erases the first 1600 samples.
        int64_t cut = std::min(firstLoudFromStart(out, h), L) - a;
        if (cut > 0) out.erase(out.begin(), out.begin() + std::min(cut, L));
    }
    {
        int64_t L = static_cast<int64_t>(out.size());
        int64_t cut = std::min(firstLoudFromEnd(out, h), L) - b;
        if (cut > 0) out.resize(L - std::min(cut, L));
    }

    samples.resize(out.size());
    // Kept samples come back as their quantized values, not as the original floats.
    for (size_t i = 0; i < out.size(); ++i) samples[i] = static_cast<float>(out[i]) / 32768.0f;
}

// ---------------------------------------------------------------------------

StreamSilenceGate::StreamSilenceGate(int sample_rate, Sink next, float gain)
    : sample_rate_(sample_rate), gain_(gain), next_(std::move(next)) {
    // A rate below 100 has no 10 ms hop; one sample keeps the scans moving.
    const int sr = std::max(sample_rate, 1);
    // At 16000 Hz: hop 160, window and pad 8000 each (half a second).
    hop_ = std::max(sr / 100, 1);
    window_ = std::max(sr / 2, 1);
    pad_ = std::max(sr / 2, 1);
    lead_hop_ = std::max(sr / 100, 1);
}

double StreamSilenceGate::rmsOf(size_t begin, size_t end) const {
    int64_t s = 0;
    for (size_t i = begin; i < end; ++i) s += int64_t(qhistory_[i]) * qhistory_[i];
    return rmsFrom(s, static_cast<int64_t>(end - begin));
}

double StreamSilenceGate::slidingRms(size_t begin, size_t end) {
    // The running sum is reused when the window only moves forward; a move back or a jump past the
    // old end restarts it from begin.
    if (begin < slide_begin_ || end < slide_end_ || begin > slide_end_) {
        slide_begin_ = slide_end_ = begin;
        slide_sum_ = 0;
    }
    for (; slide_end_ < end; ++slide_end_) slide_sum_ += int64_t(qhistory_[slide_end_]) * qhistory_[slide_end_];
    for (; slide_begin_ < begin; ++slide_begin_)
        slide_sum_ -= int64_t(qhistory_[slide_begin_]) * qhistory_[slide_begin_];
    return rmsFrom(slide_sum_, static_cast<int64_t>(end - begin));
}

bool StreamSilenceGate::release(size_t begin, size_t end) {
    if (end <= begin) return true;
    const float* p = history_.data() + begin;
    if (gain_ != 1.0f) {
        // The gain is applied to a copy, so the history keeps the raw samples.
        scratch_.resize(end - begin);
        for (size_t i = 0; i < scratch_.size(); ++i) scratch_[i] = p[i] * gain_;
        p = scratch_.data();
    }
    // Without a sink, a release counts as delivered.
    return next_ ? next_(p, end - begin) : true;
}

bool StreamSilenceGate::feed(const float* x, size_t count) {
    if (count < 1) return true;
    history_.insert(history_.end(), x, x + count);
    for (size_t i = 0; i < count; ++i) qhistory_.push_back(silence_quantize(x[i]));
    const size_t len = history_.size();
    // lead is the audio kept before the first loud hop, in samples.
    const size_t lead = static_cast<size_t>(lead_ms_) * static_cast<size_t>(std::max(sample_rate_, 0)) / 1000;

    if (!started_) {
        // Windows that were complete and silent stay silent; only the last,
        // short one is tested again with the new samples.
        size_t t = lead_search_;
        bool found = false;
        for (; t < len; t += lead_hop_) {
            size_t e = std::min(t + lead_hop_, len);
            if (rmsOf(t, e) >= threshold_) {
                found = true;
                break;
            }
            // The resume point moves only past full hop windows, so a short last window is tested
            // again once more samples arrive.
            if (e - t == lead_hop_) lead_search_ = t + lead_hop_;
        }
        if (!found) return true;
        released_ = scan_ = t > lead ? t - lead : 0;
        started_ = true;
    }

    while (scan_ + window_ <= len) {
        if (slidingRms(scan_, scan_ + window_) <= threshold_) {
            pending_.push_back(scan_);
        } else if (!pending_.empty()) {
            const size_t o = pending_.front(), u = pending_.back() + window_;
            bool ok;
            // A silence shorter than two pads is released whole, through its midpoint. A longer
            // one keeps a pad at each end and skips the middle. Example: pad 8000, o = 10000, u =
            // 50000 releases up to 18000 and resumes at 42000.
            if (u - o < 2 * pad_) {
                const size_t mid = (u + o) / 2;
                ok = release(released_, mid);
                released_ = std::max(released_, mid);
            } else {
                ok = release(released_, o + pad_);
                released_ = std::max(released_, u - pad_);
            }
            pending_.clear();
            if (!ok) {
                // The loud window is not tested again after a sink failure.
                scan_ += hop_;
                return false;
            }
        }
        scan_ += hop_;
    }
    // While a silence is pending, its audio is held, since it may still be cut.
    if (!pending_.empty()) return true;
    bool ok = release(released_, scan_);
    released_ = std::max(released_, scan_);
    return ok;
}

bool StreamSilenceGate::flush() {
    const size_t len = history_.size();
    // A silence pending at the end keeps only one pad after its start.
    size_t end = pending_.empty() ? len : std::min(len, pending_.front() + pad_);
    pending_.clear();
    bool ok = true;
    if (end > released_) {
        const size_t span = end - released_;
        size_t t = 0;
        for (; t < span; t += lead_hop_) {
            size_t e = std::min(t + lead_hop_, span);
            // Hop windows are scanned backward from end to find the last loud one.
            if (rmsOf(end - e, end - t) >= threshold_) break;
        }
        const size_t trail = static_cast<size_t>(trail_ms_) * static_cast<size_t>(std::max(sample_rate_, 0)) / 1000;
        const size_t hit = std::min(t, span);
        // trail samples are kept after the last loud hop window; anything later is dropped.
        const size_t cut = hit > trail ? hit - trail : 0;
        if (cut < span) ok = release(released_, end - cut);
        released_ = end;
    }
    return ok;
}

}  // namespace ot
