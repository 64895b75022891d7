// The three HTTP servers (resource server, page bridge, speech server) over
// real sockets: what a kept-alive client that reads slowly gets, and what a
// malformed request head is answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/embedded.h"
#include "base/subprocess.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/resource_server.h"
#include "shell/bridge_server.h"
#include "support/socket_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define PELL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELL_TEST_ASAN 1
#endif
#endif
#ifdef PELL_TEST_ASAN
// The sanitizer's count of live allocations (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds kHeadDeadline{300};

// A client socket to 127.0.0.1:port from `from` (any 127.x.y.z).
// receiveBuffer: its receive buffer (SO_RCVBUF), which keeps most of an
// answer in the server's send queue until this client reads it. smallSegments:
// the server's send queue stays small too, so that its writes wait for reads.
struct Client {
  int fd = -1;
  Client(int port, const std::string& from, int receiveBuffer = 0, bool smallSegments = false)
      : fd(pell::testing::connectLoopback(port, receiveBuffer, smallSegments, from)) {}
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool send(const std::string& s) const {
    return fd >= 0 && ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads at most `most` bytes of what arrives within `limit`; false at the
  // end of the connection (closed or reset) or when nothing came.
  bool readSome(std::string& into, size_t most, milliseconds limit) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    std::string buf(most, '\0');
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) return false;
    into.append(buf.data(), static_cast<size_t>(n));
    return true;
  }
  // The answer's head, read at once; "" when none came.
  std::string head(std::string& rest) const {
    std::string got;
    size_t end;
    while ((end = got.find("\r\n\r\n")) == std::string::npos)
      if (!readSome(got, 1, std::chrono::seconds(30))) return "";
    rest = got.substr(end + 4);
    return got.substr(0, end + 4);
  }
  // Everything the server sends until it ends the connection, within 30 s.
  std::string all() const {
    std::string got;
    while (readSome(got, 4096, std::chrono::seconds(30))) {
    }
    return got;
  }
};

// The Content-Length of an answer head; -1 when it has none.
long contentLength(const std::string& head) {
  const auto at = head.find("Content-Length: ");
  return at == std::string::npos ? -1 : std::stol(head.substr(at + 16));
}

std::string biggestPageFile() {
  std::string_view biggest;
  size_t size = 0;
  for (const auto& f : embedded::files())
    if (std::string_view(f.name).rfind("page/", 0) == 0 && f.size > size) {
      biggest = f.name;
      size = f.size;
    }
  return std::string(biggest.substr(biggest.empty() ? 0 : 5));
}

struct TempDir {
  stdfs::path path;
  TempDir() {
    std::string t = (stdfs::temp_directory_path() / "pell-served-XXXXXX").string();
    path = ::mkdtemp(t.data()) ? t : "";
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
};

// The real speech server on a free port, with the given head deadline,
// serving files of `voices` under /file/.
class SpeechServer {
 public:
  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
  int port = 0;

  SpeechServer(const stdfs::path& dir, milliseconds headDeadline) {
    const char* bin = std::getenv("PELL_BINARY_DIR");
    const std::string program = bin ? std::string(bin) + "/bin/vocald" : "";
    if (program.empty() || !stdfs::exists(program)) return;
    for (int attempt = 0; attempt < 3 && !ready(); ++attempt) {
      stop();
      port = testing::freePort();
      std::vector<std::string> env = proc::currentEnvironment();
      for (std::string kv : {"TTS_PORT=" + std::to_string(port), std::string("TTS_HOST=127.0.0.1"),
                             "TTS_PID_FILE=" + (dir / "vocald.pid").string(),
                             "TTS_PARENT_PID=" + std::to_string(::getpid()), std::string("TTS_AUTH_TOKEN=") + kToken,
                             std::string("TTS_ENGINES="), "TTS_EXTERN_VOICE_DIR=" + (dir / "voices").string(),
                             "TTS_HEAD_TIMEOUT_MS=" + std::to_string(headDeadline.count()), "TMPDIR=" + dir.string(),
                             std::string("TTS_LOG_LEVEL=WARNING")})
        env.push_back(kv);
      try {
        child_ = proc::spawn({{program}, proc::dedupeEnvironment(env), "", false, true});
      } catch (const std::exception&) {
        return;
      }
      for (int i = 0; i < 400 && !ready() && !exited(); ++i) std::this_thread::sleep_for(milliseconds(50));
    }
  }
  ~SpeechServer() { stop(); }
  bool ready() const {
    if (!child_ || port == 0) return false;
    Client c(port, "127.0.0.1");
    if (!c.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n"))
      return false;
    return c.all().find("\"status\":\"ready\"") != std::string::npos;
  }

 private:
  bool exited() const { return child_ && ::waitpid(child_->pid, nullptr, WNOHANG) == child_->pid; }
  void stop() {
    if (!child_) return;
    ::kill(child_->pid, SIGKILL);
    proc::waitChild(child_->pid);
    child_.reset();
  }
  std::optional<proc::Child> child_;
};

// The three servers, each with a short head deadline.
struct Servers {
  TempDir dir;
  App app;
  Bindings bindings;
  ResourceServer resource{ResourceLimits{kHeadDeadline}};
  BridgeServer bridge{app, bindings, BridgeLimits{kHeadDeadline}};
  std::unique_ptr<SpeechServer> speech;
  std::string resourceHost, bridgeHost, speechHost;

  // A file of `size` bytes as a cell's audio and as a speech-server file.
  explicit Servers(size_t size) {
    stdfs::create_directories(dir.path / "audio");
    stdfs::create_directories(dir.path / "voices");
    const std::string data(size, 'a');
    std::ofstream(dir.path / "audio" / "long.wav", std::ios::binary) << data;
    std::ofstream(dir.path / "voices" / "long.wav", std::ios::binary) << data;
    resource.setProject((dir.path / "audio").string(), 1);
    if (resource.ensureStarted()) resourceHost = resource.localAddr();
    bridge.start();
    bridgeHost = "127.0.0.1:" + std::to_string(bridge.port());
    speech = std::make_unique<SpeechServer>(dir.path, kHeadDeadline);
    if (speech->ready()) speechHost = "127.0.0.1:" + std::to_string(speech->port);
  }
  bool up() const { return !resourceHost.empty() && !speechHost.empty(); }
};

int portOf(const std::string& host) { return std::stoi(host.substr(host.find(':') + 1)); }

struct Asked {
  const char* what;
  std::string host;
  std::string request;  // kept alive: no Connection: close, as browsers ask
};

std::vector<Asked> longAnswers(const Servers& s) {
  const std::string page = biggestPageFile();
  auto get = [](const std::string& target, const std::string& host, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
  };
  return {
      {"resource server: cell audio", s.resourceHost,
       get("/resource/project/1/long.wav?token=" + s.resource.token(), s.resourceHost)},
      {"bridge: the page's biggest file, without the token", s.bridgeHost, get("/" + page, s.bridgeHost)},
      {"bridge: the page's biggest file, with the token", s.bridgeHost,
       get("/" + page, s.bridgeHost, "X-Pell-Token: " + s.bridge.token() + "\r\n")},
      {"speech server: a file, without the token", s.speechHost, get("/file/long.wav", s.speechHost)},
      {"speech server: a file, with the token", s.speechHost,
       get("/file/long.wav", s.speechHost, "X-TTS-Auth: " + std::string(SpeechServer::kToken) + "\r\n")},
  };
}

// A kept-alive answer that the client reads more slowly than the head
// deadline, with a receive buffer so small that most of it waits in the
// server's send queue after the server's last write: the client gets all of
// it, also when newcomers crowd the server past its bounds of waiting
// connections meanwhile (16 per address, 64 in all).
TEST(ServedAnswers, KeptAliveAnswerReadSlowerThanTheDeadlineArrivesWhole) {
  Servers servers(512 * 1024);
  ASSERT_TRUE(servers.up()) << "a server did not start (is vocald built?)";
  for (bool newcomers : {false, true}) {
    for (const auto& a : longAnswers(servers)) {
      SCOPED_TRACE(std::string(a.what) + (newcomers ? ", newcomers over the bounds" : ""));
      Client reader(portOf(a.host), "127.0.0.1", 4096);
      ASSERT_TRUE(reader.send(a.request));
      std::string body;
      const std::string head = reader.head(body);
      ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
      const long length = contentLength(head);
      ASSERT_GT(length, 256 * 1024);
      // Newcomers come once the reader is under way.
      std::vector<std::unique_ptr<Client>> crowd;
      auto crowdIn = [&] {
        const std::string partial = "GET / HTTP/1.1\r\nHost: " + a.host + "\r\n";
        for (int i = 0; i < 90; ++i) {
          const std::string from = i < 20 ? "127.0.0.1" : "127.0.4." + std::to_string(i);
          crowd.push_back(std::make_unique<Client>(portOf(a.host), from));
          crowd.back()->send(partial);
        }
      };
      const auto start = std::chrono::steady_clock::now();
      while (body.size() < static_cast<size_t>(length) && reader.readSome(body, 4096, std::chrono::seconds(30))) {
        if (newcomers && crowd.empty() && body.size() >= 64 * 1024) crowdIn();
        std::this_thread::sleep_for(milliseconds(10));
      }
      EXPECT_EQ(body.size(), static_cast<size_t>(length));
      EXPECT_GT(std::chrono::steady_clock::now() - start, kHeadDeadline);
    }
  }
}

TEST(ServedAnswers, MalformedHeadIsAnswered400) {
  Servers servers(16);
  ASSERT_TRUE(servers.up()) << "a server did not start (is vocald built?)";
  struct Case {
    const char* what;
    std::string head;
  } cases[] = {
      {"a header line without a colon", "GET / HTTP/1.1\r\nHost: %h\r\nno colon here\r\n\r\n"},
      {"a request line that is not one", "GARBAGE\r\n\r\n"},
  };
  for (const auto& c : cases) {
    for (const std::string& host : {servers.resourceHost, servers.bridgeHost, servers.speechHost}) {
      SCOPED_TRACE(std::string(c.what) + " at " + host);
      std::string head = c.head;
      if (auto at = head.find("%h"); at != std::string::npos) head.replace(at, 2, host);
      Client client(portOf(host), "127.0.0.1");
      ASSERT_TRUE(client.send(head));
      const std::string got = client.all();
      EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 400 Bad Request");
    }
  }
}

size_t allocatedBytes() {
#ifdef PELL_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// Clients of the page's biggest file that stop reading once the answer has
// begun: the file is sent from the program's own bytes, not from a copy per
// request (which many such clients would multiply).
TEST(ServedAnswers, PageFilesAreNotCopiedPerRequest) {
  const std::string page = biggestPageFile();
  const auto file = embedded::find("page/" + page);
  ASSERT_TRUE(file);
  ASSERT_GT(file->size(), 128u * 1024) << "too small to tell";
  App app;
  Bindings bindings;
  BridgeServer bridge(app, bindings);
  ASSERT_NO_THROW(bridge.start());
  const std::string host = "127.0.0.1:" + std::to_string(bridge.port());
  const size_t before = allocatedBytes();
  std::vector<std::unique_ptr<Client>> readers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::make_unique<Client>(bridge.port(), "127.0.0.1", 4096, true));
    ASSERT_TRUE(readers.back()->send("GET /" + page + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  }
  // Each answer has begun and waits for its reader.
  for (auto& r : readers) {
    std::string rest;
    ASSERT_FALSE(r->head(rest).empty());
  }
  const size_t grown = allocatedBytes() - std::min(before, allocatedBytes());
  EXPECT_LT(grown, readers.size() * file->size() / 2);
}

}  // namespace
}  // namespace pell
