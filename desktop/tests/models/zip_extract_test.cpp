// Pack archive extraction: containment, links and permission bits.
#include "models/zip_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>

namespace pell::models {
namespace {

namespace stdfs = std::filesystem;

struct Entry {
  std::string name;
  std::string data;
  int unixMode = -1;  // full st_mode with type bits; -1: no Unix attributes
};

void makeZip(const stdfs::path& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.name.back() == '/') {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    ASSERT_GE(idx, 0) << e.name;
    if (e.unixMode >= 0)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(e.unixMode) << 16);
    else
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_DOS, 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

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
      {"inner parent folds", {{"a/../b.txt", "x"}}, "", "b.txt"},
      {"folders and nested files", {{"v/", ""}, {"v/data/list.json", "x"}}, "", "v/data/list.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir / "d");
    stdfs::create_directories(dir / "d");
    makeZip(dir / "a.zip", c.entries);
    EXPECT_EQ(extractError(dir / "a.zip", dir / "d"), c.error);
    EXPECT_FALSE(stdfs::exists(dir / "evil.txt"));
    if (!c.landed.empty()) EXPECT_EQ(read(dir / "d" / c.landed), "x");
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
}  // namespace pell::models
