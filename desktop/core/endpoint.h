#pragma once
// The speech server that the program's back end sends its requests to: its
// base address and the access token that goes with every request.
#include <functional>
#include <optional>
#include <string>

#include "base/http_client.h"

namespace pell {

struct App;

struct SpeechServer {
  std::string base;   // without a trailing "/"
  std::string token;  // "" when the server runs without one (an outside server)
  // The header line that carries the token ("X-TTS-Auth: <token>"); never fails.
  std::string authHeader() const;
  // A request for `target` (its path and query, beginning with "/") with the
  // token, to a server reached directly (no proxy). Every request the back
  // end makes to its speech server is built here: the server's guard closes
  // a connection that has not shown the token at its head deadline, and an
  // answer that waits for a busy engine outlasts that deadline. Never fails.
  http::Request request(const std::string& method, const std::string& target) const;
};

// Reads the server at the moment of each request: the token changes with
// every launch, also while a long conversion waits for a restarted server.
using SpeechServerSource = std::function<SpeechServer()>;

// The speech server named by VOCALD_URL, as it is set, or "" when none is
// named (the program then starts its own). The one place that reads the
// variable. Never fails.
std::string namedSpeechServerURL();

// The program's speech server now (App::ttsServerURL and the current token),
// or nullopt while it has none that it trusts (App::ttsServerTrusted).
std::optional<SpeechServer> trustedSpeechServer(App& app);

inline constexpr const char* kNoSpeechServer = "the speech server is not running";

// The same, after waiting (at most the launch's verdict wait) for the verdict on
// a server the supervisor is still verifying; throws OpError(kNoSpeechServer)
// when there is none.
SpeechServer speechServer(App& app);

}  // namespace pell
