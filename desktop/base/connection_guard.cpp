// Bounds and deadline for connections that wait for a complete request.
#include "base/connection_guard.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

namespace pell {

namespace {

// Whether the client has sent bytes that the server has not read yet: its
// request is arriving.
bool receiving(int fd) {
  int unread = 0;
  return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

// Bytes written to fd that the client has not acknowledged yet (sent or
// not); -1 when the socket cannot tell.
long queued(int fd) {
  int n = 0;
#ifdef SO_NWRITE
  socklen_t len = sizeof n;
  if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &n, &len) != 0) return -1;
#else
  if (::ioctl(fd, TIOCOUTQ, &n) != 0) return -1;
#endif
  return n;
}

}  // namespace

void dropConnection(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::shutdown(fd, SHUT_RDWR);
}

void keepWhatWasWritten(int fd) {
  const linger normal{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &normal, sizeof normal);
}

Delivery waitUntilTaken(int fd, std::chrono::milliseconds stall) {
  using clock = std::chrono::steady_clock;
  long before = queued(fd);
  auto progress = clock::now();
  // Looks at which the queue had shrunk. A client that never reads still
  // takes the first bytes, into its receive buffer, at once: only a second
  // shrink shows that it reads.
  int shrinks = 0;
  // How the connection's end finds the client: taking the rest, or not (the
  // FIN that a guard's shutdown queued counts one more).
  auto end = [&] {
    const long last = queued(fd);
    if (last >= 0 && last + 1 < before) ++shrinks;
    return shrinks >= 2 ? Delivery::ended : Delivery::ignored;
  };
  while (before > 0) {
    // A connection shut down (by a guard) or broken reports a hang-up. The
    // client's next request, which comes once it has read its answer (and
    // brings the acknowledgement of it), is read at once rather than at the
    // next look at the queue; so is its end (a client that half-closed may
    // still read: the close after the end delivers the rest).
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 10);
    if (r < 0 && errno != EINTR) return end();
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return end();
    if (r > 0 && (p.revents & POLLIN)) return Delivery::taken;
    const long now = queued(fd);
    if (now < 0) return Delivery::ignored;
    if (now < before) {
      progress = clock::now();
      ++shrinks;
    } else if (clock::now() - progress >= stall) return Delivery::stalled;
    before = now;
  }
  return before == 0 ? Delivery::taken : Delivery::ignored;
}

ConnectionGuard::ConnectionGuard(GuardLimits limits, std::function<void(int fd)> close)
    : limits_(limits), close_(std::move(close)), watchdog_([this] { watch(); }) {}

ConnectionGuard::~ConnectionGuard() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  watchdog_.join();
}

ConnectionGuard::Ticket ConnectionGuard::wait(int fd, const std::string& peer) {
  std::unique_lock lk(mu_);
  // While every connection that could give way is still receiving its
  // request (its thread has yet to read what came), the server is behind:
  // the newcomer waits for it to catch up rather than close a request that
  // is arriving. Past catchUp the oldest gives way, so that the bounds hold.
  const auto giveUp = std::chrono::steady_clock::now() + limits_.catchUp;
  while (!makeRoom(peer, std::chrono::steady_clock::now() >= giveUp)) cv_.wait_for(lk, std::chrono::milliseconds(5));
  Ticket t = next_++;
  waiting_.push_back({t, fd, peer, std::chrono::steady_clock::now() + limits_.deadline});
  cv_.notify_all();
  return t;
}

bool ConnectionGuard::makeRoom(const std::string& peer, bool evenReceiving) {
  size_t samePeer = 0;
  for (auto& e : waiting_) samePeer += e.peer == peer;
  for (; samePeer > 0 && samePeer >= limits_.perPeer; --samePeer) {
    auto it = giveWay(&peer, evenReceiving);
    if (it == waiting_.end()) return false;
    close_(it->fd);
    waiting_.erase(it);
  }
  while (!waiting_.empty() && waiting_.size() >= limits_.total) {
    auto it = giveWay(nullptr, evenReceiving);
    if (it == waiting_.end()) return false;
    close_(it->fd);
    waiting_.erase(it);
  }
  return true;
}

std::list<ConnectionGuard::Entry>::iterator ConnectionGuard::giveWay(const std::string* peer, bool evenReceiving) {
  // Oldest first: the newcomer, not yet listed, is the one most likely to be
  // a prompt client.
  auto oldest = waiting_.end();
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (peer && it->peer != *peer) continue;
    if (it->requestRead || (!it->reading && !receiving(it->fd))) return it;
    if (oldest == waiting_.end()) oldest = it;
  }
  return evenReceiving ? oldest : waiting_.end();
}

GuardTicket ConnectionGuard::hold(int fd, const std::string& peer) { return {*this, wait(fd, peer)}; }

void ConnectionGuard::settle(Ticket t) {
  std::lock_guard lk(mu_);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->ticket == t) {
      waiting_.erase(it);
      cv_.notify_all();  // a newcomer may be waiting for room
      return;
    }
  }
}

void ConnectionGuard::requestRead(Ticket t) {
  std::lock_guard lk(mu_);
  for (auto& e : waiting_) {
    if (e.ticket == t) {
      e.requestRead = true;
      cv_.notify_all();  // a newcomer may be waiting for one that can give way
      return;
    }
  }
}

void ConnectionGuard::reading(Ticket t, bool now) {
  std::lock_guard lk(mu_);
  for (auto& e : waiting_) {
    if (e.ticket == t) {
      e.reading = now;
      if (!now) cv_.notify_all();  // a newcomer may be waiting for one that can give way
      return;
    }
  }
}

size_t ConnectionGuard::waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

void ConnectionGuard::watch() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    auto now = std::chrono::steady_clock::now();
    while (!waiting_.empty() && waiting_.front().deadline <= now) {
      close_(waiting_.front().fd);
      waiting_.pop_front();
    }
    if (waiting_.empty()) {
      cv_.wait(lk);
    } else {
      // A copy: the entry may be erased while the lock is released during the wait.
      const auto until = waiting_.front().deadline;
      cv_.wait_until(lk, until);
    }
  }
}

}  // namespace pell
