#pragma once
// Recognisable cell audio for the audio tests.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/audio_formats.h"

namespace pell::testing {

// A WAV file of `samples` speech samples that all hold `value`: each cell's
// audio recognisable in a merge.
inline std::string speechWav(int16_t value, size_t samples) {
  std::string pcm;
  for (size_t i = 0; i < samples; ++i)
    pcm += std::string{static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
  return audio::wavHeader(static_cast<uint32_t>(pcm.size())) + pcm;
}

}  // namespace pell::testing
