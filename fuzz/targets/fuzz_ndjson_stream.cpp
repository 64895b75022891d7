// The clone answer's NDJSON stream from the speech server. The first byte
// picks the size of the pieces the body arrives in; a stream read in pieces
// must end exactly as when read whole.
#include <optional>
#include <string>

#include "fuzz_input.h"
#include "voices/clone_stream.h"

namespace {

struct Outcome {
  bool stopped;
  std::optional<std::string> error;
  std::string tmpId;
  double duration;
  size_t progressLines;
};

Outcome readStream(std::string_view body, size_t piece) {
  pell::CloneStreamReader r;
  size_t progressLines = 0;
  r.onProgress = [&](const pell::json& pct) {
    if (!pct.is_number()) __builtin_trap();
    ++progressLines;
  };
  for (size_t at = 0; at < body.size() && !r.stopped; at += piece) r.take(body.substr(at, piece));
  r.finish();
  return {r.stopped, r.serverError, r.tmpId, r.duration, progressLines};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const auto body = fuzz::text(data + 1, size - 1);
  const Outcome whole = readStream(body, body.size() + 1);
  const Outcome cut = readStream(body, piece);
  if (whole.stopped != cut.stopped || whole.error != cut.error || whole.tmpId != cut.tmpId ||
      whole.duration != cut.duration || whole.progressLines != cut.progressLines)
    __builtin_trap();
  return 0;
}
