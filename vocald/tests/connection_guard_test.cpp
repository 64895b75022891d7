// Clients that open connections and send their request slowly, or never, or
// are refused and hold on, against the real server: they are closed in time
// and never lock out a client that sends its request at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <memory>

#include "harness.h"

using namespace vocald::test;

namespace {

// A raw client socket from `from` (any 127.x.y.z address) to the server.
struct RawClient {
  int fd = -1;
  // receiveBuffer: when given, the socket's receive buffer (SO_RCVBUF), which
  // bounds what the server can send before this client reads.
  RawClient(unsigned short port, const std::string& from = "127.0.0.1", int receiveBuffer = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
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
    size_t evicted;  // the oldest ones closed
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
    for (size_t i = 0; i < c.evicted; ++i)
      EXPECT_TRUE(clients[i]->closedWithin(std::chrono::seconds(5))) << c.what << " #" << i;
    // The rest stay open (the deadline is far away).
    for (size_t i = c.evicted; i < clients.size(); ++i)
      EXPECT_FALSE(clients[i]->closedWithin(std::chrono::milliseconds(0))) << c.what << " #" << i;
  }
}

TEST(VocaldConnections, StreamThatNeverAuthenticatesIsClosedAtTheDeadline) {
  Vocald v(Vocald::Env{{"TTS_HEAD_TIMEOUT_MS", "400"}});
  ASSERT_TRUE(v.waitReady());
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), v.port));
  ws.handshake("127.0.0.1:" + std::to_string(v.port), "/tts/stream");
  // No access message: the server gives up on the connection.
  // (The client's own limit only keeps a failing run from hanging.)
  timeval limit{20, 0};
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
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
