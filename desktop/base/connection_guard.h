#pragma once
// Keeps connections that have not yet sent a complete request, or not yet
// shown the access token, from filling the server: a deadline for the whole
// wait (not per line or per read), and bounds on such waiting connections per
// peer address and in all. Without bounds, it is a deadline for any blocking
// step on a connection (writing an answer). Used by vocald and by the page's
// bridge.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace pell {

class GuardTicket;

struct GuardLimits {
  size_t perPeer = 16;                        // waiting connections one address may hold (SIZE_MAX: any)
  size_t total = 64;                          // waiting connections of all addresses together (SIZE_MAX: any)
  std::chrono::milliseconds deadline{10000};  // from wait() to settle()
};

// The close function of a guard that drops the connections it gives up on:
// wakes the thread blocked on fd (shutdown) and makes that thread's later
// close a reset, so that answer bytes the client never took are discarded
// at once instead of lingering. Leaves fd open; never fails.
void dropConnection(int fd);

// Registry of connections that still wait for a complete request (or to show
// the token). A client that sends its request at once (the desktop program,
// the page) is never refused: a newcomer over a bound closes the oldest
// waiting connection instead, so slow or idle clients cannot lock out prompt
// ones. A watchdog thread closes connections whose deadline passed.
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
  // wait(), with a ticket that settles itself when it goes.
  GuardTicket hold(int fd, const std::string& peer = {});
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

// Settles its ticket when it goes out of scope, or earlier by settle(); an
// empty one (default) holds none. It must go before the descriptor the
// ticket names is closed.
class GuardTicket {
 public:
  GuardTicket() = default;
  GuardTicket(ConnectionGuard& guard, ConnectionGuard::Ticket ticket) : guard_(&guard), ticket_(ticket) {}
  GuardTicket(const GuardTicket&) = delete;
  GuardTicket& operator=(const GuardTicket&) = delete;
  ~GuardTicket() { settle(); }
  // Safe to call more than once.
  void settle() {
    if (guard_) guard_->settle(ticket_);
    guard_ = nullptr;
  }

 private:
  ConnectionGuard* guard_ = nullptr;
  ConnectionGuard::Ticket ticket_ = 0;
};

}  // namespace pell
