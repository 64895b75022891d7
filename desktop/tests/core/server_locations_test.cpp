// Where the speech server and its tools are found: environment overrides and
// the development-tree fallbacks.
#include "core/server_locations.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/speech_support.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

TEST(Locations, EnvironmentOverridesAndFallbacks) {
  TempDir d;
  const auto folderBin = d.path / "binfolder";
  stdfs::create_directories(folderBin);
  ::setenv("VOCALD_BIN", (d.path / "missing").c_str(), 1);
  EXPECT_EQ(ttsServerBinary(), "");  // nothing beside the test program either
  ::setenv("VOCALD_BIN", folderBin.c_str(), 1);
  EXPECT_EQ(ttsServerBinary(), folderBin.string());  // only existence is tested
  ::unsetenv("VOCALD_BIN");

  ::setenv("VOCALD_DIR", "/does/not/exist", 1);
  // Unlike VOCALD_BIN, VOCALD_DIR is returned even though the path does not exist.
  EXPECT_EQ(ttsServerDir(), "/does/not/exist");
  ::unsetenv("VOCALD_DIR");

  // The fallbacks below are looked up relative to the working directory, so it is changed here and
  // restored at the end. A failed EXPECT does not stop the test, so the restore still runs.
  const auto cwd = stdfs::current_path();
  stdfs::create_directories(d.path / "a" / "b");
  stdfs::current_path(d.path / "a" / "b");
  // Until server.py exists, the relative "../vocald" comes back unchanged. After it exists, the
  // absolute folder is returned.
  EXPECT_EQ(ttsServerDir(), "../vocald");
  stdfs::create_directories(d.path / "a" / "vocald" / "ostrel" / "bin");
  std::ofstream(d.path / "a" / "vocald" / "server.py") << "";
  EXPECT_EQ(ttsServerDir(), (d.path / "a" / "vocald").string());
  // The library path stays empty until libostrel.so itself exists in ostrel/bin.
  EXPECT_EQ(ostrelLibPath(), "");
  std::ofstream(d.path / "a" / "vocald" / "ostrel" / "bin" / "libostrel.so") << "";
  std::ofstream(d.path / "a" / "vocald" / "ostrel" / "bin" / "vocald") << "";
  EXPECT_EQ(ostrelLibPath(), (d.path / "a" / "vocald" / "ostrel" / "bin" / "libostrel.so").string());
  EXPECT_EQ(ostrelServerBinary(), (d.path / "a" / "vocald" / "ostrel" / "bin" / "vocald").string());
  EXPECT_EQ(tesseractDir(), "");
  stdfs::create_directories(d.path / "a" / "tesseract" / "linux_x64" / "bin");
  // Both platform folders exist, but only linux_arm64 holds a tesseract binary, so that one is
  // chosen.
  stdfs::create_directories(d.path / "a" / "tesseract" / "linux_arm64" / "bin");
  std::ofstream(d.path / "a" / "tesseract" / "linux_arm64" / "bin" / "tesseract") << "";
  EXPECT_EQ(tesseractDir(), (d.path / "a" / "tesseract" / "linux_arm64").string());
  // The ffmpeg binary is placed only under linux_x64, so its check runs only on non-aarch64
  // builds.
  stdfs::create_directories(d.path / "ffmpeg" / "linux_x64");
  std::ofstream(d.path / "ffmpeg" / "linux_x64" / "ffmpeg") << "";
#if !defined(__aarch64__)
  EXPECT_EQ(ffmpegDir(), (d.path / "ffmpeg" / "linux_x64").string());  // two levels up from the server folder
#endif
  stdfs::current_path(cwd);
}

}  // namespace
}  // namespace pell
