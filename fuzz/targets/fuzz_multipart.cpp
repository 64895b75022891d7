// The speech server's request bodies: multipart uploads (the first line of
// the input is the Content-Type), forms, percent-escapes and Base64.
#include "fuzz_input.h"
#include "base/base64.h"
#include "base/percent_encoding.h"
#include "http_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  const size_t nl = in.find('\n');
  const auto type = in.substr(0, nl);
  const auto body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  if (auto parts = vocald::parseMultipart(type, body)) {
    for (auto& p : *parts)
      if (p.data.size() > body.size()) __builtin_trap();  // a part never outgrows the body
  }
  vocald::parseForm(in);
  pell::percentDecode(in, true);
  pell::base64::decodeUnpadded(in);
  vocald::isAllowedOrigin(in);
  vocald::isLoopbackHost(in);
  return 0;
}
