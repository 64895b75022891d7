#pragma once
// Keeps connections that have not yet sent a complete request, or not yet
// shown the access token, from filling the server: a deadline for the whole
// wait (not per line or per read), and bounds on such waiting connections per
// peer address and in all. Without bounds, it is a deadline for any blocking
// step on a connection (writing an answer). Used by vocald, the page's bridge
// and the resource server.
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
  // How long a newcomer waits for the server to read the requests arriving
  // on waiting connections, when no other can give way, before the oldest does.
  std::chrono::milliseconds catchUp{2000};
};

// The close function of a guard that drops the connections it gives up on:
// wakes the thread blocked on fd (shutdown) and makes that thread's later
// close a reset, so that answer bytes the client never took are discarded
// at once instead of lingering. Leaves fd open; never fails.
void dropConnection(int fd);

// What became of an answer that a connection still had on its way to the
// client (waitUntilTaken).
enum class Delivery {
  taken,    // the client has taken all of it, or sent more (its next request, or its end)
  stalled,  // the client took none of it for the whole stall limit
  // The connection was woken (shutdown: a guard gave up on it) or broke ...
  ended,    // ... while the client was reading the rest
  ignored,  // ... and the client had not read any of it (beyond what its receive buffer took at once)
};

// Waits until the client has taken everything written to fd: the socket's
// send queue is empty. A write returns once the bytes are queued, and on a
// kept-alive connection a client may take long to read the tail; until it
// has, the answer is not over. Each time the client takes some, it has
// `stall` again. Returns at once when the client sends more: what it sent is
// to be read. Polls the queue (no event says "empty"); never fails.
Delivery waitUntilTaken(int fd, std::chrono::milliseconds stall);

// Withdraws the reset that dropConnection arranged: the descriptor's close
// then delivers what was written before its FIN, as any close does. For a
// connection given up between requests, whose last answer is complete; call
// it only once no guard can drop fd any more (its tickets settled). Never fails.
void keepWhatWasWritten(int fd);

// Registry of connections that still wait for a complete request (or to show
// the token). A newcomer is never refused: over a bound it closes the oldest
// waiting connection that is not receiving a request. A connection receives
// while the client has sent bytes that its thread has not read yet, and while
// its thread reads them into a head (readRequestHead); it does not once its
// request has been read without the token (requestRead), nor while its thread
// waits for bytes (idle, or stalled within its head). So a client that sends
// its request at once (the desktop program, the page) keeps it until the
// request is judged, however many stalled clients reconnect meanwhile. When
// every waiting connection is receiving (the server is behind), the newcomer
// waits for their requests to be read; only past GuardLimits::catchUp does the
// oldest give way, so that the bounds always hold. A watchdog thread closes
// connections whose deadline passed.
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

  // Registers fd of `peer` as waiting; over the bounds, closes waiting ones
  // as told above, which may take up to GuardLimits::catchUp. Answers the
  // ticket for settle(); never fails.
  Ticket wait(int fd, const std::string& peer);
  // wait(), with a ticket that settles itself when it goes.
  GuardTicket hold(int fd, const std::string& peer = {});
  // The connection has sent a complete request (or is leaving): no longer
  // waiting. Safe to call more than once.
  void settle(Ticket t);
  // The connection's request has been read, yet it still waits (it has not
  // shown the token): from now on it gives way to newcomers as an idle one
  // does, whatever it sends. Does nothing for a settled ticket.
  void requestRead(Ticket t);
  // Whether the connection's thread is reading a request from what the
  // client sent (true) or waits for the client to send more (false); see
  // readRequestHead. Does nothing for a settled ticket.
  void reading(Ticket t, bool now);
  // How many connections wait now (tests).
  size_t waiting() const;

 private:
  struct Entry {
    Ticket ticket;
    int fd;
    std::string peer;
    std::chrono::steady_clock::time_point deadline;
    bool requestRead = false;
    bool reading = false;
  };
  // Closes waiting connections until a newcomer of `peer` is within the
  // bounds; false when one that is receiving would have to go and
  // evenReceiving is not set.
  bool makeRoom(const std::string& peer, bool evenReceiving);
  // The waiting connection (of `peer`, when given) that gives way to a
  // newcomer: the oldest not receiving, else (evenReceiving) the oldest;
  // end() when none.
  std::list<Entry>::iterator giveWay(const std::string* peer, bool evenReceiving);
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
  // ConnectionGuard::requestRead and ::reading for this ticket; they do
  // nothing once it is settled, or for an empty one.
  void requestRead() {
    if (guard_) guard_->requestRead(ticket_);
  }
  void reading(bool now) {
    if (guard_) guard_->reading(ticket_, now);
  }

 private:
  ConnectionGuard* guard_ = nullptr;
  ConnectionGuard::Ticket ticket_ = 0;
};

}  // namespace pell
