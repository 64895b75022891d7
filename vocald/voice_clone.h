#pragma once
// POST /voice/clone-from-wav: a voice made from a recording. For the Ostrel
// engine the recording's reference codes are extracted by libostrel and a
// preview is spoken with them; the candidate (voice file and preview audio)
// waits in the candidate store. Progress travels as NDJSON lines.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/connection_guard.h"
#include "candidates.h"
#include "convert.h"

namespace vocald {

struct CloneRequest {
  std::string wavPath;  // absolute path of a 24 kHz WAV recording
  std::string refText;  // what the recording says
  std::string previewText;
  std::string language;
  std::string name;
  std::string engine;  // "qwen3" or "ostrel"
};

// Reads a clone body; "" when usable, else the reason it is refused (400).
std::string parseCloneRequest(const nlohmann::json& body, CloneRequest& out);

// The plain answer for a request that cannot start (a missing recording, an
// engine that is not here); nullopt when it can be streamed.
std::optional<Reply> refuseClone(const CloneRequest& req);

// Runs an accepted clone on sock: writes `head` (made chunked), then
// {"progress"} lines, and ends with {"tmp_id","duration"} once the candidate
// is stored or with an {"error"} line. Stops when the client goes away or a
// write passes the deadline of `writes`.
void streamClone(boost::asio::ip::tcp::socket& sock, boost::beast::http::response<boost::beast::http::empty_body> head,
                 pell::ConnectionGuard& writes, const CloneRequest& req, CandidateStore& store);

}  // namespace vocald
