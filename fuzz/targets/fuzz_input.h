// Helpers shared by the fuzz targets: the input as text, and as a file for
// readers that only take a path.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// An anonymous in-memory file holding the input; path() names it.
class MemFile {
 public:
  MemFile(const uint8_t* data, size_t size) : size_(size) {
    fd_ = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    size_t done = 0;
    while (fd_ >= 0 && done < size) {
      ssize_t n = ::write(fd_, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  // Zeros (a sparse tail) up to `size`, for readers that check declared sizes.
  void padTo(size_t size) {
    if (fd_ >= 0 && size > size_ && ::ftruncate(fd_, static_cast<off_t>(size)) == 0) size_ = size;
  }
  ~MemFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
  size_t size_ = 0;
};

}  // namespace fuzz
