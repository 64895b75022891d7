#pragma once
// Runs fake_mirror.py (a model mirror on loopback with injectable faults) for
// one test and talks to its control paths.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/http_client.h"
#include "base/json.h"
#include "base/subprocess.h"
#include "support/child_support.h"

namespace pell::testing {

// `n` bytes of reproducible noise, different per seed: mirror file contents.
inline std::string noiseBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The whole file; empty when it cannot be read.
inline std::string fileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FakeMirror {
 public:
  // Serves the files under root as /<any mirror>/<path>.
  explicit FakeMirror(const std::filesystem::path& root) {
    std::string src = std::getenv("PELL_SOURCE_DIR") ? std::getenv("PELL_SOURCE_DIR") : "";
    if (src.empty()) {
      std::string here = __FILE__;
      src = here.substr(0, here.rfind("/desktop/tests/support/"));
    }
    // Debian's interpreter directly: a version manager's shim costs seconds per start.
    const std::string py = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string line;
    try {
      const StartedChild child =
          startUntilFirstLine({py, src + "/desktop/tests/support/fake_mirror.py", root.string()}, true);
      pid_ = child.pid;
      line = child.firstLine;
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << "fake mirror: " << e.what();
      return;
    }
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) ADD_FAILURE() << "fake mirror printed no port";
  }
  ~FakeMirror() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  FakeMirror(const FakeMirror&) = delete;
  FakeMirror& operator=(const FakeMirror&) = delete;

  int port() const { return port_; }
  // Base URL of one named mirror, e.g. base("m1") -> http://127.0.0.1:P/m1
  std::string base(const std::string& mirror) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + mirror;
  }
  // Sets the fault of one request path (see fake_mirror.py).
  void fault(const std::string& path, json spec) const {
    spec["path"] = path;
    post("/_fault", spec.dump());
  }
  void reset() const { post("/_reset", ""); }
  // Requests seen so far: [{"path", "range", "proxied", "host"}].
  json requests() const {
    auto r = http::getDirect("http://127.0.0.1:" + std::to_string(port_) + "/_log", std::chrono::seconds(5));
    return r.ok ? json::parse(r.body) : json::array();
  }

 private:
  void post(const std::string& path, const std::string& body) const {
    http::Request q;
    q.method = "POST";
    q.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    q.body = body;
    q.direct = true;
    q.timeout = std::chrono::seconds(5);
    auto r = http::perform(q);
    EXPECT_TRUE(r.ok && r.status == 200) << "mirror control " << path << ": " << r.error;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace pell::testing
