// Bounds and deadline for connections that wait for a complete request.
#include "base/connection_guard.h"

#include <sys/socket.h>

namespace pell {

void dropConnection(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::shutdown(fd, SHUT_RDWR);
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
  std::lock_guard lk(mu_);
  size_t samePeer = 0;
  for (auto& e : waiting_) samePeer += e.peer == peer;
  // Oldest first: the newcomer is the one most likely to be a prompt client.
  for (auto it = waiting_.begin(); it != waiting_.end() && samePeer >= limits_.perPeer;) {
    if (it->peer != peer) {
      ++it;
      continue;
    }
    close_(it->fd);
    it = waiting_.erase(it);
    --samePeer;
  }
  while (!waiting_.empty() && waiting_.size() >= limits_.total) {
    close_(waiting_.front().fd);
    waiting_.pop_front();
  }
  Ticket t = next_++;
  waiting_.push_back({t, fd, peer, std::chrono::steady_clock::now() + limits_.deadline});
  cv_.notify_all();
  return t;
}

GuardTicket ConnectionGuard::hold(int fd, const std::string& peer) { return {*this, wait(fd, peer)}; }

void ConnectionGuard::settle(Ticket t) {
  std::lock_guard lk(mu_);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->ticket == t) {
      waiting_.erase(it);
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
