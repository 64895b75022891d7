// Voice design through libostrel's voice-design instruction, streamed to the
// client as it is made, and the candidate endpoints.
#include "voice_design.h"

#include <boost/asio/write.hpp>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

#include "base/utf8.h"
#include "http_util.h"
#include "ndjson_stream.h"
#include "ostrel_engine.h"

namespace vocald {
namespace net = boost::asio;
namespace http = boost::beast::http;
using nlohmann::ordered_json;

namespace {

constexpr size_t kMaxTextBytes = 2000;  // a sample sentence, not a book
constexpr size_t kMaxInstructBytes = 2000;
constexpr size_t kMaxSamples = 24000 * 120;  // two minutes per candidate

// Absent or null counts as success with `out` unchanged; any non-string value fails.
bool textMember(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Writes the low `bytes` bytes of v, least significant first: 0x12345678 with 4 gives 78 56 34 12.
void putLe(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// `out` is reset first, so count defaults to 3 and seed to -1; fine-tuning keeps engine "qwen3"
// and ignores any sent engine, and only fine-tuning reads speaker.
std::string parseDesignRequest(const nlohmann::json& body, bool custom, DesignRequest& out) {
  out = DesignRequest{};
  out.engine = "qwen3";
  if (!custom) {
    auto e = body.find("engine");
    if (e == body.end() || !e->is_string() || (*e != "qwen3" && *e != "ostrel"))
      return "engine must be \"qwen3\" or \"ostrel\"";
    out.engine = e->get<std::string>();
  }
  if (!textMember(body, "text", out.text)) return "text must be a string";
  if (out.text.find_first_not_of(" \t\r\n") == std::string::npos) return "text is required";
  // Limits count bytes, not characters, so multi-byte UTF-8 text reaches them sooner.
  if (out.text.size() > kMaxTextBytes) return "text is too long";
  if (!textMember(body, "instruct", out.instruct)) return "instruct must be a string";
  if (out.instruct.size() > kMaxInstructBytes) return "instruct is too long";
  if (!textMember(body, "language", out.language)) return "language must be a string";
  if (custom && !textMember(body, "speaker", out.speaker)) return "speaker must be a string";
  auto count = body.find("count");
  if (count != body.end() && !count->is_null()) {
    // Only JSON integers pass; 2.0 is a float and is refused.
    if (!count->is_number_integer() || count->get<int64_t>() < 1 || count->get<int64_t>() > 3)
      return "count must be 1, 2 or 3";
    out.count = static_cast<int>(count->get<int64_t>());
  }
  auto seed = body.find("seed");
  if (seed != body.end() && !seed->is_null()) {
    // -1 is outside the range, so a client cannot send the "none sent" marker itself.
    if (!seed->is_number_integer() || seed->get<int64_t>() < 0 || seed->get<int64_t>() > 0x7FFFFFFF)
      return "seed must be an integer from 0 to 2147483647";
    out.seed = seed->get<int64_t>();
  }
  return "";
}

std::string designLanguage(const std::string& language) {
  // With no separator, find_first_of gives npos and the whole string is kept: "EN" becomes "en";
  // empty stays empty.
  return pell::utf8::asciiLower(language.substr(0, language.find_first_of("-_")));
}

// The header is 44 bytes; the RIFF size counts everything after its own field, so 24000 samples
// give 48000 data bytes and a RIFF size of 48036.
std::string wav16(const std::vector<float>& samples) {
  const auto dataBytes = static_cast<uint32_t>(samples.size() * 2);
  std::string s = "RIFF";
  putLe(s, 36 + dataBytes, 4);
  s += "WAVEfmt ";
  putLe(s, 16, 4);
  putLe(s, 1, 2);      // PCM
  putLe(s, 1, 2);      // mono
  putLe(s, 24000, 4);  // rate
  putLe(s, 48000, 4);  // bytes per second
  putLe(s, 2, 2);      // block align
  putLe(s, 16, 2);     // bits
  s += "data";
  putLe(s, dataBytes, 4);
  s.reserve(s.size() + dataBytes);
  for (float f : samples) {
    // Non-finite samples become silence and the rest are clipped; 0.5 scales to 16383.5 and lround
    // gives 16384, while -1 gives -32767.
    const float c = std::isfinite(f) ? std::clamp(f, -1.0f, 1.0f) : 0.0f;
    const auto v = static_cast<int16_t>(std::lround(c * 32767.0f));
    // The cast keeps the two's-complement bits, so -1 is written as FF FF.
    putLe(s, static_cast<uint16_t>(v), 2);
  }
  return s;
}

void streamDesign(net::ip::tcp::socket& sock, http::response<http::empty_body> head, pell::ConnectionGuard& writes,
                  const DesignRequest& req, CandidateStore& store) {
  NdjsonStream out(sock, std::move(head), writes);
  if (!out.ok()) return;
  auto line = [&](const ordered_json& j) { return out.line(j); };

  int64_t seed = req.seed;
  // A negative seed means none was sent, so one is drawn from the same 0..2147483647 range a
  // client may send.
  if (seed < 0) {
    std::random_device rd;
    seed = std::uniform_int_distribution<int64_t>(0, 0x7FFFFFFF)(rd);
  }
  const std::string language = designLanguage(req.language);
  const int fd = sock.native_handle();
  for (int i = 0; i < req.count; ++i) {
    CappedAudio audio(kMaxSamples);
    std::string err;
    auto onChunk = [&](const float* s, size_t n) { return audio.add(s, n); };
    auto onProgress = [&](int pct) { return line({{"index", i}, {"progress", pct}}); };
    auto gone = [fd] { return peerGone(fd); };
    // Candidate i uses seed + i, so seed 7 with count 3 yields seeds 7, 8 and 9, and the same
    // request repeats the same voices.
    bool ok = ostrelEngine().design(req.text, language, req.instruct, seed + i, onChunk, onProgress, gone, err);
    // The cap is checked first, so a cancellation caused by it is reported as an error instead of
    // being taken for a departed client.
    if (!ok && audio.tooLong) err = "the candidate grew longer than two minutes";
    else if (!ok && err == "cancelled") {
      logInfo("voice design cancelled by the client");
      return;
    }
    if (ok && audio.samples.empty()) {
      ok = false;
      err = "the engine made no audio";
    }
    if (!ok) {
      logWarn("voice design failed: " + err);
      line({{"index", i}, {"error", err}});
      // A failure stops the remaining candidates, but the stream is still ended after the error
      // line.
      break;
    }
    const double seconds = std::round(static_cast<double>(audio.samples.size()) / 24000.0 * 100.0) / 100.0;
    // The voice file is made when it is asked for: only a kept candidate needs one.
    const std::string id = store.put(Candidate{wav16(audio.samples), "", req.text, {}});
    if (!line({{"tmp_id", id}, {"duration", seconds}, {"index", i}})) return;
  }
  out.end();
}

Reply candidateReply(http::verb method, const std::string& path, CandidateStore& store) {
  // /tmp/{id}, /tmp/{id}/wav, /tmp/{id}/qvz
  const std::string rest = path.substr(5);
  const size_t slash = rest.find('/');
  const std::string id = rest.substr(0, slash);
  const std::string what = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (!validCandidateId(id)) return textReply(400, "invalid candidate id");
  // The bare id accepts only DELETE, and answers ok whether or not the candidate existed.
  if (what.empty()) {
    if (method != http::verb::delete_) return textReply(405, "method not allowed");
    store.erase(id);
    return Reply{200, R"({"ok":true})"};
  }
  // An unknown suffix answers 404 before the method is checked.
  if (what != "wav" && what != "qvz") return textReply(404, "not found");
  if (method != http::verb::get && method != http::verb::head) return textReply(405, "method not allowed");
  Candidate c;
  if (!store.get(id, c)) return textReply(404, "candidate not found: " + id);
  if (what == "wav") return Reply{200, std::move(c.wav), "audio/wav"};
  // Candidates stored without a voice file get one here from their stored audio and text, saved
  // back so later requests reuse it.
  if (c.qvz.empty()) {
    OstrelVoice heard, voice;
    std::string err;
    if (!parseOstrelVoice(c.wav, heard, err) || !ostrelEngine().extractVoice(heard.audio, c.refText, voice, err))
      return textReply(500, "cannot make the voice file: " + err);
    c.qvz = ostrelVoiceRecord(voice);
    store.setVoiceFile(id, c.qvz);
  }
  return Reply{200, std::move(c.qvz), "application/octet-stream"};
}

}  // namespace vocald
