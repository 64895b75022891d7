// Pack archive extraction: containment, links and permission bits.
#include "models/zip_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/zip_builder.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;

using Entry = testing::ZipEntry;
using testing::makeZip;

std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string extractError(const stdfs::path& zip, const stdfs::path& dest) {
  try {
    extractZip(zip, dest);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

class ZipExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = stdfs::temp_directory_path() / ("pell_zip_" + std::to_string(::getpid()));
    stdfs::remove_all(dir);
    stdfs::create_directories(dir / "d");
  }
  void TearDown() override { stdfs::remove_all(dir); }
  stdfs::path dir;
};

TEST_F(ZipExtractTest, EntriesStayInsideTheFolder) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;
    std::string landed;  // relative path under d that must hold "x" afterwards
  };
  const std::vector<Case> cases = {
      {"parent element", {{"ok.txt", "x"}, {"../evil.txt", "bad"}}, "zip slip detected: ../evil.txt", "ok.txt"},
      {"deep parent", {{"a/../../evil.txt", "bad"}}, "zip slip detected: a/../../evil.txt", ""},
      {"absolute name", {{"/abs/evil.txt", "bad"}}, "zip slip detected: /abs/evil.txt", ""},
      {"sibling sharing the name's start", {{"../d2/evil.txt", "bad"}}, "zip slip detected: ../d2/evil.txt", ""},
      {"inner parent folds", {{"a/../b.txt", "x"}}, "", "b.txt"},
      {"folders and nested files", {{"v/", ""}, {"v/data/list.json", "x"}}, "", "v/data/list.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir / "d");
    stdfs::create_directories(dir / "d");
    makeZip(dir / "a.zip", c.entries);
    EXPECT_EQ(extractError(dir / "a.zip", dir / "d"), c.error);
    EXPECT_FALSE(stdfs::exists(dir / "evil.txt") || stdfs::exists(dir / "d2"));
    if (!c.landed.empty()) {
      EXPECT_EQ(read(dir / "d" / c.landed), "x");
    }
  }
}

TEST_F(ZipExtractTest, LinksAreNeitherCreatedNorFollowed) {
  // A stored link becomes a regular file holding its target text.
  makeZip(dir / "a.zip", {{"link", "/etc/passwd", S_IFLNK | 0777}});
  ASSERT_EQ(extractError(dir / "a.zip", dir / "d"), "");
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(dir / "d" / "link")));
  EXPECT_EQ(read(dir / "d" / "link"), "/etc/passwd");

  // A link already in the folder is not written through, file or folder.
  stdfs::create_directories(dir / "outside");
  std::ofstream(dir / "outside" / "t.txt") << "keep";
  stdfs::create_symlink(dir / "outside" / "t.txt", dir / "d" / "t.txt");
  makeZip(dir / "b.zip", {{"t.txt", "overwrite"}});
  EXPECT_NE(extractError(dir / "b.zip", dir / "d"), "");
  stdfs::create_directory_symlink(dir / "outside", dir / "d" / "sub");
  makeZip(dir / "c.zip", {{"sub/u.txt", "escape"}});
  EXPECT_EQ(extractError(dir / "c.zip", dir / "d"), "zip slip detected: sub/u.txt");
  EXPECT_EQ(read(dir / "outside" / "t.txt"), "keep");
  EXPECT_FALSE(stdfs::exists(dir / "outside" / "u.txt"));
}

TEST_F(ZipExtractTest, PermissionBitsAreLimited) {
  const mode_t old = ::umask(022);
  makeZip(dir / "a.zip", {{"setuid", "x", S_IFREG | 04755}, {"plain", "x", S_IFREG | 0600}, {"dos", "x", -1}});
  const std::string error = extractError(dir / "a.zip", dir / "d");
  ::umask(old);
  ASSERT_EQ(error, "");
  auto mode = [&](const char* n) {
    struct stat st {};
    ::stat((dir / "d" / n).c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("setuid"), 0755u);
  EXPECT_EQ(mode("plain"), 0600u);
  EXPECT_EQ(mode("dos"), 0644u);
}

TEST_F(ZipExtractTest, UnreadableArchive) {
  std::ofstream(dir / "bad.zip") << "not a zip";
  EXPECT_EQ(extractError(dir / "bad.zip", dir / "d").rfind("open zip: ", 0), 0u);
}

}  // namespace
}  // namespace pell
