// Shortening of long silences, buffered and streamed.
#include "silence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

constexpr int kSr = 24000;

std::vector<float> tone(size_t n, double amp = 0.5, double phase = 0.3) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = float(amp * std::sin(2.0 * M_PI * 440.0 * double(i) / kSr + phase));
    return v;
}

std::vector<float> zeros(size_t n) { return std::vector<float>(n, 0.0f); }

std::vector<float> cat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<float> quantised(std::vector<float> v) {
    for (float& x : v) x = float(ot::silence_quantize(x)) / 32768.0f;
    return v;
}

std::vector<float> slice(const std::vector<float>& v, size_t b, size_t e) {
    return std::vector<float>(v.begin() + b, v.begin() + e);
}

TEST(SilenceQuantize, ClampsAndTruncates) {
    EXPECT_EQ(ot::silence_quantize(1.0f), 32767);
    EXPECT_EQ(ot::silence_quantize(1.5f), 32767);
    EXPECT_EQ(ot::silence_quantize(-1.0f), -32768);
    EXPECT_EQ(ot::silence_quantize(-2.0f), -32768);
    EXPECT_EQ(ot::silence_quantize(0.5f), 16384);
    EXPECT_EQ(ot::silence_quantize(-0.00002f), 0);  // toward zero
    EXPECT_EQ(ot::silence_quantize(-3.5f / 32768.0f), -3);
    EXPECT_EQ(ot::silence_quantize(NAN), 0);
    EXPECT_DOUBLE_EQ(ot::kSilenceThreshold, 32768.0 * std::pow(10.0, -50.0 / 20.0));
}

TEST(RemoveSilence, EmptyAndDegenerateInputsStay) {
    std::vector<float> empty;
    ot::silence_remove(empty, kSr, 500, 100);
    EXPECT_TRUE(empty.empty());
    std::vector<float> lowRate = {0.1234567f, 0.0f};
    ot::silence_remove(lowRate, 99, 500, 100);
    EXPECT_EQ(lowRate, (std::vector<float>{0.1234567f, 0.0f}));
}

TEST(RemoveSilence, AllSilenceVanishes) {
    auto v = zeros(3 * kSr);
    ot::silence_remove(v, kSr, 500, 100);
    EXPECT_TRUE(v.empty());
}

TEST(RemoveSilence, LongInnerSilenceBecomesTwoWindows) {
    auto a = tone(kSr), b = tone(kSr, 0.4, 1.1);
    auto v = cat({a, zeros(2 * kSr), b});
    ot::silence_remove(v, kSr, 500, 100);
    EXPECT_EQ(v, cat({quantised(a), zeros(kSr), quantised(b)}));
}

TEST(RemoveSilence, ShortInnerSilenceStaysWhole) {
    auto in = cat({tone(kSr), zeros(kSr * 8 / 10), tone(kSr, 0.4, 1.1)});
    auto v = in;
    ot::silence_remove(v, kSr, 500, 100);
    EXPECT_EQ(v, quantised(in));
}

TEST(RemoveSilence, EdgesKeepTheirMargins) {
    auto speech = tone(kSr);
    for (int trail : {100, 200}) {
        auto v = cat({zeros(kSr), speech, zeros(kSr)});
        ot::silence_remove(v, kSr, 500, trail);
        EXPECT_EQ(v, cat({zeros(2400), quantised(speech), zeros(size_t(trail) * 24)})) << trail;
    }
    // Speech that starts inside a 10 ms window: the margin counts from that window.
    auto v = cat({zeros(kSr + 100), speech});
    ot::silence_remove(v, kSr, 500, 100);
    EXPECT_EQ(v, cat({zeros(2400 + 100), quantised(speech)}));
}

TEST(RemoveSilence, ShorterThanAWindowOnlyTrims) {
    // Quiet (RMS about 29) distinct values show which samples remain.
    std::vector<float> v(5000);
    for (size_t i = 0; i < v.size(); ++i) v[i] = float(int(i % 50)) / 32768.0f;
    auto q = quantised(v);
    ot::silence_remove(v, kSr, 500, 50);
    // Leading: the last 100 ms stay; trailing (50 ms < 100 ms): their first 50 ms.
    EXPECT_EQ(v, slice(q, 2600, 3800));
}

// At 312500 Hz a 10 ms hop is 3125 samples; two samples of 4096 per hop give
// a mean square of 2^25 / 3125, whose root is the threshold exactly.
std::vector<float> thresholdPattern(size_t hops, float spike) {
    std::vector<float> v(hops * 3125, 0.0f);
    for (size_t h = 0; h < hops; ++h) v[h * 3125 + 7] = v[h * 3125 + 1500] = spike;
    return v;
}

TEST(RemoveSilence, ThresholdIsSilentForRegionsAndLoudForTrims) {
    constexpr int sr = 312500;
    ASSERT_EQ(std::sqrt(double(2 * 4096 * 4096) / 3125.0), ot::kSilenceThreshold);
    // 2 s: every 500 ms window sits exactly at the threshold, so all of it is one silent region.
    auto v = thresholdPattern(200, 0.125f);
    ot::silence_remove(v, sr, 500, 100);
    EXPECT_TRUE(v.empty());
    // Just above: nothing is silent.
    auto up = thresholdPattern(200, 4097.0f / 32768.0f);
    auto in = up;
    ot::silence_remove(up, sr, 500, 100);
    EXPECT_EQ(up, in);
    // Shorter than a window: the trims see every hop as speech and cut nothing.
    auto shortBuf = thresholdPattern(40, 0.125f);
    auto shortIn = shortBuf;
    ot::silence_remove(shortBuf, sr, 500, 100);
    EXPECT_EQ(shortBuf, shortIn);
    // Just below: silence for the trims too; the last 100 ms stay.
    auto below = thresholdPattern(40, 4095.0f / 32768.0f);
    auto belowIn = below;
    ot::silence_remove(below, sr, 500, 100);
    EXPECT_EQ(below, slice(belowIn, belowIn.size() - 31250, belowIn.size()));
}

// ---------------------------------------------------------------------------

struct Collector {
    std::vector<float> out;
    int calls = 0;
    bool answer = true;
    ot::StreamSilenceGate::Sink sink() {
        return [this](const float* p, size_t n) {
            ++calls;
            out.insert(out.end(), p, p + n);
            return answer;
        };
    }
};

std::vector<float> runGate(const std::vector<float>& in, size_t chunk, float gain = 1.0f, int sr = kSr) {
    Collector c;
    ot::StreamSilenceGate gate(sr, c.sink(), gain);
    for (size_t i = 0; i < in.size(); i += chunk) EXPECT_TRUE(gate.feed(in.data() + i, std::min(chunk, in.size() - i)));
    EXPECT_TRUE(gate.flush());
    return c.out;
}

TEST(SilenceGate, ShortensLikeTheBufferedForm) {
    auto a = tone(kSr), b = tone(kSr, 0.4, 1.1);
    auto in = cat({a, zeros(2 * kSr), b});
    for (size_t chunk : {size_t(960), size_t(7), size_t(in.size())})
        EXPECT_EQ(runGate(in, chunk), cat({a, zeros(kSr), b})) << chunk;
}

TEST(SilenceGate, KeepsShortSilenceAndMargins) {
    auto a = tone(kSr), b = tone(kSr, 0.4, 1.1);
    auto inner = cat({a, zeros(kSr * 8 / 10), b});
    EXPECT_EQ(runGate(inner, 1000), inner);
    // 1 s before and after: 100 ms each remain.
    EXPECT_EQ(runGate(cat({zeros(kSr), a, zeros(kSr)}), 480), cat({zeros(2400), a, zeros(2400)}));
    // Speech starting inside a 10 ms window.
    EXPECT_EQ(runGate(cat({zeros(kSr + 100), a}), 333), cat({zeros(2400 + 100), a}));
}

TEST(SilenceGate, ReleasesRawSamplesScaledByGain) {
    auto a = tone(kSr / 2, 0.5, 0.7);
    auto want = a;
    for (float& x : want) x *= 0.5f;
    EXPECT_EQ(runGate(a, 1234, 0.5f), want);
}

TEST(SilenceGate, ChunkingDoesNotChangeTheResult) {
    std::mt19937 rng(3);
    auto in = cat({zeros(5000), tone(7000), zeros(30000), tone(9000, 0.01), zeros(13000), tone(3000), zeros(15000)});
    auto whole = runGate(in, in.size());
    for (int iter = 0; iter < 5; ++iter) {
        Collector c;
        ot::StreamSilenceGate gate(kSr, c.sink());
        for (size_t i = 0; i < in.size();) {
            size_t n = std::min<size_t>(1 + rng() % 3000, in.size() - i);
            ASSERT_TRUE(gate.feed(in.data() + i, n));
            i += n;
        }
        ASSERT_TRUE(gate.flush());
        EXPECT_EQ(c.out, whole);
    }
}

TEST(SilenceGate, WithoutSpeechTheFlushReleasesFirst100ms) {
    std::vector<float> quiet(kSr / 2);
    for (size_t i = 0; i < quiet.size(); ++i) quiet[i] = float(int(i % 40)) / 32768.0f;
    Collector c;
    ot::StreamSilenceGate gate(kSr, c.sink());
    EXPECT_TRUE(gate.feed(quiet.data(), quiet.size()));
    EXPECT_EQ(c.calls, 0);
    EXPECT_FALSE(gate.started());
    EXPECT_TRUE(gate.flush());
    EXPECT_EQ(c.out, slice(quiet, 0, 2400));
    // Nothing at all: nothing released, and flush still succeeds.
    Collector none;
    ot::StreamSilenceGate empty(kSr, none.sink());
    EXPECT_TRUE(empty.feed(nullptr, 0));
    EXPECT_TRUE(empty.flush());
    EXPECT_EQ(none.calls, 0);
}

TEST(SilenceGate, ThresholdCountsAsSilentInWindowsAndLoudAtTheEdges) {
    constexpr int sr = 312500;
    // 100 ms loud tone, then 2 s exactly at the threshold, then loud again.
    std::vector<float> loud(31250, 0.5f);
    auto mid = thresholdPattern(200, 0.125f);
    auto in = cat({loud, mid, loud});
    auto out = runGate(in, 50000, 1.0f, sr);
    // The threshold stretch is a silent run shortened to a window on each side.
    EXPECT_EQ(out, cat({loud, slice(mid, 0, 156250), slice(mid, mid.size() - 156250, mid.size()), loud}));
    // Alone, the threshold stretch is speech for the leading search: nothing is held back.
    auto alone = thresholdPattern(10, 0.125f);
    EXPECT_EQ(runGate(alone, 4000, 1.0f, sr), alone);
}

TEST(SilenceGate, SinkRefusalStopsTheFeed) {
    Collector c;
    c.answer = false;
    ot::StreamSilenceGate gate(kSr, c.sink());
    auto a = tone(kSr);
    EXPECT_FALSE(gate.feed(a.data(), a.size()));
    EXPECT_FALSE(gate.flush());
}

}  // namespace
