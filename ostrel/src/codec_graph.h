// Running the loaded codec.
#pragma once

#include <cstdint>
#include <vector>

#include "codec.h"

namespace ot {

// K x T codes (codebook-major) to 960*T samples; empty on failure.
std::vector<float> codec_decode(Codec* c, const int32_t* codes, int K, int T);
// Audio at the codec's rate to 8 x T codes (T semantic frames); empty on failure.
std::vector<int32_t> codec_encode(Codec* c, const float* audio, int n, const char* dump_dir);
// The acoustic encoder alone: 256 x T_a features, channel by channel.
std::vector<float> codec_encode_acoustic(Codec* c, const float* audio, int n);

// n samples at `rate` resampled to 16 kHz; empty when out of memory.
std::vector<float> codec_resample_to_16k(const float* in, size_t n, int rate);
// Frames of the acoustic encoder for n samples.
int codec_predict_acoustic_frames(int n);

}  // namespace ot
