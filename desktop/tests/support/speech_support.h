#pragma once
// Helpers for tests of the speech-server supervisor and the model checks.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "core/app.h"
#include "speech/supervisor.h"
#include "support/socket_support.h"

namespace pell::testing {

namespace stdfs = std::filesystem;

// A fresh folder removed at the end of the test.
struct TempDir {
  stdfs::path path;
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "pelltest-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
};

// Records every event the application emits.
struct EventLog : ShellContext {
  std::mutex m;
  std::vector<std::pair<std::string, json>> events;
  // Called with each event as it is sent, on the sender's thread (set before
  // anything is sent): sees the sender's state at that moment.
  std::function<void(const std::string&, const json&)> onEmit;
  void emit(const std::string& e, const json& p) override {
    if (onEmit) onEmit(e, p);
    std::lock_guard l(m);
    events.emplace_back(e, p);
  }
  void setWindowSize(int, int) override {}
  void centreWindow() override {}
  void quit() override {}
  void logError(const std::string&) override {}
  std::vector<std::pair<std::string, json>> snapshot() {
    std::lock_guard l(m);
    return events;
  }
  // "tts:status starting", "tts:error <text>", ... in order.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& [e, p] : snapshot()) {
      if (e == "tts:status" && p.is_object()) {
        std::string s = e + " " + p.value("status", "");
        if (p.contains("engines")) s += " " + p["engines"].dump();
        out.push_back(s);
      } else {
        out.push_back(e + " " + (p.is_string() ? p.get<std::string>() : p.dump()));
      }
    }
    return out;
  }
};

// Polls until `pred` holds or the limit passes; answers the last value.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A socket listening on 127.0.0.1:port, closed with the object.
struct Listener {
  int fd = -1;
  explicit Listener(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1024) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

inline std::string sourceDir() {
  if (const char* s = std::getenv("PELL_SOURCE_DIR"); s && *s) return s;
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/desktop/tests/support/"));
}

inline std::string fakeVocaldPath() { return sourceDir() + "/desktop/tests/support/fake_vocald.py"; }

// Scripts the fake speech server that the supervisor launches next (see
// fake_vocald.py). It is a file beside the server's pid file: the supervisor
// passes the server none of the test's own variables.
inline void scriptFakeVocald(const json& script) {
  const stdfs::path file = stdfs::path(ttsPidFilePath()).parent_path() / "fake_vocald.json";
  stdfs::create_directories(file.parent_path());
  fs::writeFileAtomic(file, script.dump());
}

// Supervisor timings short enough for a fake server on `port`, and the
// supervisor's telemetry silenced (a test sets the hooks it checks afterwards).
// Undo with ttsTimings() = {} and ttsTelemetry() = {}.
inline void fastSupervisor(int port) {
  using namespace std::chrono_literals;
  auto& t = ttsTimings();
  t.port = port;
  t.pollInterval = 50ms;
  t.readyTimeout = 10s;
  t.healthTimeout = 500ms;
  t.portProbeTimeout = 100ms;
  t.stopGrace = 2s;
  t.voiceSyncDelay = 1ms;
  t.staleGrace = 200ms;
  t.staleAfterKill = 50ms;
  t.restartPortPause = 50ms;
  auto& tel = ttsTelemetry();
  tel.launch = [](auto&&...) {};
  tel.crashed = [](auto&&...) {};
  tel.engineLoadFailed = [](auto&&...) {};
  tel.syncVoices = [](App&) {};
}

}  // namespace pell::testing
