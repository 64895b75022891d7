#pragma once
// An HTTP server on a free loopback port run by its own thread: the common part
// of the scripted peers (speech server, log service, update API) in the tests.
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace pell::testing {

// Add the handlers to `server`, then start(). Declare it as the owner's last
// member, so that it stops (and no handler runs) before the owner's other
// members go away.
class LoopbackHttp {
 public:
  httplib::Server server;

  LoopbackHttp() = default;
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;
  ~LoopbackHttp() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Binds a free port on 127.0.0.1 and serves; returns once the server runs.
  void start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  int port() const { return port_; }
  std::string url(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_);
  }

 private:
  int port_ = 0;
  std::thread thread_;
};

}  // namespace pell::testing
