// Which waiting connection gives way to a newcomer over the guard's bounds:
// connections are socket pairs, "receiving" ones have bytes their server side
// has not read yet.
#include "base/connection_guard.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pell {
namespace {

// One connection: `server` is what the guard watches, `client` the other end.
struct Pair {
  int server = -1, client = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      server = fds[0];
      client = fds[1];
    }
  }
  ~Pair() {
    ::close(server);
    ::close(client);
  }
  // The client sends what its server side has not read yet.
  void send(const std::string& s) const { ASSERT_EQ(::write(client, s.data(), s.size()), ssize_t(s.size())); }
  // The server side reads everything sent so far.
  void drain() const {
    char buf[4096];
    while (::recv(server, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
};

// Records the connections the guard gives up on (called under its lock).
struct Closed {
  std::vector<int> fds;
  std::function<void(int)> fn() {
    return [this](int fd) { fds.push_back(fd); };
  }
  bool has(int fd) const { return std::find(fds.begin(), fds.end(), fd) != fds.end(); }
};

constexpr std::chrono::milliseconds kFar{600000};  // no deadline passes during a case

const std::string kHead = "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n";

TEST(ConnectionGuard, NewcomerOverABoundClosesTheOldestThatIsNotReceiving) {
  enum State {
    kIdle,         // nothing sent, or all of it read (stalled within its head)
    kReceiving,    // its request is arriving: bytes unread
    kRequestRead,  // its request was read (no token); more bytes unread
    kReadSoon,     // receiving, until its thread reads the request while the newcomer waits
    kReading,      // its thread has read the bytes and is making a head of them
  };
  struct Waiting {
    std::string peer;
    State state;
  };
  constexpr std::chrono::milliseconds kCatchUp{300};
  struct Case {
    const char* what;
    GuardLimits limits;
    std::vector<Waiting> waiting;  // in the order they came
    std::string newcomer;          // its peer
    std::vector<size_t> closed;    // which waiting ones give way
  } cases[] = {
      {"idle ones: the oldest", {2, 64, kFar, kCatchUp}, {{"a", kIdle}, {"a", kIdle}}, "a", {0}},
      {"one receiving its request is passed over",
       {2, 64, kFar, kCatchUp},
       {{"a", kReceiving}, {"a", kIdle}},
       "a",
       {1}},
      {"one whose thread is reading its request is passed over",
       {2, 64, kFar, kCatchUp},
       {{"a", kReading}, {"a", kIdle}},
       "a",
       {1}},
      {"one whose request was read gives way though more arrives",
       {2, 64, kFar, kCatchUp},
       {{"a", kReceiving}, {"a", kRequestRead}},
       "a",
       {1}},
      {"all receiving: the newcomer waits until one's request is read, and that one gives way",
       {2, 64, kFar, std::chrono::seconds(10)},
       {{"a", kReceiving}, {"a", kReadSoon}},
       "a",
       {1}},
      {"all receiving past the catch-up time: the oldest, so that the bound holds",
       {2, 64, kFar, kCatchUp},
       {{"a", kReceiving}, {"a", kReceiving}},
       "a",
       {0}},
      {"per address: only that address's connections",
       {2, 64, kFar, kCatchUp},
       {{"b", kIdle}, {"a", kReceiving}, {"a", kIdle}},
       "a",
       {2}},
      {"under both bounds: nobody", {2, 64, kFar, kCatchUp}, {{"b", kIdle}, {"a", kIdle}}, "a", {}},
      {"in all: any address", {16, 3, kFar, kCatchUp}, {{"a", kReceiving}, {"b", kIdle}, {"c", kReceiving}}, "d", {1}},
      {"in all, all receiving past the catch-up time: the oldest",
       {16, 3, kFar, kCatchUp},
       {{"a", kReceiving}, {"b", kReceiving}, {"c", kReceiving}},
       "d",
       {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Closed closed;
    ConnectionGuard guard(c.limits, closed.fn());
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::thread> readers;
    for (const auto& w : c.waiting) {
      pairs.push_back(std::make_unique<Pair>());
      const Pair& p = *pairs.back();
      const auto t = guard.wait(p.server, w.peer);
      if (w.state != kIdle && w.state != kReading) p.send(kHead);
      if (w.state == kRequestRead) guard.requestRead(t);
      if (w.state == kReading) guard.reading(t, true);
      if (w.state == kReadSoon)
        readers.emplace_back([&p] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          p.drain();
        });
    }
    Pair newcomer;
    guard.wait(newcomer.server, c.newcomer);
    for (auto& r : readers) r.join();
    std::vector<int> want;
    for (size_t i : c.closed) want.push_back(pairs[i]->server);
    EXPECT_EQ(closed.fds, want);
    EXPECT_EQ(guard.waiting(), c.waiting.size() + 1 - c.closed.size());
  }
}

// Stalled clients that reconnect as soon as they are closed, as fast as the
// server accepts them: a prompt client's request, sent at once, is read and
// judged before it could be closed, however many of them come meanwhile.
TEST(ConnectionGuard, APromptClientOutlastsStalledOnesThatReconnect) {
  struct Case {
    const char* what;
    bool pipelining;  // the stalled clients send requests without the token (read by the server), else nothing
  } cases[] = {{"idle stalled clients", false}, {"stalled clients pipelining requests without the token", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Closed closed;
    ConnectionGuard guard(GuardLimits{16, 64, kFar}, closed.fn());
    std::map<int, std::unique_ptr<Pair>> stalled;  // by the server side
    size_t seen = 0;
    // Each newcomer over the bound closes one, which comes back as the next.
    auto connectStalled = [&] {
      auto p = std::make_unique<Pair>();
      const int fd = p->server;
      const auto t = guard.wait(fd, "127.0.0.1");
      if (c.pipelining) {
        p->send(kHead + kHead);
        guard.requestRead(t);
      }
      stalled[fd] = std::move(p);
      for (; seen < closed.fds.size(); ++seen) stalled.erase(closed.fds[seen]);
    };
    for (int i = 0; i < 16; ++i) connectStalled();
    Pair prompt;
    const auto ticket = guard.wait(prompt.server, "127.0.0.1");
    prompt.send(kHead);
    // 500 stalled ones come while its thread has not read the request yet,
    // 500 more while the thread makes a head of what it read.
    for (int i = 0; i < 1000 && !closed.has(prompt.server); ++i) {
      if (i == 500) {
        guard.reading(ticket, true);
        prompt.drain();
      }
      connectStalled();
      ASSERT_LE(guard.waiting(), 16u);
    }
    EXPECT_FALSE(closed.has(prompt.server));
    guard.settle(ticket);
  }
}

}  // namespace
}  // namespace pell
