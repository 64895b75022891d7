#pragma once
// The application object: shared state of the desktop program. Operations of
// each subsystem are free functions in that subsystem's file taking `App&`,
// and are bound to the page by name in that file's bind function (see
// core/bindings.h and app/binding_list.cpp).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/json.h"

namespace pell {

class ResourceServer;  // core/resource_server.h
class TTSProcess;      // speech/supervisor.h
class Shell;           // shell/shell.h

// What the window system offers the application (implemented by each shell).
// Every method is safe to call from any thread; before a shell is attached
// they do nothing.
struct ShellContext {
  virtual ~ShellContext() = default;
  // Queues an event for the page; dropped when no page listens.
  virtual void emit(const std::string& event, const json& payload) = 0;
  // Window geometry and state; requests the window system may adjust.
  virtual void setWindowSize(int width, int height) = 0;
  virtual void centreWindow() = 0;
  // Asks the shell to quit; the request passes the before-close check only
  // once allowClose is set (or the page is gone).
  virtual void quit() = 0;
  // Notes that the page `page` (the id of its event stream) allows the close
  // and answers whether another page that was asked still has to answer.
  virtual bool closeAwaitsOtherPages(const std::string& /*page*/) { return false; }
  // Writes the message to the program's log.
  virtual void logError(const std::string& message) = 0;
  virtual void minimise() {}
  virtual void unminimise() {}
  virtual void toggleMaximise() {}
  virtual void show() {}
  virtual void hide() {}
};

inline constexpr const char* kAppVersion = "1.8.0";
inline constexpr const char* kAppBuild = "20261027-1640";

// A path text that one thread may replace while others copy it. No member fails.
class ProjectPathCell {
 public:
  ProjectPathCell() = default;
  ProjectPathCell(const ProjectPathCell&) = delete;
  ProjectPathCell& operator=(const ProjectPathCell&) = delete;
  ProjectPathCell& operator=(std::string v) {
    std::lock_guard l(m_);
    v_ = std::move(v);
    return *this;
  }
  std::string get() const {
    std::lock_guard l(m_);
    return v_;
  }
  operator std::string() const { return get(); }
  bool empty() const {
    std::lock_guard l(m_);
    return v_.empty();
  }
  void clear() { *this = std::string(); }
  friend bool operator==(const ProjectPathCell& a, const std::string& b) { return a.get() == b; }

 private:
  mutable std::mutex m_;
  std::string v_;
};

struct App {
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Window context, set once by the start hook; null before.
  std::atomic<ShellContext*> ctx{nullptr};

  // Open project and its epoch. Changed only under mu; readable from any
  // thread without mu (listing and status reads must not wait for a long
  // import that holds it).
  ProjectPathCell projectPath;
  std::atomic<uint64_t> projectEpoch{0};

  std::shared_ptr<ResourceServer> resource;

  // The application mutex: guards projectPath/projectEpoch and every
  // read-modify-write of a document's cell data file.
  std::mutex mu;

  std::atomic<bool> allowClose{false};

  // Current speech-server access token ("" before the first launch); replaced
  // under the supervisor's mutex. Neither fails.
  std::string ttsAuthToken() const;
  void setTTSAuthToken(std::string token);

  std::chrono::system_clock::time_point sessionStart{};
  // Set by the start hook once ctx and sessionStart are stored.
  std::atomic<bool> startupDone{false};

  // Speech-server base address ("http://127.0.0.1:9876" unless VOCALD_URL is set).
  std::string ttsServerURL() const;
  // Names the server to talk to (VOCALD_URL): trusted from then on.
  void setTTSServerURL(std::string url);
  // Whether requests may go to the speech server: one that was named, or the
  // one the supervisor launched once it has been seen holding its port and
  // ready. Another program on the port never gets the program's requests.
  bool ttsServerTrusted() const { return ttsServerNamed_.load() || ttsServerVerified_.load(); }
  // Set by the supervisor when it launches its server at `serverURL` (where
  // requests go unless a server was named): not trusted, its verdict pending;
  // requests that need the server wait at most `verdictWait` for it, work
  // that waits for the start itself (waitTTSServerStarted) at most
  // `startBound`, the longest the start can take to reach its verdict.
  void beginTTSServerVerification(const std::string& serverURL, std::chrono::milliseconds verdictWait,
                                  std::chrono::milliseconds startBound);
  // Set by the supervisor: true once its server is verified, false when the
  // verification failed or the server goes. Ends a pending verification.
  void setTTSServerVerified(bool verified);
  // Whether requests may go to the speech server, after waiting (at most the
  // launch's verdictWait) for the verdict on a server the supervisor is still
  // verifying: the server may already answer its health while the supervisor
  // has not yet probed it. Answers at once when no verification is pending.
  // Never fails.
  bool waitTTSServerTrusted();
  // The same, for work that may wait while the server loads its engines (a
  // document conversion): waits for the verdict on a server the supervisor is
  // still starting however long the start takes, at most the launch's
  // startBound. Answers at once when no verification is pending. Never fails.
  bool waitTTSServerStarted();

  // Origin of the page (http://127.0.0.1:<port>), set by the shell before the
  // start hook; "" without a shell. The speech server answers cross-origin
  // requests from this origin only. Neither fails.
  std::string pageOrigin() const;
  void setPageOrigin(std::string origin);

  // Emits a named event to the page; dropped when no shell is attached.
  void emit(const std::string& event, const json& payload = nullptr) const;

  // What the start hook found damaged, for the page to tell the user: a list
  // of {"kind":..., "file":..., "reason":...}, empty when nothing. Neither fails.
  json startProblems() const;
  void addStartProblem(json problem);

 private:
  mutable std::shared_mutex valuesMu_;
  std::string ttsAuthToken_;
  std::string ttsServerURL_ = "http://127.0.0.1:9876";
  std::string pageOrigin_;
  json startProblems_ = json::array();
  std::atomic<bool> ttsServerNamed_{false};
  std::atomic<bool> ttsServerVerified_{false};
  std::mutex verifyMu_;
  std::condition_variable verifyCv_;
  bool verifying_ = false;                   // guarded by verifyMu_
  std::chrono::milliseconds verdictWait_{};  // guarded by verifyMu_
  std::chrono::milliseconds startBound_{};   // guarded by verifyMu_
};

// A new 48-character speech-server access token, stored in the app. Throws
// std::runtime_error when the system's random source fails.
std::string generateTTSToken(App& app);

}  // namespace pell
