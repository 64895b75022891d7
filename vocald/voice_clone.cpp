// Voice cloning from a recording: request checks, Ostrel reference codes and
// the spoken preview, streamed as NDJSON progress.
#include "voice_clone.h"

#include <sys/stat.h>

#include <boost/asio/write.hpp>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "http_util.h"
#include "ndjson_stream.h"
#include "ostrel_engine.h"
#include "voice_design.h"

namespace vocald {
namespace net = boost::asio;
namespace http = boost::beast::http;
using nlohmann::ordered_json;

namespace {

constexpr uint64_t kMaxRecordingBytes = 64ull << 20;  // about eleven minutes at 24 kHz
// 24000 × 120 = 2,880,000 samples, which is two minutes of preview at kRate; the preview buffer
// stops growing past this.
constexpr size_t kMaxPreviewSamples = 24000 * 120;
constexpr int kRate = 24000;
// Progress shares: reading the reference, then speaking the preview.
constexpr int kAfterExtraction = 20;
// Preview percentages map into 20..95 with integer maths: an engine report of 50 becomes 20 + 3750
// / 100 = 57, and the final 100 is sent only once the candidate is stored.
constexpr int kPreviewShare = 75;

// A missing or null member leaves `out` untouched and counts as success only when it is optional;
// a present member of any non-string type always fails.
bool memberString(const nlohmann::json& j, const char* key, std::string& out, bool required) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// stat follows symlinks, so a link to a regular file passes, while directories and devices fail;
// `size` is written only on success.
bool isRegularFile(const std::string& path, off_t* size = nullptr) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = st.st_size;
  return true;
}

bool readRecording(const std::string& path, std::string& out, std::string& err) {
  off_t size = 0;
  if (!isRegularFile(path, &size)) {
    err = "recording not found: " + path;
    return false;
  }
  // The size is checked from stat before any byte is read, so an oversized file is never loaded.
  if (static_cast<uint64_t>(size) > kMaxRecordingBytes) {
    err = "recording is too large";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  out.assign(std::istreambuf_iterator<char>(in), {});
  // Only bad() is tested, because reading to the end sets eof and fail on every successful read.
  if (in.bad()) {
    err = "cannot read recording " + path;
    return false;
  }
  return true;
}

}  // namespace

// Checks run in a fixed order and the first failure's message is returned; absent optional members
// leave the matching field of `out` as it already was.
std::string parseCloneRequest(const nlohmann::json& j, CloneRequest& out) {
  if (!memberString(j, "wav_path", out.wavPath, true) || out.wavPath.empty() || out.wavPath[0] != '/')
    return "wav_path must be an absolute path";
  // Each pair points into `out`, so one call to memberString fills its field in place.
  for (auto [key, dst] : {std::pair{"ref_text", &out.refText}, std::pair{"preview_text", &out.previewText},
                          std::pair{"language", &out.language}, std::pair{"name", &out.name}}) {
    if (!memberString(j, key, *dst, false)) return std::string(key) + " must be a string";
  }
  // The engine must be exactly one of the two names, matched case-sensitively.
  if (!memberString(j, "engine", out.engine, true) || (out.engine != "qwen3" && out.engine != "ostrel"))
    return "engine must be \"qwen3\" or \"ostrel\"";
  return "";
}

// The recording is checked first (400), then the engine (503); with this code a "qwen3" request is
// always refused, and "ostrel" is refused when the engine is not ready.
std::optional<Reply> refuseClone(const CloneRequest& req) {
  if (!isRegularFile(req.wavPath)) return textReply(400, "recording not found: " + req.wavPath);
  if (req.engine != "ostrel" || !ostrelEngine().ready())
    return textReply(
        503, std::string(req.engine == "ostrel" ? "Ostrel" : "Qwen3") + " engine is not available on this system");
  return std::nullopt;
}

void streamClone(net::ip::tcp::socket& sock, http::response<http::empty_body> head, pell::ConnectionGuard& writes,
                 const CloneRequest& req, CandidateStore& store) {
  NdjsonStream out(sock, std::move(head), writes);
  if (!out.ok()) return;
  auto line = [&](const ordered_json& j) { return out.line(j); };
  // The stream is ended only if the error line itself was written; a failed write just stops.
  auto fail = [&](const std::string& err) {
    logWarn("voice clone failed: " + err);
    if (line({{"error", err}})) out.end();
  };

  std::string bytes, err;
  OstrelVoice recording, voice;
  if (!readRecording(req.wavPath, bytes, err)) return fail(err);
  // The RIFF magic is checked before parsing, so a non-WAV file gets its own message.
  if (bytes.size() < 4 || bytes.compare(0, 4, "RIFF") != 0) return fail("recording is not a WAV file");
  if (!parseOstrelVoice(bytes, recording, err)) return fail(err);
  // Progress starts only after the recording parsed, so bad input yields a lone error line.
  if (!line({{"progress", 0}})) return;
  if (!ostrelEngine().extractVoice(recording.audio, req.refText, voice, err)) return fail(err);
  if (!line({{"progress", kAfterExtraction}})) return;

  // The preview speaks the preview text with the new voice; without one the
  // recording itself is the preview.
  std::string preview;
  double seconds = 0;
  // Empty or whitespace-only preview text reuses the recording's bytes, moved because nothing
  // reads them later.
  if (req.previewText.find_first_not_of(" \t\r\n") == std::string::npos) {
    preview = std::move(bytes);
    seconds = static_cast<double>(recording.audio.size()) / kRate;
  } else {
    CappedAudio audio(kMaxPreviewSamples);
    auto onChunk = [&](const float* s, size_t n) { return audio.add(s, n); };
    auto onProgress = [&](int pct) { return line({{"progress", kAfterExtraction + pct * kPreviewShare / 100}}); };
    // The descriptor is captured by value, so the cancellation check polls the peer without
    // touching the socket object.
    const int fd = sock.native_handle();
    bool ok = ostrelEngine().synthesize(
        req.previewText, designLanguage(req.language), voice, onChunk, onProgress, [fd] { return peerGone(fd); }, err);
    // A "cancelled" result caused by the sample cap is reported as too long, while a real client
    // departure is only logged, since nobody is left to read an error line.
    if (!ok && err == "cancelled" && !audio.tooLong) {
      logInfo("voice clone cancelled by the client");
      return;
    }
    if (!ok) return fail(audio.tooLong ? "the preview grew longer than two minutes" : err);
    if (audio.samples.empty()) return fail("the engine made no audio");
    preview = wav16(audio.samples);
    seconds = static_cast<double>(audio.samples.size()) / kRate;
  }
  // The candidate keeps the preview and the voice record already made here, so serving its voice
  // file needs no second extraction.
  const std::string id = store.put(Candidate{std::move(preview), ostrelVoiceRecord(voice), req.refText, {}});
  if (!line({{"progress", 100}})) return;
  // Duration is rounded to hundredths: 1.234 s becomes round(123.4) / 100 = 1.23.
  if (!line({{"tmp_id", id}, {"duration", std::round(seconds * 100) / 100}})) return;
  out.end();
}

}  // namespace vocald
