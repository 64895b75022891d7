// Bounded reads of regular files (what a project folder from elsewhere may hold
// in place of a file) and keeping a damaged file aside.
#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <new>

#include "support/allocation_fault.h"
#include "support/doc_test_util.h"

using namespace pell;
using pell::testing::ScratchDir;
namespace stdfs = std::filesystem;

TEST(RegularFile, ReadsOnlyRegularFilesWithinTheBound) {
  ScratchDir dir;
  const stdfs::path root = dir.path();
  fs::writeFileAtomic(root / "small", "12345");
  fs::writeFileAtomic(root / "big", std::string(100, 'x'));
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
  stdfs::create_symlink("/dev/zero", root / "zero");
  stdfs::create_symlink(root / "fifo", root / "to-fifo");
  stdfs::create_symlink("/proc/self/environ", root / "env");
  stdfs::create_symlink(root / "small", root / "to-small");
  stdfs::create_directory(root / "folder");
  using K = fs::ReadError::Kind;
  struct Case {
    std::string name;
    std::optional<K> error;  // nullopt: reads
    std::string text;        // the content, or a part of the message
  } cases[] = {
      {"small", std::nullopt, "12345"},
      {"to-small", std::nullopt, "12345"},  // a link to a regular file is read
      {"big", K::TooLarge, "is larger than 64 bytes"},
      {"missing", K::Absent, "open "},
      {"fifo", K::NotRegular, "is not a regular file (a FIFO)"},
      {"to-fifo", K::NotRegular, "is not a regular file (a FIFO)"},
      {"zero", K::NotRegular, "is not a regular file (a device)"},
      {"folder", K::NotRegular, "is not a regular file (a folder)"},
      {"env", K::SystemFile, "is a system file (/proc)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    try {
      const std::string got = fs::readRegularFile(root / c.name, 64);
      EXPECT_FALSE(c.error) << "read " << got.size() << " bytes";
      EXPECT_EQ(got, c.text);
    } catch (const fs::ReadError& e) {
      ASSERT_TRUE(c.error) << e.what();
      EXPECT_EQ(e.kind, *c.error) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));  // never waits for a writer
  }
  EXPECT_EQ(fs::readRegularFileIfPresent(root / "missing", 64), std::nullopt);
  EXPECT_THROW(fs::readRegularFileIfPresent(root / "fifo", 64), fs::ReadError);
}

TEST(RegularFile, StopsAtTheBoundWhateverSizeTheFileClaims) {
  // A file that grows while it is read: its size said 0 at open.
  ScratchDir dir;
  const stdfs::path p = dir.path() / "growing";
  fs::writeFileAtomic(p, "");
  fs::RegularFile file(p);
  {
    FILE* f = std::fopen(p.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs(std::string(1000, 'y').c_str(), f);
    std::fclose(f);
  }
  try {
    file.readAll(100);
    ADD_FAILURE() << "no error";
  } catch (const fs::ReadError& e) {
    EXPECT_EQ(e.kind, fs::ReadError::Kind::TooLarge);
    EXPECT_EQ(e.bound, 100u);
    EXPECT_GT(e.size, 100u);
  }
}

// Memory running out in the middle of a read: every reader fails, none
// answers the part it had read as if it were the whole file.
TEST(FileReads, RunningOutOfMemoryFailsTheRead) {
  ScratchDir dir;
  const stdfs::path p = dir.path() / "log";
  fs::writeFileAtomic(p, std::string(1 << 20, 'z'));
  const std::pair<const char*, std::function<std::string()>> readers[] = {
      {"readFile", [&] { return fs::readFile(p).value_or("(none)"); }},
      {"readFileOrThrow", [&] { return fs::readFileOrThrow(p.string()); }},
      {"readRegularFile", [&] { return fs::readRegularFile(p, 4 << 20); }},
  };
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    ASSERT_EQ(read().size(), size_t(1) << 20);  // room enough: the whole file
    pell::testing::FailLargeAllocations outOfMemory(256 << 10);
    try {
      const std::string got = read();
      ADD_FAILURE() << "answered " << got.size() << " bytes";
    } catch (const std::bad_alloc&) {
    }
  }
}

TEST(KeepDamagedAside, RenamesToAFreeNameAndKeepsTheBytes) {
  ScratchDir dir;
  const stdfs::path p = dir.path() / "list.json";
  fs::writeFileAtomic(dir.path() / "list.json.damaged", "older");
  fs::writeFileAtomic(p, "{,}");
  const stdfs::path aside = fs::keepDamagedAside(p);
  EXPECT_EQ(aside, dir.path() / "list.json.damaged-2");
  EXPECT_EQ(fs::readFile(aside), "{,}");
  EXPECT_EQ(fs::readFile(dir.path() / "list.json.damaged"), "older");
  EXPECT_FALSE(fs::pathExists(p));
}
