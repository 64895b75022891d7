// File and byte digests: known values, the empty input, unreadable files.
#include "base/file_digest.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/doc_test_util.h"

using namespace pell;
using pell::testing::ScratchDir;

TEST(FileDigest, KnownValuesOfFilesAndBytes) {
  ScratchDir dir;
  struct Case {
    std::string bytes, md5, sha256;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto path = dir.path() / "f";
    fs::writeFileAtomic(path, c.bytes);
    EXPECT_EQ(digest::fileMd5(path), c.md5);
    EXPECT_EQ(digest::bytesMd5(c.bytes), c.md5);
    EXPECT_EQ(digest::fileSha256(path), c.sha256);
    EXPECT_EQ(digest::bytesSha256(c.bytes), c.sha256);
  }
}

TEST(FileDigest, MissingFileThrowsWithItsPath) {
  ScratchDir dir;
  const auto missing = dir.path() / "missing";
  for (auto fn : {&digest::fileMd5, &digest::fileSha256}) {
    try {
      fn(missing);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("open " + missing.string() + ": ", 0), 0u) << e.what();
    }
  }
}
