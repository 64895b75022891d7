// One running instance per user.
#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "base/log.h"

namespace pell {

namespace {

// Cap on one hand-over message in either direction: the listener drops a message once it grows
// past this, and handOver stops adding to its reply once the reply has reached it.
constexpr size_t kMaxHandOver = 64 * 1024;

// Accepts the folder only when lstat sees a real directory, so a symlink to one fails, owned by
// this user, with no group or other permission bits; e.g. mode 0700 passes, while 0750 fails since
// 0750 & 077 is 050.
bool privateDirOfOurs(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// Loops over partial sends and retries on EINTR; MSG_NOSIGNAL turns a peer that has gone into an
// error return instead of SIGPIPE. Any other send error answers false.
bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// The path plus its terminating NUL must fit sun_path, so its size must be strictly less; when it
// is not, ok is false and sun_path stays zeroed, and callers must check ok before using the
// address.
sockaddr_un socketAddress(const std::string& path, bool& ok) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ok = path.size() < sizeof addr.sun_path;
  if (ok) std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

// The /tmp fallback may already exist, so EEXIST is not an error, but the folder is then checked
// again: one made first by another user, or opened to others, gives nullopt.
std::optional<std::string> instanceRuntimeDir(const std::string& id) {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && x[0] == '/' && privateDirOfOurs(x)) return x;
  const std::string dir = "/tmp/" + id + "-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!privateDirOfOurs(dir)) return std::nullopt;
  return dir;
}

std::string encodeHandOver(const std::vector<std::string>& args, const std::string& workingDir) {
  json j = json::object();
  j["args"] = args;
  j["workingDir"] = workingDir;
  // The replace error handler swaps invalid UTF-8 for replacement characters instead of throwing
  // from dump, so any argument list can be encoded.
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

bool decodeHandOver(const std::string& text, std::vector<std::string>& args, std::string& workingDir) {
  // Parsing without exceptions turns malformed text into a discarded value, which is not an
  // object, so it answers false.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  auto a = j.find("args");
  auto w = j.find("workingDir");
  if (a == j.end() || !a->is_array() || w == j.end() || !w->is_string()) return false;
  // The args list is cleared only after both keys check out; a later element that is not a string
  // still answers false, but leaves args partly filled.
  args.clear();
  for (const auto& v : *a) {
    if (!v.is_string()) return false;
    args.push_back(v.get<std::string>());
  }
  workingDir = w->get<std::string>();
  return true;
}

// On EWOULDBLOCK another process holds the lock, and the object is returned as secondary with the
// lock file still open, so that handOver can try the lock again; any other flock error throws.
std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& id) {
  std::unique_ptr<SingleInstance> si(new SingleInstance);
  auto dir = instanceRuntimeDir(id);
  if (!dir) throw std::runtime_error("no private runtime folder for the instance lock");
  si->dir_ = *dir;
  si->lockPath_ = si->dir_ + "/" + id + ".lock";
  si->sockPath_ = si->dir_ + "/" + id + ".sock";
  // O_NOFOLLOW makes the open fail when the lock path is a symlink.
  si->lockFd_ = ::open(si->lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (si->lockFd_ < 0) throw std::runtime_error("open " + si->lockPath_ + ": " + std::strerror(errno));
  if (::flock(si->lockFd_, LOCK_EX | LOCK_NB) == 0) {
    si->primary_ = true;
  } else if (errno != EWOULDBLOCK) {
    throw std::runtime_error("lock " + si->lockPath_ + ": " + std::strerror(errno));
  }
  return si;
}

SingleInstance::~SingleInstance() {
  if (listenFd_ >= 0) {
    // Once stopped, the path may already be the socket of the next instance.
    if (!closing_->load()) ::unlink(sockPath_.c_str());
    ::shutdown(listenFd_, SHUT_RDWR);
    ::close(listenFd_);
  }
  // Closing the lock descriptor releases the flock, which lets a waiting launch's retry in
  // handOver succeed.
  if (lockFd_ >= 0) ::close(lockFd_);
}

void SingleInstance::stopListening() {
  // The exchange lets only the first call act, and the flag stays set, so the destructor then
  // leaves the socket path alone.
  if (closing_->exchange(true) || listenFd_ < 0) return;
  ::unlink(sockPath_.c_str());
  // Wakes the accepting thread; the descriptor is closed with this object.
  ::shutdown(listenFd_, SHUT_RDWR);
}

// Each of up to 200 attempts, 100 ms apart (about 20 s), first tries to connect and hand over,
// then tries the lock.
std::string SingleInstance::handOver(const std::vector<std::string>& args, const std::string& workingDir) {
  std::string reply;
  bool ok = false;
  sockaddr_un addr = socketAddress(sockPath_, ok);
  if (!ok) throw std::runtime_error("socket path too long");
  const std::string msg = encodeHandOver(args, workingDir);
  // The running instance may still be starting (its socket appears shortly
  // after its lock) or be closing (it takes no more hand-overs): wait for it
  // to listen, or for its lock.
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Shutting the write side gives the listener end-of-file after the message; the 5 s receive
      // timeout bounds the wait for the reply.
      const bool sent = writeAll(fd, msg);
      ::shutdown(fd, SHUT_WR);
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Reading goes on past the cap until end-of-file or timeout, but the extra bytes are
        // dropped.
        if (reply.size() < kMaxHandOver) reply.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      if (!sent) throw std::runtime_error("hand-over write failed");
      // No answer: the instance began to close while it was receiving this one.
      if (!reply.empty()) return reply;
    } else {
      ::close(fd);
    }
    // Reached when connect failed or the reply was empty; a successful lock means the previous
    // instance has ended.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
      primary_ = true;
      return "";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("the running instance does not answer");
}

// Returns without logging when the path is too long or no socket can be made; only bind or listen
// failures are logged.
void SingleInstance::listen(Handler handler) {
  bool ok = false;
  sockaddr_un addr = socketAddress(sockPath_, ok);
  if (!ok) return;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::unlink(sockPath_.c_str());  // a stale socket of a crashed run; we hold the lock
  // With umask 0177, bind creates the socket file as 0600, so only this user can connect; the
  // umask is restored at once because it is process-wide.
  const mode_t old = ::umask(0177);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::umask(old);
  if (!bound || ::listen(fd, 8) != 0) {
    log::error(std::string("[SingleInstance] cannot listen on ") + sockPath_ + ": " + std::strerror(errno));
    ::close(fd);
    return;
  }
  listenFd_ = fd;
  // The thread captures the descriptor and a shared pointer to the flag rather than this, so the
  // flag stays valid after the object is destroyed.
  std::thread([fd, closing = closing_, handler = std::move(handler)] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // After stopListening, the shutdown makes accept fail and the thread ends; before that,
        // EINTR and ECONNABORTED are retried, and any other error ends the thread.
        if (!closing->load() && (errno == EINTR || errno == ECONNABORTED)) continue;
        return;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      // A peer whose credentials cannot be read, or which runs as another user, is closed without
      // reading anything.
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        ::close(c);
        continue;
      }
      // A peer that never closes its write side stalls reading for at most 2 s; the timeout ends
      // the read with whatever has arrived.
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string msg;
      char buf[4096];
      bool tooBig = false;
      for (;;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        msg.append(buf, static_cast<size_t>(n));
        if (msg.size() > kMaxHandOver) {
          tooBig = true;
          break;
        }
      }
      // Checked after reading, so a stop that lands while a message is being read still leaves it
      // unanswered.
      if (closing->load()) {
        ::close(c);  // unanswered: the launch waits for the lock instead
        return;
      }
      std::vector<std::string> args;
      std::string cwd;
      // The handler runs only for a well-formed message that fits the cap; its reply is written
      // best-effort before the connection is closed.
      if (tooBig || !decodeHandOver(msg, args, cwd)) {
        ::close(c);
        log::debug("[SingleInstance] ignored a malformed hand-over");
        continue;
      }
      (void)writeAll(c, handler(args, cwd));
      ::close(c);
    }
  }).detach();
}

}  // namespace pell
