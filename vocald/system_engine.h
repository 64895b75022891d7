#pragma once
// The operating system's voices: espeak-ng in synchronous mode, resampled to
// the stream rate. espeak-ng keeps global state, so every call into it is
// serialised here.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vocald {

inline constexpr int kStreamRate = 24000;

struct NativeVoice {
  std::string key;         // system:<lang_REGION>:<Name>
  std::string name;
  std::string language;    // BCP-47 style, e.g. en-US
  std::string gender;      // male, female or empty
  std::string identifier;  // espeak-ng voice file
};

struct SynthParams {
  double speed = 1.0;  // 1.0 = the voice's normal rate
  double pitch = 1.0;  // 1.0 = the voice's normal pitch
};

class SystemEngine {
 public:
  // Returns false with a reason when espeak-ng cannot start.
  bool init(std::string& err);
  bool ready() const { return ready_; }
  int sourceRate() const { return sourceRate_; }
  const std::vector<NativeVoice>& voices() const { return voices_; }
  const NativeVoice* findVoice(const std::string& key) const;

  // Samples arrive at kStreamRate; a sink answering false cancels.
  using ChunkFn = std::function<bool(const float* samples, size_t n)>;
  using ProgressFn = std::function<bool(int pct)>;
  bool synthesize(const NativeVoice& voice, const std::string& text, const SynthParams& p,
                  const ChunkFn& onChunk, const ProgressFn& onProgress, std::string& err);

 private:
  std::mutex mu_;
  bool ready_ = false;
  int sourceRate_ = 22050;
  std::vector<NativeVoice> voices_;
};

SystemEngine& systemEngine();

// "en-gb-x-rp" -> {"en_GB_x_rp", "en-GB-x-rp"}
std::string espeakLangToTag(const std::string& lang, char sep);

}  // namespace vocald
