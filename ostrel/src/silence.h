// Shortening of long silences: in a complete buffer, and in a stream that
// arrives in pieces. A stretch is silent when the RMS of its samples, as
// 16-bit integers, is at most -50 dBFS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace ot {

// 32768 * 10^(-50/20)
inline constexpr double kSilenceThreshold = 103.62151436839746;

// trunc(clamp(x * 32768, -32768, 32767)) in double precision.
int16_t silence_quantize(float x);

// Long silences become 2 windows, the leading one keeps 100 ms and the
// trailing one trail_ms; the result is quantised to 16 bits. An empty buffer
// is left as it is; so is any buffer when sr < 100 (no 10 ms hop exists).
void silence_remove(std::vector<float>& samples, int sr, int window_ms, int trail_ms);

// Streaming form with a 500 ms window and 100 ms margins. Released samples
// (scaled by the gain) go to `next`; its false result is passed back.
class StreamSilenceGate {
public:
    using Sink = std::function<bool(const float* samples, size_t count)>;

    StreamSilenceGate(int sample_rate, Sink next, float gain = 1.0f);

    bool feed(const float* x, size_t count);
    bool flush();

    void set_gain(float gain) { gain_ = gain; }
    size_t released() const { return released_; }
    bool started() const { return started_; }

private:
    double rmsOf(size_t begin, size_t end) const;  // over quantised history
    double slidingRms(size_t begin, size_t end);   // same, for forward-moving windows
    bool release(size_t begin, size_t end);

    int sample_rate_;
    int lead_ms_ = 100;
    int trail_ms_ = 100;
    double threshold_ = kSilenceThreshold;
    size_t hop_;
    size_t window_;
    size_t pad_;
    size_t lead_hop_;
    std::vector<float> history_;
    std::vector<int16_t> qhistory_;
    std::vector<int64_t> energy_;  // prefix sums of q^2, energy_[i] = sum over [0, i)
    size_t released_ = 0;
    bool started_ = false;
    size_t scan_ = 0;
    size_t lead_search_ = 0;  // start of the first leading-search window not yet known silent
    std::vector<size_t> pending_;
    int64_t slide_sum_ = 0;  // sum of q^2 over [slide_begin_, slide_end_)
    size_t slide_begin_ = 0, slide_end_ = 0;
    float gain_ = 1.0f;
    Sink next_;
    std::vector<float> scratch_;
};

}  // namespace ot
