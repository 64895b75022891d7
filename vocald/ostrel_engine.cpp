// The Ostrel engine.
#include "ostrel_engine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace vocald {
namespace {

// 25 code frames a second × 600 s = 15000 frames, the upper bound for T in a voice record.
constexpr int kMaxVoiceFrames = 25 * 600;         // ten minutes of reference codes
// 24000 Hz × 600 s = 14,400,000 samples, the bound for both WAV voices and extractVoice.
constexpr size_t kMaxVoiceSamples = 24000 * 600;  // ten minutes of reference audio

// Engine log lines: errors always, progress lines when the server is verbose
// or the engine's own log switch is on.
void engineLog(int level, const char* text, void*) {
  if (!text) return;
  // Read once, on the first log call; later changes to the environment have no effect.
  static const bool engineLogOn = [] {
    const char* v = std::getenv("OSTREL_C_LOG");
    return v && std::strcmp(v, "1") == 0;
  }();
  std::string line = std::string("[ostrel] ") + text;
  if (level >= OT_LOG_ERROR) logWarn(line);
  else if (engineLogOn) std::fprintf(stderr, "%s\n", line.c_str());
  else logInfo(line);
}

// Four bytes at `at`, least significant first; callers must have checked that at + 4 fits in b.
uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

bool parseWav(const std::string& b, OstrelVoice& out, std::string& err) {
  // Only "WAVE" at offset 8 is checked; the RIFF size field is ignored, and chunks are walked from
  // offset 12.
  if (b.size() < 12 || b.compare(8, 4, "WAVE") != 0) {
    err = "voice audio is not a WAV file";
    return false;
  }
  int format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  bool haveFmt = false;
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const uint32_t len = le32(b, pos + 4);
    const size_t body = pos + 8;
    // Compared as a subtraction so that a huge len cannot overflow body + len.
    if (len > b.size() - body) {
      err = "voice audio WAV is truncated";
      return false;
    }
    // A "fmt " chunk shorter than 16 bytes is skipped as if absent. Format 0xFFFE is the
    // extensible form, whose real tag sits at offset 24.
    if (b.compare(pos, 4, "fmt ") == 0 && len >= 16) {
      format = le16(b, body);
      channels = le16(b, body + 2);
      rate = le32(b, body + 4);
      bits = le16(b, body + 14);
      if (format == 0xFFFE && len >= 26) format = le16(b, body + 24);  // extensible: the sub-format's tag
      haveFmt = true;
    } else if (b.compare(pos, 4, "data") == 0) {
      // A data chunk met before any fmt chunk ends the walk with the "no audio data" error.
      if (!haveFmt) break;
      const bool pcm16 = format == 1 && bits == 16, float32 = format == 3 && bits == 32;
      if (!(pcm16 || float32) || channels < 1 || channels > 8) {
        err = "voice audio must be 16-bit PCM or 32-bit float WAV";
        return false;
      }
      if (rate != 24000) {
        err = "voice audio must be sampled at 24000 Hz, not " + std::to_string(rate);
        return false;
      }
      // For stereo 16-bit, frameBytes is 4, so a data length of 96000 gives 24000 frames (one
      // second); a trailing partial frame is dropped by the division.
      const size_t frameBytes = static_cast<size_t>(channels) * (bits / 8);
      const size_t frames = len / frameBytes;
      if (frames < 1 || frames > kMaxVoiceSamples) {
        err = "voice audio length is out of range";
        return false;
      }
      out.audio.assign(frames, 0.0f);
      for (size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c) {
          const size_t at = body + i * frameBytes + static_cast<size_t>(c) * (bits / 8);
          if (pcm16) {
            // Dividing int16 by 32768 maps samples into [-1, 1).
            sum += static_cast<float>(static_cast<int16_t>(le16(b, at))) / 32768.0f;
          } else {
            const uint32_t u = le32(b, at);
            float f;
            std::memcpy(&f, &u, sizeof f);
            // NaN or infinite float samples count as silence.
            sum += std::isfinite(f) ? f : 0.0f;
          }
        }
        // Channels are averaged to mono: a stereo frame of 0.5 and -0.1 becomes 0.2.
        out.audio[i] = sum / static_cast<float>(channels);
      }
      return true;
    }
    // RIFF chunks are padded to even length: a chunk with len 3 is followed by the next header at
    // body + 4.
    pos = body + len + (len & 1);
  }
  err = "voice audio WAV has no audio data";
  return false;
}

bool parseVoiceRecord(const std::string& b, OstrelVoice& out, std::string& err) {
  // Parsing without exceptions: malformed JSON comes back as a discarded value, which is refused
  // here.
  auto j = nlohmann::json::parse(b, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    err = "voice file is neither a voice record nor a WAV recording";
    return false;
  }
  // The field must be a JSON integer (3.0 is refused); it is range-checked as long long before the
  // cast to int, so large values cannot wrap.
  auto intField = [&](const char* k, int lo, int hi, int& v) {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number_integer() || it->get<long long>() < lo || it->get<long long>() > hi)
      return false;
    v = static_cast<int>(it->get<long long>());
    return true;
  };
  if (!intField("K", 1, 64, out.K) || !intField("T", 1, kMaxVoiceFrames, out.T)) {
    err = "voice record needs K and T within range";
    return false;
  }
  auto codes = j.find("codes");
  if (codes == j.end() || !codes->is_string()) {
    err = "voice record has no codes";
    return false;
  }
  auto raw = pell::base64::decodeUnpadded(codes->get<std::string>());
  // Each code is a little-endian 32-bit value: K = 16, T = 100 needs exactly 6400 decoded bytes.
  const size_t want = static_cast<size_t>(out.K) * static_cast<size_t>(out.T) * 4;
  if (!raw || raw->size() != want) {
    err = "voice record codes do not hold K x T values";
    return false;
  }
  out.codes.resize(static_cast<size_t>(out.K) * out.T);
  for (size_t i = 0; i < out.codes.size(); ++i) out.codes[i] = static_cast<int32_t>(le32(*raw, i * 4));
  auto text = j.find("ref_text");
  // ref_text is optional; null is treated as absent, and any other non-string type is refused.
  if (text != j.end() && !text->is_null()) {
    if (!text->is_string()) {
      err = "voice record ref_text must be a string";
      return false;
    }
    out.refText = text->get<std::string>();
  }
  return true;
}

// One per run, shared by all three callbacks. stopped latches: once any callback asks to stop,
// every later callback also reports stop. lastPct starts at -1 so a first report of 0% gets
// through.
struct CallState {
  const OstrelEngine::ChunkFn* onChunk;
  const OstrelEngine::ProgressFn* onProgress;
  const OstrelEngine::CancelFn* cancelled;
  bool stopped = false;
  int lastPct = -1;
};

bool chunkCb(const float* samples, int n, void* user) {
  auto* s = static_cast<CallState*>(user);
  if (s->stopped) return false;
  // Empty chunks are not passed on; the return value tells the library whether to go on.
  if (n > 0 && !(*s->onChunk)(samples, static_cast<size_t>(n))) s->stopped = true;
  return !s->stopped;
}

void progressCb(int done, int total, void* user) {
  auto* s = static_cast<CallState*>(user);
  if (s->stopped || total <= 0) return;
  // 100 is reserved for the end of the stream.
  const int pct = static_cast<int>(std::min<long long>(99, std::max<long long>(0, 100LL * done / total)));
  // Only strictly rising percentages reach onProgress, so each value is reported at most once.
  if (pct <= s->lastPct) return;
  s->lastPct = pct;
  if (!(*s->onProgress)(pct)) s->stopped = true;
}

bool cancelCb(void* user) {
  auto* s = static_cast<CallState*>(user);
  // The caller's cancel check is polled only until a stop is latched; after that it answers true
  // without calling it.
  if (!s->stopped && (*s->cancelled)()) s->stopped = true;
  return s->stopped;
}

}  // namespace

bool parseOstrelVoice(const std::string& bytes, OstrelVoice& out, std::string& err) {
  // out is reset first, so fields from an earlier voice cannot carry over. A "RIFF" start selects
  // the WAV path; everything else is tried as a JSON record.
  out = OstrelVoice{};
  if (bytes.size() >= 4 && bytes.compare(0, 4, "RIFF") == 0) return parseWav(bytes, out, err);
  return parseVoiceRecord(bytes, out, err);
}

// Writes the layout parseVoiceRecord reads: codes as little-endian 32-bit values in base64, with
// keys in the order ref_text, K, T, codes; invalid UTF-8 in refText is replaced.
std::string ostrelVoiceRecord(const OstrelVoice& voice) {
  std::string raw;
  raw.reserve(voice.codes.size() * 4);
  for (int32_t c : voice.codes) {
    const auto u = static_cast<uint32_t>(c);
    for (int s = 0; s < 32; s += 8) raw.push_back(static_cast<char>((u >> s) & 0xFF));
  }
  nlohmann::ordered_json j;
  j["ref_text"] = voice.refText;
  j["K"] = voice.K;
  j["T"] = voice.T;
  j["codes"] = pell::base64::encode(raw);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool OstrelEngine::init(const EngineEntry& entry, std::string& err) {
  // mu_ serialises loading with every synthesis and extraction; a second call after success
  // returns at once.
  std::lock_guard lk(mu_);
  if (ready_) return true;
  if (entry.lib.empty()) {
    err = "no libostrel path in the engine configuration";
    return false;
  }
  if (entry.model.empty() || entry.codec.empty()) {
    err = "the engine configuration names no model or no codec file";
    return false;
  }
  // The library is loaded once; a retry after a failed init reuses the handle already loaded.
  if (!lib_.handle && !lib_.load(entry.lib, err)) return false;
  // The interface version is checked before any other library call.
  if (lib_.abi_version() != OT_ABI_VERSION) {
    err = "libostrel interface version " + std::to_string(lib_.abi_version()) + ", expected " +
          std::to_string(OT_ABI_VERSION);
    return false;
  }
  // The log hook is set before init, so messages emitted during model loading are routed too.
  lib_.log_set(engineLog, nullptr);
  ot_init_params p;
  lib_.init_default_params(&p);
  p.model_path = entry.model.c_str();
  p.codec_path = entry.codec.c_str();
  ctx_ = lib_.init(&p);
  if (!ctx_) {
    err = lib_.last_error();
    return false;
  }
  // Cached so synthesize can compare a voice record's K against it.
  codebooks_ = lib_.num_codebooks(ctx_);
  ready_ = true;
  return true;
}

bool OstrelEngine::synthesize(const std::string& text, const std::string& language, const OstrelVoice& voice,
                              const ChunkFn& onChunk, const ProgressFn& onProgress, const CancelFn& cancelled,
                              std::string& err) {
  // The lock is held for the whole synthesis, so one engine runs one request at a time and others
  // wait.
  std::lock_guard lk(mu_);
  if (!ready_) {
    err = "Ostrel engine is not loaded";
    return false;
  }
  // Only code voices are checked against the model's codebook count; audio voices go to the
  // library unchecked.
  if (!voice.codes.empty() && voice.K != codebooks_) {
    err = "voice record has " + std::to_string(voice.K) + " code rows, the model uses " + std::to_string(codebooks_);
    return false;
  }
  // The sample count has to fit the int32 ref_audio_len field.
  if (voice.audio.size() > static_cast<size_t>(INT_MAX)) {
    err = "voice audio is too long";
    return false;
  }
  ot_tts_params p;
  lib_.tts_default_params(&p);
  p.text = text.c_str();
  p.language = language.empty() ? nullptr : language.c_str();
  // Codes win when a voice has both; a voice with neither synthesises without a reference. Empty
  // language and ref_text are passed as null rather than empty strings.
  if (!voice.codes.empty()) {
    p.ref_audio_tokens = voice.codes.data();
    p.ref_T = voice.T;
  } else if (!voice.audio.empty()) {
    p.ref_audio_24k = voice.audio.data();
    p.ref_audio_len = static_cast<int32_t>(voice.audio.size());
  }
  p.ref_text = voice.refText.empty() ? nullptr : voice.refText.c_str();
  return run(p, onChunk, onProgress, cancelled, err);
}

// No reference voice here: instruct and seed describe the voice, under the same lock and callbacks
// as synthesize.
bool OstrelEngine::design(const std::string& text, const std::string& language, const std::string& instruct,
                          int64_t seed, const ChunkFn& onChunk, const ProgressFn& onProgress, const CancelFn& cancelled,
                          std::string& err) {
  std::lock_guard lk(mu_);
  if (!ready_) {
    err = "Ostrel engine is not loaded";
    return false;
  }
  ot_tts_params p;
  lib_.tts_default_params(&p);
  p.text = text.c_str();
  p.language = language.empty() ? nullptr : language.c_str();
  p.instruct = instruct.empty() ? nullptr : instruct.c_str();
  p.seed = seed;
  return run(p, onChunk, onProgress, cancelled, err);
}

bool OstrelEngine::run(ot_tts_params& p, const ChunkFn& onChunk, const ProgressFn& onProgress,
                       const CancelFn& cancelled, std::string& err) {
  // st lives on this stack for the synchronous library call; the library receives only pointers to
  // it.
  CallState st{&onChunk, &onProgress, &cancelled};
  p.chunk_cb = chunkCb;
  p.chunk_user = &st;
  p.progress_cb = progressCb;
  p.progress_user = &st;
  p.cancel_cb = cancelCb;
  p.cancel_user = &st;
  const int rc = lib_.synthesize(ctx_, &p, nullptr);
  // A stop requested by any callback is reported as "cancelled" whatever rc the library returned.
  if (st.stopped) {
    err = "cancelled";
    return false;
  }
  if (rc != 0) {
    err = lib_.last_error();
    // The fallback message keeps the return code when the library gave no message.
    if (err.empty()) err = "Ostrel synthesis failed (" + std::to_string(rc) + ")";
    return false;
  }
  return true;
}

bool OstrelEngine::extractVoice(const std::vector<float>& audio, const std::string& refText, OstrelVoice& out,
                                std::string& err) {
  std::lock_guard lk(mu_);
  if (!ready_) {
    err = "Ostrel engine is not loaded";
    return false;
  }
  // The same bounds as a WAV voice: 1 to 14,400,000 samples.
  if (audio.empty() || audio.size() > kMaxVoiceSamples) {
    err = "voice audio length is out of range";
    return false;
  }
  ot_voice_ref ref{};
  if (lib_.extract_voice_ref(ctx_, audio.data(), static_cast<int>(audio.size()), &ref) != 0) {
    err = lib_.last_error();
    if (err.empty()) err = "cannot encode the voice";
    return false;
  }
  out = OstrelVoice{};
  out.K = ref.K;
  out.T = ref.T;
  // K × T codes are copied out before the library's buffer is freed below.
  out.codes.assign(ref.codes, ref.codes + static_cast<size_t>(ref.K) * static_cast<size_t>(ref.T));
  out.refText = refText;
  lib_.voice_ref_free(&ref);
  return true;
}

OstrelEngine& ostrelEngine() {
  // A single engine for the process, created on first use; the static's initialisation is
  // thread-safe.
  static OstrelEngine e;
  return e;
}

}  // namespace vocald
