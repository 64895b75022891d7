#pragma once
// Voice design (/tts/design) and fine-tuning (/tts/custom): candidate voices
// streamed as newline-delimited JSON, then served and dropped under /tmp/{id}.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/connection_guard.h"
#include "candidates.h"
#include "convert.h"

namespace vocald {

struct DesignRequest {
  std::string engine;    // "qwen3" or "ostrel"; fine-tuning is always "qwen3"
  std::string text;      // what each candidate says
  std::string instruct;  // the voice description or attribute list
  std::string language;  // as sent, for example "en" or "zh-Hant"
  std::string speaker;   // fine-tuning only: the base speaker
  int count = 3;
  int64_t seed = -1;  // -1: none sent
};

// Reads a design (custom false) or fine-tuning body. Answers "" when usable,
// else the reason it is refused.
std::string parseDesignRequest(const nlohmann::json& body, bool custom, DesignRequest& out);

// The engine's language for a request language: its part before "-" or "_",
// lower-cased ("zh-Hant" -> "zh").
std::string designLanguage(const std::string& language);

// Runs an accepted Ostrel design on sock: writes `head` (made chunked) and
// then, per candidate, {"index","progress"} lines while it is made and one
// {"tmp_id","duration","index"} line when it is stored; a failure ends the
// stream with an {"index","error"} line. Stops when the client goes away or
// a write passes the deadline of `writes`.
void streamDesign(boost::asio::ip::tcp::socket& sock, boost::beast::http::response<boost::beast::http::empty_body> head,
                  pell::ConnectionGuard& writes, const DesignRequest& req, CandidateStore& store);

// GET /tmp/{id}/wav, GET /tmp/{id}/qvz, DELETE /tmp/{id}.
Reply candidateReply(boost::beast::http::verb method, const std::string& path, CandidateStore& store);

// A 16-bit PCM mono WAV file of 24 kHz samples (clipped to -1..1).
std::string wav16(const std::vector<float>& samples);

}  // namespace vocald
