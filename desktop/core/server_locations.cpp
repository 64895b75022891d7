// Where the speech server and its tools lie: the installed, flat and
// development layouts.
#include "core/server_locations.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/paths.h"

namespace pell {

namespace stdfs = std::filesystem;

// Layouts, probed in this order:
//  1. installed: the tools beside the program (<bin>/vocald, <bin>/libostrel.so,
//     <bin>/ffmpeg, <bin>/tesseract/bin/tesseract), as the build lays them out;
//  2. flat: one folder per tool beside the program (<bin>/vocald/vocald, ...);
//  3. a server folder (VOCALD_DIR, else a `vocald` folder near the working folder
//     or the program) with per-platform tool folders next to it. A folder found
//     by searching must hold `server.py`, the marker of a server source tree; the
//     compiled vocald of this repository has none, so here the folder comes from
//     VOCALD_DIR or is the ../vocald fallback.

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<stdfs::path> exeDir() {
  auto p = paths::executablePath();
  if (p.empty()) return std::nullopt;
  return p.parent_path();
}

// Joined, cleaned and made absolute against the working folder.
std::string absoluteOf(const stdfs::path& p) {
  std::error_code ec;
  auto a = stdfs::absolute(p.lexically_normal(), ec);
  return (ec ? p : a).lexically_normal().string();
}

std::string platformDir() {
#if defined(__aarch64__)
  return "linux_arm64";
#else
  return "linux_x64";
#endif
}

}  // namespace

std::string ttsServerBinary() {
  if (std::string v = envOr("VOCALD_BIN"); !v.empty()) {
    if (fs::pathExists(v)) {
      log::debug("[TTS] using compiled binary from VOCALD_BIN: {}", v);
      return v;
    }
    log::debug("[TTS] WARNING: VOCALD_BIN set but file not found: {}", v);
  }
  auto exe = exeDir();
  if (!exe) return "";
  if (auto c = absoluteOf(*exe / "vocald"); fs::pathExists(c) && !stdfs::is_directory(c)) {
    log::debug("[TTS] found compiled binary beside the program: {}", c);
    return c;
  }
  if (auto c = absoluteOf(*exe / "vocald" / "vocald"); fs::pathExists(c)) {
    log::debug("[TTS] found compiled binary (flat layout): {}", c);
    return c;
  }
  return "";
}

std::string ttsServerDir() {
  if (std::string v = envOr("VOCALD_DIR"); !v.empty()) {
    log::debug("[TTS] server dir from env: {}", v);
    return v;
  }
  std::vector<stdfs::path> candidates;
  std::error_code ec;
  auto cwd = stdfs::current_path(ec);
  if (!ec) {
    candidates.push_back(cwd / ".." / "vocald");
    candidates.push_back(cwd / "vocald");
    candidates.push_back(cwd / ".." / ".." / "vocald");
  }
  if (auto exe = exeDir()) {
    candidates.push_back(*exe / ".." / "vocald");
    candidates.push_back(*exe / ".." / ".." / "vocald");
  }
  for (const auto& c : candidates) {
    std::string abs = absoluteOf(c);
    if (fs::pathExists(abs + "/server.py")) {
      log::debug("[TTS] found server dir: {}", abs);
      return abs;
    }
  }
  std::string tried = "[";
  for (size_t i = 0; i < candidates.size(); ++i) tried += (i ? " " : "") + candidates[i].string();
  log::debug("[TTS] WARNING: could not find vocald dir, tried: {}]", tried);
  return "../vocald";
}

static std::string ostrelLookup(const char* name) {
  if (auto exe = exeDir()) {
    if (auto c = absoluteOf(*exe / name); fs::pathExists(c) && !stdfs::is_directory(c)) return c;
    if (auto c = absoluteOf(*exe / "vocald" / "ostrel" / "bin" / name); fs::pathExists(c)) return c;
  }
  if (auto c = absoluteOf(stdfs::path(ttsServerDir()) / "ostrel" / "bin" / name); fs::pathExists(c)) return c;
  return "";
}

std::string ostrelServerBinary() { return ostrelLookup("vocald"); }
std::string ostrelLibPath() { return ostrelLookup("libostrel.so"); }

std::string ffmpegDir() {
  if (auto exe = exeDir()) {
    if (auto c = absoluteOf(*exe); fs::pathExists(c + "/ffmpeg") && !stdfs::is_directory(c + "/ffmpeg")) return c;
    if (auto c = absoluteOf(*exe / "ffmpeg"); fs::pathExists(c + "/ffmpeg")) return c;
  }
  const stdfs::path srv = ttsServerDir();
  for (const auto& c : {srv / ".." / "ffmpeg" / platformDir(), srv / ".." / ".." / "ffmpeg" / platformDir()}) {
    std::string abs = absoluteOf(c);
    if (fs::pathExists(abs + "/ffmpeg")) return abs;
  }
  return "";
}

std::string tesseractDir() {
  auto exe = exeDir();
  if (exe) {
    std::string beside = absoluteOf(*exe / "tesseract");
    if (fs::pathExists(beside + "/bin/tesseract")) {
      log::debug("[Tesseract] found beside the program: {}", beside);
      return beside;
    }
  }
  const std::string srv = ttsServerDir();
  const std::string names[2] = {"linux_x64", "linux_arm64"};
  for (int i = 0; i < 2; ++i) {
    std::string c = absoluteOf(stdfs::path(srv) / ".." / "tesseract" / names[i]);
    bool ok = fs::pathExists(c + "/bin/tesseract");
    if (ok) {
      log::debug("[Tesseract] found in the development tree: {}", c);
      return c;
    }
  }
  log::debug("[Tesseract] no bundled copy; the one on PATH is used");
  return "";
}

}  // namespace pell
