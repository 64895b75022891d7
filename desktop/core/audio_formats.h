#pragma once
// Audio container helpers for cell files and merges: RIFF/WAVE walking,
// MP3 tag stripping, WAV headers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pell::audio {

inline constexpr int kSampleRate = 24000;

struct WavInfo {
  uint16_t formatTag = 0;  // 1 = PCM
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint16_t bitsPerSample = 0;
  size_t dataOffset = 0;      // start of the PCM bytes
  size_t dataSize = 0;        // clipped to the bytes actually present
  bool isSpeechPCM() const {  // 24 kHz mono 16-bit PCM, what merges join directly
    return formatTag == 1 && channels == 1 && sampleRate == kSampleRate && bitsPerSample == 16;
  }
};

// Walks the RIFF chunks to "fmt " and "data"; nullopt when the bytes are not a WAVE file.
std::optional<WavInfo> parseWav(std::string_view bytes);

// The 44-byte header of a mono 16-bit PCM file with `dataLength` bytes at
// `sampleRate` (24 kHz unless given). This and the other helpers never fail.
std::string wavHeader(uint32_t dataLength, uint32_t sampleRate = kSampleRate);

// MP3 bytes without leading ID3v2 tags, a trailing ID3v1 tag, and the Xing/Info
// header frame that encoders put first (it describes one file, not a join).
std::string_view stripMp3Tags(std::string_view bytes);

// Playing time of MP3 bytes: the samples of their audio frames (tags and the
// Xing/Info frame left out) over the frames' rate, up to the first byte that
// is not a whole frame. nullopt when no frame is found.
std::optional<double> mp3Seconds(std::string_view bytes);

// What an MP3 stream's frames carry: their bit rate in kb/s, sample rate and
// channels (1 or 2).
struct Mp3Format {
  int kbps = 0;
  int sampleRate = 0;
  int channels = 0;
  bool operator==(const Mp3Format&) const = default;
};
// The format of the first audio frame (tags and the Xing/Info frame left out).
std::optional<Mp3Format> mp3FirstFrameFormat(std::string_view bytes);
// The format every whole audio frame shares; nullopt when none is found or
// they differ (a variable bit rate, or frames of different streams joined).
std::optional<Mp3Format> mp3UniformFormat(std::string_view bytes);

// True when the bytes start (after any ID3v2 tag) with an MPEG audio frame.
bool looksLikeMp3(std::string_view bytes);

}  // namespace pell::audio
