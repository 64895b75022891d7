#pragma once
// The Ostrel engine: libostrel, loaded at run time from the library path of
// the engine configuration. One engine handle serves one synthesis at a time;
// callers queue on its lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "ostrel_loader.h"

namespace vocald {

// The voice a synthesis speaks with: reference codes (K rows of T frames) or a
// 24 kHz mono reference recording, or neither (the engine's own voice).
struct OstrelVoice {
  std::vector<int32_t> codes;
  int K = 0;
  int T = 0;
  std::vector<float> audio;
  std::string refText;
};

// Reads a voice file: the JSON voice record {"ref_text","K","T","codes"} with
// the codes as Base64 of little-endian int32 (stage-major), or a WAV
// recording (16-bit PCM or 32-bit float, 24 kHz; channels are mixed down).
bool parseOstrelVoice(const std::string& bytes, OstrelVoice& out, std::string& err);

// The voice record parseOstrelVoice reads back, for a voice holding codes.
std::string ostrelVoiceRecord(const OstrelVoice& voice);

class OstrelEngine {
 public:
  // Loads the library and both model files; false with a reason.
  bool init(const EngineEntry& entry, std::string& err);
  bool ready() const { return ready_; }

  using ChunkFn = std::function<bool(const float* samples, size_t n)>;
  using ProgressFn = std::function<bool(int pct)>;
  using CancelFn = std::function<bool()>;
  // Streams 24 kHz mono samples to onChunk. A false from onChunk or onProgress,
  // or a true from cancelled, stops the synthesis; err is then "cancelled".
  bool synthesize(const std::string& text, const std::string& language, const OstrelVoice& voice,
                  const ChunkFn& onChunk, const ProgressFn& onProgress, const CancelFn& cancelled, std::string& err);

  // Speaks text in a voice the engine makes up from the attributes of
  // `instruct` (empty: the engine's choice), reproducibly for one seed.
  // Streams like synthesize; an instruction the engine refuses fails with its
  // reason.
  bool design(const std::string& text, const std::string& language, const std::string& instruct, int64_t seed,
              const ChunkFn& onChunk, const ProgressFn& onProgress, const CancelFn& cancelled, std::string& err);

  // Encodes 24 kHz mono speech into a voice record (codes, with refText kept
  // as the transcript); false with a reason.
  bool extractVoice(const std::vector<float>& audio, const std::string& refText, OstrelVoice& out, std::string& err);

 private:
  // One engine call with the handle held; fills p's callbacks.
  bool run(ot_tts_params& p, const ChunkFn& onChunk, const ProgressFn& onProgress, const CancelFn& cancelled,
           std::string& err);

  std::mutex mu_;
  ot::OstrelLibrary lib_;
  ot_context* ctx_ = nullptr;
  int codebooks_ = 0;
  std::atomic<bool> ready_{false};
};

OstrelEngine& ostrelEngine();

}  // namespace vocald
