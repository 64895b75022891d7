#pragma once
// The application object: shared state of the desktop program. Operations of
// each subsystem are free functions in that subsystem's file taking `App&`,
// and are bound to the page by name in that file's bind function (see
// shell/bindings.h and app_bindings.cpp).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/json.h"

namespace pell {

class ResourceServer;  // resource_http.h
class TTSProcess;      // tts_process.h
class Shell;           // shell/shell.h

// What the window system offers the application (implemented by each shell).
// Every method is safe to call from any thread; before a shell is attached
// they do nothing.
struct ShellContext {
  virtual ~ShellContext() = default;
  virtual void emit(const std::string& event, const json& payload) = 0;
  virtual void setWindowSize(int width, int height) = 0;
  virtual void centreWindow() = 0;
  virtual void quit() = 0;
  virtual void logError(const std::string& message) = 0;
};

inline constexpr const char* kAppVersion = "1.8.0";
inline constexpr const char* kAppBuild = "20261027-1640";

struct App {
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Window context, set once by the start hook; null before.
  std::atomic<ShellContext*> ctx{nullptr};

  // Open project (guarded by mu) and its epoch.
  std::string projectPath;
  std::atomic<uint64_t> projectEpoch{0};

  std::shared_ptr<ResourceServer> resource;

  // The application mutex: guards projectPath/projectEpoch and every
  // read-modify-write of a document's cell data file.
  std::mutex mu;

  std::atomic<bool> allowClose{false};

  // Current speech-server access token; replaced under the supervisor's mutex.
  std::string ttsAuthToken() const;
  void setTTSAuthToken(std::string token);

  std::chrono::system_clock::time_point sessionStart{};

  // Speech-server base address ("http://127.0.0.1:9876" unless VOCALD_URL is set).
  std::string ttsServerURL() const;
  void setTTSServerURL(std::string url);

  // Emits a named event to the page; dropped when no shell is attached.
  void emit(const std::string& event, const json& payload = nullptr) const;

 private:
  mutable std::shared_mutex valuesMu_;
  std::string ttsAuthToken_;
  std::string ttsServerURL_ = "http://127.0.0.1:9876";
};

}  // namespace pell
