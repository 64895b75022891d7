// Clients that open connections and send their request slowly, or never, or
// are refused and hold on, against the real server: they are closed in time
// and never lock out a client that sends its request at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "harness.h"
#include "tests/support/socket_support.h"

using namespace vocald::test;

namespace {

// A raw client socket from `from` (any 127.x.y.z address) to the server.
struct RawClient {
  int fd = -1;
  // receiveBuffer: when given, the socket's receive buffer (SO_RCVBUF), which
  // bounds what the server can send before this client reads.
  RawClient(unsigned short port, const std::string& from = "127.0.0.1", int receiveBuffer = 0)
      : fd(pell::testing::connectLoopback(port, receiveBuffer, false, from)) {}
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  bool send(const std::string& s) {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Waits up to `limit` for the server to close the connection.
  bool closedWithin(std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  }
  // Waits up to `limit` for the server to end the connection (close or reset
  // it), without reading what it sent.
  bool endedWithin(std::chrono::milliseconds limit) const {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
};

std::string partialHead(unsigned short port) {
  return "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

}  // namespace

TEST(VocaldConnections, HeadDrippedLineByLineIsClosedAtTheDeadline) {
  Vocald v(Vocald::Env{{"TTS_HEAD_TIMEOUT_MS", "400"}});
  ASSERT_TRUE(v.waitReady());
  RawClient c(v.port);
  ASSERT_GE(c.fd, 0);
  ASSERT_TRUE(c.send(partialHead(v.port)));
  // One more header line each 100 ms never completes the head; each line
  // used to restart the wait.
  int lines = 0;
  bool closed = false;
  while (!closed && lines < 100) {
    closed = c.closedWithin(std::chrono::milliseconds(100));
    if (!closed && !c.send("X-Drip-" + std::to_string(lines++) + ": 1\r\n")) closed = true;
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(lines, 30);
}

TEST(VocaldConnections, StalledClientsDoNotLockOutPromptOnes) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  // More stalled connections than the server has slots, all from one address.
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 140; ++i) {
    auto c = std::make_unique<RawClient>(v.port);
    if (c->fd >= 0) c->send(partialHead(v.port));
    stalled.push_back(std::move(c));
  }
  for (int round = 0; round < 3; ++round) {
    auto health = v.request(http::verb::get, "/health");
    EXPECT_EQ(health.status, 200);
    auto voices = v.request(http::verb::get, "/voices/native");
    EXPECT_EQ(voices.status, 200);
    EXPECT_EQ(voices.body.rfind("{\"total\":", 0), 0u);
  }
}

TEST(VocaldConnections, WaitingConnectionsAreBoundedPerAddressAndInAll) {
  struct Case {
    const char* what;
    int addresses;   // 127.0.1.1, 127.0.1.2, ...
    int perAddress;  // connections from each
    size_t evicted;  // how many give way (the oldest whose head the server has read)
  } cases[] = {
      {"one address", 1, 20, 4},     // 16 per address
      {"many addresses", 70, 1, 6},  // 64 in all
  };
  for (auto& c : cases) {
    Vocald v;
    ASSERT_TRUE(v.waitReady());
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int a = 0; a < c.addresses; ++a) {
      std::string from = "127.0.1." + std::to_string(a + 1);
      for (int i = 0; i < c.perAddress; ++i) {
        clients.push_back(std::make_unique<RawClient>(v.port, from));
        ASSERT_GE(clients.back()->fd, 0);
        ASSERT_TRUE(clients.back()->send(partialHead(v.port)));
      }
    }
    auto closed = [&] {
      size_t n = 0;
      for (auto& client : clients) n += client->closedWithin(std::chrono::milliseconds(0));
      return n;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (closed() < c.evicted && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The rest stay open (the deadline is far away).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(closed(), c.evicted) << c.what;
  }
}

TEST(VocaldConnections, StreamThatNeverAuthenticatesIsClosedAtTheDeadline) {
  Vocald v(Vocald::Env{{"TTS_HEAD_TIMEOUT_MS", "400"}});
  ASSERT_TRUE(v.waitReady());
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), v.port));
  ws.handshake("127.0.0.1:" + std::to_string(v.port), "/tts/stream");
  // No access message: the server gives up on the connection. The read
  // waits on a socket timeout for ever, so it starts only once something
  // came (the end, or a frame the server should not have sent).
  pollfd p{ws.next_layer().native_handle(), POLLIN | POLLRDHUP, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "still open after 10 s";
  beast::flat_buffer buf;
  beast::error_code ec;
  ws.read(buf, ec);
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset || ec == websocket::error::closed)
      << ec.message();
}

namespace {

// Waits up to `limit` for something to read on fd (an answer, or the end).
bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// A stream client that sends a wrong access message, waits for the refusal,
// and then neither reads on nor answers the server's close.
struct RefusedStream {
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
  explicit RefusedStream(unsigned short port) {
    beast::error_code ec;
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) ws.handshake("127.0.0.1:" + std::to_string(port), "/tts/stream", ec);
    if (!ec) ws.write(net::buffer(authJson("x")), ec);
    if (!ec) readable(ws.next_layer().native_handle(), std::chrono::seconds(5));
  }
  // Waits up to `limit` for the server to drop the connection, reading (and
  // never answering) what it sends first.
  bool droppedWithin(std::chrono::milliseconds limit) {
    const int fd = ws.next_layer().native_handle();
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
    }
  }
};

// The wanted answer of a short stream with the token.
void expectStreamServed(unsigned short port, const std::string& what) {
  auto r = streamExchange(port, authJson(), requestJson("Still served.", "system:en_US:English (America)"));
  ASSERT_FALSE(r.texts.empty()) << what;
  EXPECT_EQ(r.texts.back(), json({{"event", "done"}})) << what;
  EXPECT_FALSE(r.samples.empty()) << what;
}

}  // namespace

// More refused clients than the server has connections, one after the other,
// each holding its connection open as long as it may once refused: clients
// with the token are still served.
TEST(VocaldConnections, RefusedClientsDoNotCrowdOutOnesWithTheToken) {
  struct Case {
    const char* what;
    std::function<std::shared_ptr<void>(unsigned short port)> open;
  } cases[] = {
      {"streams with a wrong token that never answer the close",
       [](unsigned short port) { return std::make_shared<RefusedStream>(port); }},
      {"uploads without the token that never send their body",
       [](unsigned short port) {
         auto c = std::make_shared<RawClient>(port);
         c->send("POST /convert HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 1000000\r\n\r\n");
         readable(c->fd, std::chrono::seconds(5));  // the refusal
         return c;
       }},
  };
  for (auto& c : cases) {
    Vocald v;
    ASSERT_TRUE(v.waitReady());
    std::vector<std::shared_ptr<void>> held;
    for (int i = 0; i < 140; ++i) held.push_back(c.open(v.port));
    // A connection closed at once throws.
    EXPECT_NO_THROW(expectStreamServed(v.port, c.what)) << c.what;
    int status = 0;
    EXPECT_NO_THROW(status = v.request(http::verb::get, "/voices/native").status) << c.what;
    EXPECT_EQ(status, 200) << c.what;
  }
}

TEST(VocaldConnections, RefusedStreamIsClosedAtTheDeadline) {
  Vocald v(Vocald::Env{{"TTS_HEAD_TIMEOUT_MS", "400"}});
  ASSERT_TRUE(v.waitReady());
  RefusedStream s(v.port);
  // The server's close used to wait for the client's answer without end.
  EXPECT_TRUE(s.droppedWithin(std::chrono::seconds(10)));
}

TEST(VocaldConnections, ClientsThatAskAndNeverReadAreDroppedAndCallsStillServed) {
  struct Case {
    const char* what;
    bool token;   // the requests show the token
    int clients;  // each with a tiny receive window, pipelining 20 requests and never reading
  } cases[] = {
      {"without the token, more clients than the server serves at once", false, 135},
      {"with the token", true, 20},
  };
  for (const auto& c : cases) {
    Vocald v(Vocald::Env{{"TTS_HEAD_TIMEOUT_MS", "1000"}, {"TTS_WRITE_TIMEOUT_MS", "300"}});
    ASSERT_TRUE(v.waitReady());
    writeFile(v.dir.path + "/voices/big.wav", std::string(1u << 20, 'x'));
    std::string requests;
    for (int i = 0; i < 20; ++i)
      requests += "GET /file/big.wav HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(v.port) + "\r\n" +
                  (c.token ? std::string("X-TTS-Auth: ") + kToken + "\r\n" : "") + "\r\n";
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < c.clients; ++i) {
      stalled.push_back(std::make_unique<RawClient>(v.port, "127.0.0.1", 4096));
      stalled.back()->send(requests);
    }
    // A request with the token is still answered, and promptly.
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    EXPECT_NO_THROW(status = v.request(http::verb::get, "/voices/native").status) << c.what;
    EXPECT_EQ(status, 200) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
    // Every client that stopped reading is dropped.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (size_t i = 0; i < stalled.size(); ++i) {
      const auto left =
          std::max(std::chrono::milliseconds(0),
                   std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      EXPECT_TRUE(stalled[i]->endedWithin(left)) << c.what << " #" << i;
    }
  }
}

namespace {

// Clients that pipeline requests and never read, each connecting again as
// soon as the server drops it, until the test ends.
class ReconnectingStallers {
 public:
  // spread: each from an address of its own (127.0.x.y), else all from 127.0.0.1.
  ReconnectingStallers(unsigned short port, int count, const std::string& requests, bool spread)
      : thread_([=, this] { run(port, count, requests, spread); }) {}
  ~ReconnectingStallers() {
    stop_ = true;
    thread_.join();
  }
  // Waits up to `limit` until the server has dropped `n` of them.
  bool droppedAtLeast(int n, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (dropped_ < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return dropped_ >= n;
  }

 private:
  void run(unsigned short port, int count, const std::string& requests, bool spread) {
    std::vector<std::unique_ptr<RawClient>> clients(count);
    std::vector<pollfd> polled(count);
    while (!stop_) {
      for (int i = 0; i < count; ++i) {
        if (!clients[i] || clients[i]->fd < 0) {
          const std::string from = "127.0." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200);
          clients[i] = std::make_unique<RawClient>(port, spread ? from : "127.0.0.1", 4096);
          clients[i]->send(requests);
        }
        polled[i] = {clients[i]->fd, POLLRDHUP, 0};
      }
      if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
      for (int i = 0; i < count; ++i) {
        if (polled[i].revents == 0) continue;
        clients[i].reset();
        ++dropped_;
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

// The status line of a request with the token, sent at once on a connection
// of its own; empty when no answer came within 30 s.
std::string promptStatus(unsigned short port, const std::string& target) {
  RawClient c(port);
  if (!c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-TTS-Auth: " + kToken +
              "\r\nConnection: close\r\n\r\n"))
    return "not sent";
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{c.fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.substr(0, got.find("\r\n"));
}

}  // namespace

// Stalled clients that come back as soon as they are dropped keep newcomers
// arriving without pause; requests sent at once, several together as the
// page sends them, are still answered, every one.
TEST(VocaldConnections, PromptClientsAreAnsweredWhileStalledClientsReconnect) {
  struct Case {
    const char* what;
    bool spread;
  } cases[] = {{"stalled clients from the prompt clients' own address", false},
               {"stalled clients from addresses of their own", true}};
  for (const auto& c : cases) {
    Vocald v;
    ASSERT_TRUE(v.waitReady());
    writeFile(v.dir.path + "/voices/big.wav", std::string(1u << 20, 'x'));
    std::string requests;
    for (int i = 0; i < 20; ++i)
      requests += "GET /file/big.wav HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(v.port) + "\r\n\r\n";
    ReconnectingStallers stalled(v.port, 135, requests, c.spread);
    ASSERT_TRUE(stalled.droppedAtLeast(200, std::chrono::seconds(20))) << c.what;
    int answered = 0;
    for (int round = 0; round < 4; ++round) {
      std::vector<std::future<std::string>> statuses;
      for (int i = 0; i < 10; ++i)
        statuses.push_back(std::async(std::launch::async, [&] { return promptStatus(v.port, "/voices/native"); }));
      for (auto& s : statuses) answered += s.get() == "HTTP/1.1 200 OK";
    }
    EXPECT_EQ(answered, 40) << c.what;
  }
}
