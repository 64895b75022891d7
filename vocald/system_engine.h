#pragma once
// The operating system's voices: espeak-ng in synchronous mode, resampled to
// the stream rate. espeak-ng keeps global state, so every call into it is
// serialised here.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vocald {

inline constexpr int kStreamRate = 24000;

struct NativeVoice {
  std::string key;  // system:<lang_REGION>:<Name>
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

  // The voice that will speak `text` for a request naming `asked`: `asked` itself when it reads every
  // script of the text, else the first voice of the same language that does (espeak-ng ships variants
  // that spell Han characters out as English-read pinyin, or say "Chinese letter" for each one).
  // Returns nullptr with a reason naming the script when no installed voice of that language reads it.
  const NativeVoice* voiceForText(const NativeVoice& asked, const std::string& text, std::string& err);

  // Samples arrive at kStreamRate; a sink answering false cancels.
  using ChunkFn = std::function<bool(const float* samples, size_t n)>;
  using ProgressFn = std::function<bool(int pct)>;
  bool synthesize(const NativeVoice& voice, const std::string& text, const SynthParams& p, const ChunkFn& onChunk,
                  const ProgressFn& onProgress, std::string& err);

 private:
  std::mutex mu_;
  bool ready_ = false;
  int sourceRate_ = 22050;
  std::vector<NativeVoice> voices_;
  std::map<std::pair<std::string, int>, bool> reads_;  // (voice identifier, script) -> probed answer

  bool readsScript(const NativeVoice& v, int script);  // caller holds mu_
};

SystemEngine& systemEngine();

// "en-gb-x-rp" -> {"en_GB_x_rp", "en-GB-x-rp"}
std::string espeakLangToTag(const std::string& lang, char sep);

}  // namespace vocald
