// Audio container helpers for cell files and merges.
#include "core/audio_formats.h"

#include <cstring>

namespace pell::audio {

namespace {
// The top byte is widened to uint32_t before its shift, because shifting the int-promoted byte
// into bit 31 would overflow.
uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
}  // namespace

std::optional<WavInfo> parseWav(std::string_view bytes) {
  auto u = reinterpret_cast<const unsigned char*>(bytes.data());
  // Chunks start right after this 12-byte RIFF/WAVE header.
  if (bytes.size() < 12 || std::memcmp(u, "RIFF", 4) != 0 || std::memcmp(u + 8, "WAVE", 4) != 0) return std::nullopt;
  WavInfo info;
  bool haveFmt = false;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    // Each chunk is an 8-byte header (4-byte id, little-endian size) followed by its body; avail
    // counts the body bytes really present, which may be fewer than size.
    uint32_t size = le32(u + pos + 4);
    const unsigned char* body = u + pos + 8;
    size_t avail = bytes.size() - (pos + 8);
    if (std::memcmp(u + pos, "fmt ", 4) == 0) {
      // The fields need the 16-byte basic fmt body; the extensible form's real format tag is read
      // at body offset 24 only when both the chunk size and the bytes reach 26.
      if (size < 16 || avail < 16) return std::nullopt;
      info.formatTag = le16(body);
      info.channels = le16(body + 2);
      info.sampleRate = le32(body + 4);
      info.bitsPerSample = le16(body + 14);
      if (info.formatTag == 0xFFFE && size >= 26 && avail >= 26) info.formatTag = le16(body + 24);  // extensible
      haveFmt = true;
    } else if (std::memcmp(u + pos, "data", 4) == 0) {
      // A data chunk met before any fmt chunk makes the bytes unusable.
      if (!haveFmt) return std::nullopt;
      info.dataOffset = pos + 8;
      // Streaming writers leave 0 or 0xFFFFFFFF here: take what is present.
      info.dataSize = (size == 0 || size > avail) ? avail : size;
      return info;
    }
    // A body of odd size is followed by one pad byte: a 17-byte chunk at pos 12 moves pos to 12 +
    // 8 + 18 = 38.
    pos += 8 + static_cast<size_t>(size) + (size & 1);
  }
  return std::nullopt;
}

// The RIFF size counts everything after its own 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8
// for the data header, so 36 plus the data. Each frame is one 16-bit sample, hence block align 2
// and a byte rate of sampleRate * 2: 24000 Hz gives 48000.
std::string wavHeader(uint32_t dataLength, uint32_t sampleRate) {
  std::string h = "RIFF";
  put32(h, 36 + dataLength);
  h += "WAVEfmt ";
  put32(h, 16);
  put16(h, 1);
  put16(h, 1);
  put32(h, sampleRate);
  put32(h, sampleRate * 2);
  put16(h, 2);
  put16(h, 16);
  h += "data";
  put32(h, dataLength);
  return h;
}

namespace {
// The tag size is four bytes of 7 bits each; any high bit set means these are not tag bytes. Size
// bytes 00 00 02 01 give (2 << 7) | 1 = 257, plus the 10-byte header, 267; the footer flag adds
// 10. A length past the end gives 0.
size_t id3v2Length(std::string_view b) {
  auto u = reinterpret_cast<const unsigned char*>(b.data());
  if (b.size() < 10 || std::memcmp(u, "ID3", 3) != 0) return 0;
  if ((u[6] | u[7] | u[8] | u[9]) & 0x80) return 0;
  size_t len = 10 + ((size_t(u[6]) << 21) | (size_t(u[7]) << 14) | (size_t(u[8]) << 7) | u[9]);
  if (u[5] & 0x10) len += 10;  // footer
  return len <= b.size() ? len : 0;
}

struct FrameHeader {
  size_t length = 0;  // 0: not a frame header
  int sampleRate = 0;
  int samples = 0;  // per frame
  int bitrate = 0;  // bits per second
  int channels = 0;
};

// The MPEG audio layer III frame header at p.
FrameHeader frameHeader(const unsigned char* p, size_t avail) {
  // Needs the 11 sync bits; version 1, a layer other than III, bit rate index 0 or 15 and rate
  // index 3 all give the empty header, length 0.
  if (avail < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return {};
  int version = (p[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
  int layer = (p[1] >> 1) & 3;    // 1: III
  int bitrateIdx = p[2] >> 4, rateIdx = (p[2] >> 2) & 3, padding = (p[2] >> 1) & 1;
  if (version == 1 || layer != 1 || bitrateIdx == 0 || bitrateIdx == 15 || rateIdx == 3) return {};
  static const int kV1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const int kV2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static const int kRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  int bitrate = (version == 3 ? kV1 : kV2)[bitrateIdx] * 1000;
  int rate = kRates[version][rateIdx];
  // MPEG-1 at 128 kb/s and 44100 Hz gives 144 * 128000 / 44100 = 417 bytes by integer division,
  // 418 with padding. Channel mode 3 gives one channel, every other mode two.
  size_t len = version == 3 ? 144 * bitrate / rate + padding : 72 * bitrate / rate + padding;
  return {len, rate, version == 3 ? 1152 : 576, bitrate, (p[3] >> 6) == 3 ? 1 : 2};
}

// Length of the MPEG audio frame at p, or 0 when it is not a frame header.
size_t frameLength(const unsigned char* p, size_t avail) { return frameHeader(p, avail).length; }
}  // namespace

std::optional<Mp3Format> mp3FirstFrameFormat(std::string_view bytes) {
  std::string_view b = stripMp3Tags(bytes);
  FrameHeader h = frameHeader(reinterpret_cast<const unsigned char*>(b.data()), b.size());
  if (h.length == 0) return std::nullopt;
  return Mp3Format{h.bitrate / 1000, h.sampleRate, h.channels};
}

// Frames are walked one length at a time; a frame whose bit rate, sample rate or channel count
// differs from the first gives nullopt, while the first bytes that are not a whole frame just end
// the walk.
std::optional<Mp3Format> mp3UniformFormat(std::string_view bytes) {
  std::string_view b = stripMp3Tags(bytes);
  auto u = reinterpret_cast<const unsigned char*>(b.data());
  std::optional<Mp3Format> format;
  size_t pos = 0;
  while (pos < b.size()) {
    FrameHeader h = frameHeader(u + pos, b.size() - pos);
    if (h.length == 0 || pos + h.length > b.size()) break;
    const Mp3Format f{h.bitrate / 1000, h.sampleRate, h.channels};
    if (format && !(*format == f)) return std::nullopt;
    format = f;
    pos += h.length;
  }
  return format;
}

bool looksLikeMp3(std::string_view bytes) {
  // Only one leading ID3v2 tag is skipped here, and only the frame header is checked, not that the
  // whole frame is present.
  std::string_view b = bytes.substr(id3v2Length(bytes));
  return frameLength(reinterpret_cast<const unsigned char*>(b.data()), b.size()) > 0;
}

std::string_view stripMp3Tags(std::string_view bytes) {
  std::string_view b = bytes;
  // ID3v2 tags may follow one another, so they are removed until none is found; an ID3v1 tag is
  // the last 128 bytes when they begin with TAG.
  for (size_t n; (n = id3v2Length(b)) > 0;) b.remove_prefix(n);
  if (b.size() >= 128 && b.substr(b.size() - 128, 3) == "TAG") b.remove_suffix(128);
  auto u = reinterpret_cast<const unsigned char*>(b.data());
  size_t len = frameLength(u, b.size());
  if (len > 0 && len <= b.size()) {
    // The first frame is dropped when any of the three marks appears anywhere within its bytes.
    std::string_view frame = b.substr(0, len);
    if (frame.find("Xing") != std::string_view::npos || frame.find("Info") != std::string_view::npos ||
        frame.find("VBRI") != std::string_view::npos)
      b.remove_prefix(len);
  }
  return b;
}

std::optional<double> mp3Seconds(std::string_view bytes) {
  std::string_view b = stripMp3Tags(bytes);
  auto u = reinterpret_cast<const unsigned char*>(b.data());
  double seconds = 0;
  size_t pos = 0, frames = 0;
  while (pos < b.size()) {
    FrameHeader h = frameHeader(u + pos, b.size() - pos);
    if (h.length == 0 || pos + h.length > b.size()) break;  // a cut last frame is not played
    // Time is summed frame by frame, so frames of different sample rates still add up: an MPEG-1
    // frame at 44100 Hz adds 1152 / 44100, about 0.026 s.
    seconds += static_cast<double>(h.samples) / h.sampleRate;
    pos += h.length;
    ++frames;
  }
  if (frames == 0) return std::nullopt;
  return seconds;
}

}  // namespace pell::audio
