#pragma once
// Loopback sockets in tests: a port reserved for one test process, a client
// connected the way a test needs it, and the sockets a process holds on a
// local TCP port (a server's listener and the connections it accepted) with
// whether each is close-on-exec, read from /proc/net/tcp{,6}, /proc/PID/fd
// and /proc/PID/fdinfo.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace pell::testing {

// A loopback port that is free now and that no other test process is handed
// while this one runs. The kernel's own pick (bind to port 0) is not enough:
// tests run in parallel, and a port released here can go to another test's
// server, or to a client's connection, before this test's server binds it.
// So ports come from below the range the kernel uses for outgoing
// connections, and each is reserved by a lock on a file that every test
// process checks, held until this process ends.
inline int freePort() {
  const std::filesystem::path dir = "/tmp/pell-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto bindable = [](int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  };
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> range(20000, 32000);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const int port = range(pick);
    const int lock = ::open((dir / std::to_string(port)).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (lock < 0) continue;
    // Another process (or an earlier call here) holds it: try another port.
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
      ::close(lock);
      continue;
    }
    return port;  // the lock stays held until the process ends
  }
  // Every port there is taken or reserved: the kernel's pick, unreserved.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// A close-on-exec TCP socket connected to 127.0.0.1:port; -1 when the connect
// fails. receiveBuffer > 0 sets its receive buffer (SO_RCVBUF), which bounds
// what the server can send before the client reads; smallSegments (536-byte
// segments) keeps the server's sending buffer small too, so that its writes
// soon wait for the client. from: the local address (any 127.x.y.z), when given.
inline int connectLoopback(int port, int receiveBuffer = 0, bool smallSegments = false, const std::string& from = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (smallSegments) {
    const int segment = 536;
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct HeldSocket {
  int fd = -1;
  bool closeOnExec = false;
};

inline std::vector<HeldSocket> socketsOnLocalPort(pid_t pid, int port) {
  std::set<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      if (std::stol(local.substr(local.rfind(':') + 1), nullptr, 16) == port && inode != 0) inodes.insert(inode);
    }
  }
  std::vector<HeldSocket> out;
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(base + "/fd", ec)) {
    unsigned long inode = 0;
    const std::string link = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || std::sscanf(link.c_str(), "socket:[%lu]", &inode) != 1 || !inodes.count(inode)) continue;
    std::ifstream info(base + "/fdinfo/" + e.path().filename().string());
    std::string key;
    unsigned long flags = 0;
    while (info >> key)
      if (key == "flags:" && (info >> std::oct >> flags)) break;
    out.push_back({std::stoi(e.path().filename().string()), (flags & O_CLOEXEC) != 0});
  }
  return out;
}

}  // namespace pell::testing
