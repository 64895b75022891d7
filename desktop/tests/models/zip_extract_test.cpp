// Pack archive extraction: containment, links and permission bits.
#include "models/zip_extract.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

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

// Extracts as a pack installation does, its manifest listing the archive's own size.
std::string extractError(const stdfs::path& zip, const stdfs::path& dest, std::vector<std::string> last = {}) {
  try {
    ExtractOptions o = packExtractOptions(0, zip);
    o.last = std::move(last);
    extractZip(zip, dest, o);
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
      {"parent element", {{"ok.txt", "x"}, {"../evil.txt", "bad"}}, "zip slip detected: ../evil.txt", ""},
      {"deep parent", {{"a/../../evil.txt", "bad"}}, "zip slip detected: a/../../evil.txt", ""},
      {"absolute name", {{"/abs/evil.txt", "bad"}}, "zip slip detected: /abs/evil.txt", ""},
      {"sibling sharing the name's start", {{"../d2/evil.txt", "bad"}}, "zip slip detected: ../d2/evil.txt", ""},
      {"inner parent folds", {{"a/../b.txt", "x"}}, "", "b.txt"},
      {"folders and nested files", {{"v/", ""}, {"v/data/list.json", "x"}}, "", "v/data/list.json"},
      {"bomb", {{"list.json", "x"}, {"zeros.bin", std::string(1 << 20, '\0')}}, "zip bomb detected: zeros.bin", ""},
      {"bomb that declares a small size",
       {{"zeros.bin", std::string(4 << 20, '\0'), -1, 1000}},
       "zip bomb detected: zeros.bin",
       ""},
      {"many entries past the limit together",
       {{"a.bin", std::string(2000, 'a')}, {"b.bin", std::string(2000, 'b')}, {"c.bin", std::string(2000, 'c')}},
       "zip bomb detected: c.bin",
       ""},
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
    // A refused archive leaves nothing behind, and no extraction its staging folder.
    if (!c.error.empty()) {
      EXPECT_TRUE(stdfs::is_empty(dir / "d"));
    }
    for (const auto& e : stdfs::directory_iterator(dir / "d"))
      EXPECT_EQ(e.path().filename().string().find(".extract"), std::string::npos) << e.path();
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

// The files that mark a pack installed appear only when every other file is in
// place; earlier content is overwritten or kept, never removed.
TEST_F(ZipExtractTest, MarkersMoveInLastOverWhatIsThere) {
  std::ofstream(dir / "d" / "kept.txt") << "old";
  std::ofstream(dir / "d" / "dict.txt") << "old";
  stdfs::create_directories(dir / "d" / "data");
  makeZip(dir / "a.zip", {{"dict.txt", "new"}, {"data/a.bin", "a"}, {"data/b.bin", "b"}});
  // The order in which names appear in the two folders.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ::inotify_add_watch(watch, (dir / "d").c_str(), IN_MOVED_TO);
  ::inotify_add_watch(watch, (dir / "d" / "data").c_str(), IN_MOVED_TO);
  ASSERT_EQ(extractError(dir / "a.zip", dir / "d", {"dict.txt"}), "");
  std::vector<std::string> arrived;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
      arrived.push_back(reinterpret_cast<inotify_event*>(p)->name);
  ::close(watch);
  EXPECT_EQ(arrived, (std::vector<std::string>{"a.bin", "b.bin", "dict.txt"}));
  EXPECT_EQ(read(dir / "d" / "kept.txt"), "old");
  EXPECT_EQ(read(dir / "d" / "dict.txt"), "new");
  EXPECT_EQ(read(dir / "d" / "data" / "b.bin"), "b");
}

// A staging folder that no running extraction owns goes with the next
// extraction: one of a process that is gone, and one named with this
// process's own id that this run did not make (an earlier run got the same
// id, as in a process-id namespace). One of a process that still runs stays,
// and so does one that an extraction of this run holds.
TEST_F(ZipExtractTest, StagingOfAKilledExtractionIsRemoved) {
  const stdfs::path gone = dir / "d" / ".extract.tmp-999999999-0-1";
  const stdfs::path ownId = dir / "d" / (".extract.tmp-" + std::to_string(::getpid()) + "-0-1");
  const stdfs::path running = dir / "d" / (".extract.tmp-" + std::to_string(::getppid()) + "-0-1");
  for (const auto& p : {gone, ownId, running}) stdfs::create_directories(p / "data");
  std::optional<StagingFolder> held(dir / "d");
  ASSERT_TRUE(stdfs::is_directory(held->path()));
  makeZip(dir / "a.zip", {{"x.txt", "x"}});
  ASSERT_EQ(extractError(dir / "a.zip", dir / "d"), "");
  EXPECT_FALSE(stdfs::exists(gone));
  EXPECT_FALSE(stdfs::exists(ownId));
  EXPECT_TRUE(stdfs::exists(running));
  EXPECT_TRUE(stdfs::exists(held->path()));
  const stdfs::path heldPath = held->path();
  held.reset();
  EXPECT_FALSE(stdfs::exists(heldPath));
  EXPECT_EQ(read(dir / "d" / "x.txt"), "x");
}

TEST_F(ZipExtractTest, UnreadableArchive) {
  std::ofstream(dir / "bad.zip") << "not a zip";
  EXPECT_EQ(extractError(dir / "bad.zip", dir / "d").rfind("open zip: ", 0), 0u);
}

}  // namespace
}  // namespace pell
