// Where the back end's requests to the speech server go.
#include "core/endpoint.h"

#include <cstdlib>

#include "core/app.h"
#include "core/bindings.h"

namespace pell {

std::string namedSpeechServerURL() {
  const char* url = std::getenv("VOCALD_URL");
  return url ? url : "";
}

std::string SpeechServer::authHeader() const { return "X-TTS-Auth: " + token; }

http::Request SpeechServer::request(const std::string& method, const std::string& target) const {
  http::Request q;
  q.method = method;
  q.url = base + target;
  q.headers = {authHeader()};
  q.direct = true;
  return q;
}

std::optional<SpeechServer> trustedSpeechServer(App& app) {
  if (!app.ttsServerTrusted()) return std::nullopt;
  std::string base = app.ttsServerURL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return SpeechServer{base, app.ttsAuthToken()};
}

SpeechServer speechServer(App& app) {
  // A server that the supervisor has just launched may already answer, and the
  // status query may already have said "ready", before the supervisor's own
  // probe trusts it: wait for that verdict rather than fail in between.
  app.waitTTSServerTrusted();
  auto s = trustedSpeechServer(app);
  if (!s) throw OpError(kNoSpeechServer);
  return *s;
}

}  // namespace pell
