// Request heads as the page's bridge judges them, before any body is read:
// the bytes go through the same parser settings, then checkBridgeHead. Only
// a POST /bridge/call with the run's token may have its body read, and then
// only a body whose declared length is within the limit; a request that is
// served without its body has none.
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz_input.h"
#include "shell/bridge_head.h"

namespace http = boost::beast::http;

namespace {
const std::string kHost = "127.0.0.1:8123";
const std::string kOrigin = "http://127.0.0.1:8123";
const std::string kToken = "0123456789abcdef0123456789abcdef";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::beast::error_code ec;
  const auto in = fuzz::text(data, size);
  parser.put(boost::asio::buffer(in.data(), in.size()), ec);
  if (ec || !parser.is_header_done()) return 0;

  const pell::BridgeHeadCheck c = pell::checkBridgeHead(parser, kHost, kOrigin, kToken);
  const auto& req = parser.get();
  const auto length = parser.content_length();
  const bool body = parser.chunked() || (length && *length > 0);
  if (c.status != 0) {
    if ((c.status != 400 && c.status != 403 && c.status != 413) || c.why.empty() || c.readBody) __builtin_trap();
    return 0;
  }
  if (req[http::field::host] != kHost) __builtin_trap();
  if (c.readBody != body) __builtin_trap();
  if (c.readBody) {
    const std::string target(req.target());
    if (req.method() != http::verb::post || target.substr(0, target.find('?')) != "/bridge/call" ||
        req["X-Pell-Token"] != kToken || (length && *length > pell::kMaxCallBody))
      __builtin_trap();
  }
  return 0;
}
