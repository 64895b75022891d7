#pragma once
// A small file system of its own mounted at a folder, for a disk that fills
// up. The mount is made in a mount namespace of the calling thread's own
// (tests run as root): it is seen by that thread and the threads and
// processes it starts afterwards, never by the rest of the machine.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

namespace pell::testing {

struct SmallDisk {
  std::filesystem::path at;
  bool mounted = false;
  SmallDisk(const std::filesystem::path& where, const char* size) : at(where) {
    std::filesystem::create_directories(at);
    mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Fills the disk to its last byte with the file `name` in it; answers whether it is full.
  bool fill(const std::string& name = "filler") const {
    FILE* f = std::fopen((at / name).c_str(), "ab");
    if (!f) return false;
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::clearerr(f);
    // The last part of a page, byte by byte.
    while (std::fputc('f', f) != EOF && std::fflush(f) == 0) {
    }
    std::fclose(f);
    errno = 0;
    FILE* probe = std::fopen((at / (name + ".probe")).c_str(), "wb");
    if (!probe) return false;
    const bool full = std::fputc('x', probe) == EOF || std::fflush(probe) != 0;
    std::fclose(probe);
    std::filesystem::remove(at / (name + ".probe"));
    return full;
  }
};

// Makes the folder `dir` read-only for this thread and what it starts, as a
// folder another account made is for this program (root writes through
// permissions, never through a read-only mount); needs a SmallDisk made
// first by this thread. Answers whether it could.
inline bool readOnlyFolder(const std::filesystem::path& dir) {
  return ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

}  // namespace pell::testing
