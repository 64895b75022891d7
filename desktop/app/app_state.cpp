// The application object's construction: the resource server, voice roots and shared state it starts with.
#include "app/app.h"
#include "speech/resource_server.h"
#include "speech/resource_urls.h"
#include "speech/supervisor.h"
#include "voices/catalog_db.h"

namespace pell {

App::App() : resource(std::make_shared<ResourceServer>()) {
  // The program's own server listens on the supervisor's port (9876; tests move it).
  ttsServerURL_ = "http://127.0.0.1:" + std::to_string(ttsTimings().port);
  resource->setVoiceRoots(voiceFileRoots);
  // Only empty hooks are filled, so a source set before construction keeps its value.
  VoiceRootSources sources = currentVoiceRootSources();
  if (!sources.serverBinary) sources.serverBinary = ttsServerBinary;
  if (!sources.serverDir) sources.serverDir = ttsServerDir;
  if (!sources.supportDirReadOnly)
    sources.supportDirReadOnly = [](const std::string& sub, const std::string& probe) {
      // A support folder that is not found becomes an empty string.
      return findInstalledSupportDirReadOnly(sub, probe).value_or("");
    };
  setVoiceRootSources(std::move(sources));
}
App::~App() = default;

std::string App::ttsAuthToken() const {
  // Readers share the lock and writers take it alone, so any thread sees a whole string.
  std::shared_lock lock(valuesMu_);
  return ttsAuthToken_;
}

void App::setTTSAuthToken(std::string token) {
  std::unique_lock lock(valuesMu_);
  ttsAuthToken_ = std::move(token);
}

std::string App::ttsServerURL() const {
  std::shared_lock lock(valuesMu_);
  return ttsServerURL_;
}

void App::setTTSServerURL(std::string url) {
  std::unique_lock lock(valuesMu_);
  ttsServerURL_ = std::move(url);
  // Also marks the address as explicitly named.
  ttsServerNamed_.store(true);
}

void App::beginTTSServerVerification() {
  std::lock_guard lock(verifyMu_);
  ttsServerVerified_.store(false);
  // Clears the verdict and marks a check in progress; waitTTSServerTrusted blocks until
  // setTTSServerVerified ends it.
  verifying_ = true;
}

void App::setTTSServerVerified(bool verified) {
  {
    std::lock_guard lock(verifyMu_);
    ttsServerVerified_.store(verified);
    verifying_ = false;
  }
  // Notified after the lock is released, so woken waiters do not block on it again.
  verifyCv_.notify_all();
}

bool App::waitTTSServerTrusted(std::chrono::milliseconds limit) {
  std::unique_lock lock(verifyMu_);
  // Returns once the limit passes even while a check is still running; the answer then comes from
  // ttsServerTrusted.
  verifyCv_.wait_for(lock, limit, [this] { return !verifying_; });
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

void App::emit(const std::string& event, const json& payload) const {
  // Loaded atomically; with no shell attached the event is dropped.
  if (ShellContext* c = ctx.load()) c->emit(event, payload);
}

}  // namespace pell
