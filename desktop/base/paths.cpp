// The application data folder, one function for every subsystem.
#include "base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace pell::paths {

std::filesystem::path homeDir() {
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return h;
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && res->pw_dir[0] == '/')
    return res->pw_dir;
  return {};
}

std::filesystem::path appDataPath() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return std::filesystem::path(x) / "DravikTTS";
  auto home = homeDir();
  if (home.empty()) return {};
  return home / ".local" / "share" / "DravikTTS";
}

std::filesystem::path executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace pell::paths
