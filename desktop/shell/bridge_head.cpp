// The bridge's checks of a request's head.
#include "shell/bridge_head.h"

#include "base/secret.h"

namespace pell {

namespace http = boost::beast::http;

BridgeHeadCheck checkBridgeHead(const http::request_parser<http::string_body>& parser, const std::string& host,
                                const std::string& origin, const std::string& token) {
  const auto& req = parser.get();
  const std::string_view target(req.target().data(), req.target().size());
  // The query is cut off, so "/bridge/call?x=1" is judged as "/bridge/call".
  const std::string_view path = target.substr(0, target.find('?'));
  const auto sentOrigin = req.find(http::field::origin);
  // A second Host or Origin could be the one another reader of the request believes.
  if (req.count(http::field::host) != 1 || req[http::field::host] != host) return {403, "forbidden host"};
  if (req.count(http::field::origin) > 1 || (sentOrigin != req.end() && sentOrigin->value() != origin))
    return {403, "forbidden origin"};
  // Only paths under "/bridge/" need the token; page files are served without it.
  if (path.substr(0, 8) == "/bridge/" && !secretEquals(req["X-Pell-Token"], token)) return {403, "forbidden"};
  const bool call = req.method() == http::verb::post && path == "/bridge/call";
  const auto length = parser.content_length();
  // A declared Content-Length of 0 counts as no body, so a bodiless GET passes.
  const bool body = parser.chunked() || (length && *length > 0);
  if (!body) return {};
  if (!call) return {400, "a request body is not accepted here"};
  // A chunked call declares no length, so it passes this check and is bounded only while its body
  // is read.
  if (length && *length > kMaxCallBody) return {413, "call: too large"};
  return {0, "", true};
}

}  // namespace pell
