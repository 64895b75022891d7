#pragma once
// The sockets a process holds on a local TCP port (a server's listener and
// the connections it accepted) and whether each is close-on-exec, read from
// /proc/net/tcp{,6}, /proc/PID/fd and /proc/PID/fdinfo.
#include <fcntl.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace pell::testing {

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
