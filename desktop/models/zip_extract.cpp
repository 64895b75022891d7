// Archive extraction for voice packs, dictionaries and the recognition model,
// contained in its destination folder.
#include "models/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pell {

namespace stdfs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

bool inside(const stdfs::path& p, const stdfs::path& root) {
  const std::string ps = p.string(), rs = root.string();
  if (ps == rs) return true;
  const std::string prefix = rs.ends_with("/") ? rs : rs + "/";
  return ps.rfind(prefix, 0) == 0;
}

mode_t storedMode(zip_t* z, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
    mode_t perm = static_cast<mode_t>((attr >> 16) & 0777);  // never set-id or sticky bits
    if (perm != 0) return perm;
  }
  return 0644;
}

}  // namespace

void extractZip(const stdfs::path& archive, const stdfs::path& dest) {
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY, &err));
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = std::string("open zip: ") + zip_error_strerror(&ze);
    zip_error_fini(&ze);
    fail(text);
  }
  const stdfs::path root = dest.lexically_normal();
  std::error_code ec;
  stdfs::create_directories(root, ec);
  const stdfs::path realRoot = stdfs::weakly_canonical(root, ec);
  std::vector<char> buf(1 << 18);
  stdfs::path checkedParent;  // the last parent folder found inside the real root

  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(z.get(), idx, ZIP_FL_ENC_GUESS);
    if (!raw) continue;
    const std::string name = raw;
    if (name.empty() || name[0] == '/') fail("zip slip detected: " + name);
    const stdfs::path target = (root / name).lexically_normal();
    if (!inside(target, root)) fail("zip slip detected: " + name);

    if (name.back() == '/') {
      stdfs::create_directories(target, ec);
      continue;
    }
    const stdfs::path parent = target.parent_path();
    if (!stdfs::create_directories(parent, ec) && ec) fail("mkdir: " + ec.message());
    if (parent != checkedParent) {
      // A folder inside dest that is a link to elsewhere would carry the write out.
      stdfs::path realParent = stdfs::weakly_canonical(parent, ec);
      if (ec || !inside(realParent, realRoot)) fail("zip slip detected: " + name);
      checkedParent = parent;
    }
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, storedMode(z.get(), idx));
    if (fd < 0) fail("create file " + target.string() + ": " + std::strerror(errno));
    struct FdCloser {
      int fd;
      ~FdCloser() { ::close(fd); }
    } closer{fd};
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(z.get(), idx, 0));
    if (!entry) fail("open zip entry " + name + ": " + zip_strerror(z.get()));
    while (true) {
      zip_int64_t got = zip_fread(entry.get(), buf.data(), buf.size());
      if (got < 0) fail("extract " + name + ": " + zip_file_strerror(entry.get()));
      if (got == 0) break;
      size_t done = 0;
      while (done < static_cast<size_t>(got)) {
        ssize_t w = ::write(fd, buf.data() + done, static_cast<size_t>(got) - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) fail("extract " + name + ": " + std::strerror(errno));
        done += static_cast<size_t>(w);
      }
    }
  }
}

}  // namespace pell
