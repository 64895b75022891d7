#pragma once
// Keeps connections that have not yet sent a complete request from filling the
// server: a deadline for the whole request (not per line or per read), and
// bounds on such waiting connections per peer address and in all. Used by
// vocald and by the page's bridge.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace pell {

struct GuardLimits {
  size_t perPeer = 16;                        // waiting connections one address may hold
  size_t total = 64;                          // waiting connections of all addresses together
  std::chrono::milliseconds deadline{10000};  // from wait() to settle()
};

// Registry of connections that still wait for a complete request. A client
// that sends its request at once (the desktop program, the page) is never
// refused: a newcomer over a bound closes the oldest waiting connection
// instead, so slow or idle clients cannot lock out prompt ones. A watchdog
// thread closes connections whose deadline passed.
class ConnectionGuard {
 public:
  using Ticket = uint64_t;
  // close(fd) is called, under the guard's lock, for a waiting connection that
  // must give way or ran out of time; it must only wake the connection's
  // thread (shutdown), never close the descriptor, which that thread owns and
  // closes only after settle().
  ConnectionGuard(GuardLimits limits, std::function<void(int fd)> close);
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // Registers fd of `peer` as waiting; evicts older waiting ones over the bounds.
  // Answers the ticket for settle(); never fails.
  Ticket wait(int fd, const std::string& peer);
  // The connection has sent a complete request (or is leaving): no longer
  // waiting. Safe to call more than once.
  void settle(Ticket t);
  // How many connections wait now (tests).
  size_t waiting() const;

 private:
  struct Entry {
    Ticket ticket;
    int fd;
    std::string peer;
    std::chrono::steady_clock::time_point deadline;
  };
  void watch();

  GuardLimits limits_;
  std::function<void(int)> close_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Entry> waiting_;  // oldest first, so deadlines ascend too
  Ticket next_ = 1;
  bool stop_ = false;
  std::thread watchdog_;
};

}  // namespace pell
