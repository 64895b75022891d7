#pragma once
// The bridge's checks of a request's head: whether it is served, and whether
// its body is read, are decided from the head alone, before a byte of the
// body arrives.
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <string>

namespace pell {

// The longest call body read (Base64 audio of long cells).
inline constexpr uint64_t kMaxCallBody = 512u << 20;

struct BridgeHeadCheck {
  unsigned status = 0;    // 0: served; else the refusal's HTTP status
  std::string why;        // the refusal's text
  bool readBody = false;  // a body follows and is read: only an authorised call's
};

// Checks a request whose head `parser` has read, for the bridge at `host`
// ("127.0.0.1:<port>") with origin `origin` and the run's `token`. Refuses
// (403) another Host, another Origin, more than one Host or Origin, and a
// /bridge/ path without the token in X-Pell-Token; (400) a body on anything
// but POST /bridge/call; (413) a call whose declared body is over
// kMaxCallBody. Never throws.
BridgeHeadCheck checkBridgeHead(const boost::beast::http::request_parser<boost::beast::http::string_body>& parser,
                                const std::string& host, const std::string& origin, const std::string& token);

}  // namespace pell
