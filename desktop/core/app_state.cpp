// The application object: its construction (the resource server and voice roots it starts with), shared
// values and the speech-server access token.
#include "base/random.h"
#include "core/app.h"
#include "core/resource_server.h"
#include "core/resource_urls.h"
#include "core/server_locations.h"

namespace pell {

// The resource server is created in the initializer so the voice roots can be handed to it here;
// of the voice root sources, only a missing server binary or directory is filled in, so a source
// already set stays.
App::App() : resource(std::make_shared<ResourceServer>()) {
  resource->setVoiceRoots(voiceFileRoots);
  VoiceRootSources sources = currentVoiceRootSources();
  if (!sources.serverBinary) sources.serverBinary = ttsServerBinary;
  if (!sources.serverDir) sources.serverDir = ttsServerDir;
  setVoiceRootSources(std::move(sources));
}
App::~App() = default;

// The token, URL, page origin and start problems share valuesMu_: readers lock it shared and copy
// the value out, writers lock it exclusively, so no reader sees a half-replaced value.
std::string App::ttsAuthToken() const {
  std::shared_lock lock(valuesMu_);
  return ttsAuthToken_;
}

void App::setTTSAuthToken(std::string token) {
  std::unique_lock lock(valuesMu_);
  ttsAuthToken_ = std::move(token);
}

namespace {
// Fixed part of every speech-server access token (16 characters).
std::string tokenPrefix() { return std::string("pellumi") + "-tts-tok-"; }
}  // namespace

// The token is stored in the app before it is returned, so ttsAuthToken() readers see the same
// text the caller holds.
std::string generateTTSToken(App& app) {
  std::string token = tokenPrefix() + random::hex(16);
  app.setTTSAuthToken(token);
  return token;
}

std::string App::ttsServerURL() const {
  std::shared_lock lock(valuesMu_);
  return ttsServerURL_;
}

// Marking the server as named makes it trusted at once, and later launches no longer replace this
// URL.
void App::setTTSServerURL(std::string url) {
  std::unique_lock lock(valuesMu_);
  ttsServerURL_ = std::move(url);
  ttsServerNamed_.store(true);
}

void App::beginTTSServerVerification(const std::string& serverURL, std::chrono::milliseconds verdictWait,
                                     std::chrono::milliseconds startBound) {
  if (!ttsServerNamed_.load()) {
    std::unique_lock values(valuesMu_);
    ttsServerURL_ = serverURL;
  }
  std::lock_guard lock(verifyMu_);
  // Trust is withdrawn under verifyMu_ together with setting verifying_, so a waiter that finds a
  // verification pending cannot return the previous launch's verdict.
  ttsServerVerified_.store(false);
  verifying_ = true;
  verdictWait_ = verdictWait;
  startBound_ = startBound;
}

void App::setTTSServerVerified(bool verified) {
  {
    std::lock_guard lock(verifyMu_);
    ttsServerVerified_.store(verified);
    verifying_ = false;
  }
  verifyCv_.notify_all();
}

bool App::waitTTSServerTrusted() {
  std::unique_lock lock(verifyMu_);
  // With no verification pending the predicate holds at once and nothing waits; before any launch
  // verdictWait_ is zero. On time-out the answer is the trust held then, true only for a named
  // server.
  verifyCv_.wait_for(lock, verdictWait_, [this] { return !verifying_; });
  return ttsServerTrusted();
}

bool App::waitTTSServerStarted() {
  std::unique_lock lock(verifyMu_);
  verifyCv_.wait_for(lock, startBound_, [this] { return !verifying_; });
  return ttsServerTrusted();
}

std::string App::pageOrigin() const {
  std::shared_lock lock(valuesMu_);
  return pageOrigin_;
}

void App::setPageOrigin(std::string origin) {
  std::unique_lock lock(valuesMu_);
  pageOrigin_ = std::move(origin);
}

json App::startProblems() const {
  std::shared_lock lock(valuesMu_);
  return startProblems_;
}

void App::addStartProblem(json problem) {
  std::unique_lock lock(valuesMu_);
  startProblems_.push_back(std::move(problem));
}

// With no shell context stored yet, the event is dropped.
void App::emit(const std::string& event, const json& payload) const {
  if (ShellContext* c = ctx.load()) c->emit(event, payload);
}

}  // namespace pell
