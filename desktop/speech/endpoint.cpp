// Where the back end's requests to the speech server go.
#include "speech/endpoint.h"

#include "app/app.h"

namespace pell {

std::string SpeechServer::authHeader() const { return "X-TTS-Auth: " + token; }

SpeechServer speechServer(App& app) {
  std::string base = app.ttsServerURL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return {base, app.ttsAuthToken()};
}

}  // namespace pell
