// The resumable file download against a loopback mirror with injected faults.
#include "models/file_download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/file_digest.h"
#include "base/fs.h"
#include "base/log.h"
#include "support/fake_mirror.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeMirror;

void put(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class FileDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = stdfs::temp_directory_path() / ("pell_dl_" + std::to_string(::getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir);
    put(dir / "mirror" / "f.bin", content);
    stdfs::create_directories(dir / "out");
    mirror = std::make_unique<FakeMirror>(dir / "mirror");
  }
  void TearDown() override {
    mirror.reset();
    stdfs::remove_all(dir);
  }
  FileDownload job(const std::string& m = "m1") {
    FileDownload j;
    j.url = mirror->base(m) + "/f.bin";
    j.dest = dest();
    j.expectedSize = static_cast<int64_t>(content.size());
    j.expectedSha256 = digest::bytesSha256(content);
    j.progress = [this](int64_t n) { progress.push_back(n); };
    j.limits.stall = std::chrono::milliseconds(1000);
    j.limits.headers = std::chrono::milliseconds(2000);
    return j;
  }
  stdfs::path dest() const { return dir / "out" / "f.bin"; }
  stdfs::path part() const { return partialPath(dest()); }
  // The error text, or "" on success.
  std::string run(const FileDownload& j, std::stop_token tok = {}) {
    try {
      downloadFile(tok, j);
      return "";
    } catch (const TransferError& e) {
      return e.what();
    }
  }

  const std::string content = testing::noiseBytes(300000, 7);
  stdfs::path dir;
  std::unique_ptr<FakeMirror> mirror;
  std::vector<int64_t> progress;
};

TEST_F(FileDownloadTest, TransferTable) {
  const std::string dst = (dir / "out" / "f.bin").string();
  struct Case {
    const char* name;
    std::string before;  // file content before the call ("" and !exists: absent)
    bool exists;
    json fault;         // on /m1/f.bin
    std::string error;  // expected answer
    int requests;       // requests that reached the mirror
    std::string range;  // Range of the first request ("" none)
    bool fileAfterIsContent;
    bool fileGone;
    bool digest = true;               // the listed SHA-256 is given
    int64_t listed = 0;               // listed size; 0: the mirror file's size
    bool folderTakesTheName = false;  // a folder appears at the final name during the transfer
  };
  const std::vector<Case> cases = {
      {"complete file", content, true, nullptr, "", 0, "", true, false},
      {"same size, wrong bytes", testing::noiseBytes(content.size(), 9), true, nullptr, "", 1, "", true, false},
      {"partial + 206", content.substr(0, 1000), true, nullptr, "", 1, "bytes=1000-", true, false},
      {"partial + 200", content.substr(0, 1000), true, json{{"ignoreRange", true}}, "", 1, "bytes=1000-", true, false},
      {"partial + 416", content.substr(0, 1000), true, json{{"status", 416}}, "HTTP 416", 1, "bytes=1000-", false,
       true},
      {"larger file", content + "x", true, nullptr, "", 1, "", true, false},
      {"not found", "", false, json{{"status", 404}}, "HTTP 404", 1, "", false, true},
      {"bad content", "", false, json{{"wrongBytes", true}}, "download verification failed: " + dst, 1, "", false,
       true},
      {"corrupt prefix", testing::noiseBytes(1000, 3), true, nullptr, "resumed download verification failed: " + dst, 1,
       "bytes=1000-", false, true},
      {"stall", "", false, json{{"stallAfter", 70000}}, "download stalled: no data received for 1s", 1, "", false,
       false},
      {"redirect", "", false, json{{"redirect", mirror->base("m2") + "/f.bin"}}, "", 2, "", true, false},
      {"final name taken", "", false, nullptr, "rename " + dst + ".part: Is a directory", 1, "", false, false, true, 0,
       true},
      {"206 from the first byte again, no digest", content.substr(0, 1000), true, json{{"rangeStart", 0}},
       R"(bad Content-Range "bytes 0-298999/300000" for bytes=1000-)", 1, "bytes=1000-", false, true, false},
      {"206 of another total, no digest", content.substr(0, 1000), true, nullptr,
       R"(bad Content-Range "bytes 1000-299999/300000" for bytes=1000-)", 1, "bytes=1000-", false, true, false, 200000},
      {"answer over the listed size", "", false, nullptr, "download larger than expected: " + dst, 1, "", false, true,
       false, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mirror->reset();
    stdfs::remove(dest());
    stdfs::remove(part());
    progress.clear();
    if (c.exists) put(dest(), c.before);
    if (!c.fault.is_null()) mirror->fault("/m1/f.bin", c.fault);
    FileDownload j = job();
    if (c.folderTakesTheName) j.progress = [&](int64_t) { stdfs::create_directories(dest()); };
    if (!c.digest) j.expectedSha256.clear();
    if (c.listed > 0) j.expectedSize = c.listed;
    EXPECT_EQ(run(j), c.error);
    for (int64_t n : progress) EXPECT_LE(n, j.expectedSize);  // nothing past the listed size is written
    json log = mirror->requests();
    EXPECT_EQ(static_cast<int>(log.size()), c.requests);
    if (c.requests > 0 && !log.empty()) {
      EXPECT_EQ(log[0]["range"].is_null() ? "" : log[0]["range"].get<std::string>(), c.range);
    }
    if (c.fileAfterIsContent) {
      EXPECT_EQ(testing::fileBytes(dest()), content);
    }
    if (c.fileGone) {
      EXPECT_FALSE(stdfs::exists(dest()) || stdfs::exists(part()));
    }
    if (!c.error.empty()) {  // nothing unverified takes the final name
      EXPECT_FALSE(stdfs::is_regular_file(dest()));
    }
  }
}

TEST_F(FileDownloadTest, ResumeCountsFromTheOffsetAndTruncatesOnAWholeAnswer) {
  put(dest(), content.substr(0, 1000));
  ASSERT_EQ(run(job()), "");
  ASSERT_FALSE(progress.empty());
  EXPECT_GT(progress.front(), 1000);
  EXPECT_EQ(progress.back(), static_cast<int64_t>(content.size()));

  // A server that ignores the range sends the whole file, which replaces the partial one.
  put(dest(), content.substr(0, 1000));
  progress.clear();
  mirror->fault("/m1/f.bin", {{"ignoreRange", true}});
  ASSERT_EQ(run(job()), "");
  EXPECT_LE(progress.front(), 65536);
  EXPECT_EQ(testing::fileBytes(dest()), content);
}

// A link left in the place of the partial file (to a file with the first
// bytes of the download, so that it looks resumable, or to a file of the
// user's) is removed, not written through; the download starts over.
TEST_F(FileDownloadTest, ALinkInPlaceOfThePartialFileIsNotWrittenThrough) {
  for (const std::string& start : {content.substr(0, 1000), std::string("the user's own file\n")}) {
    SCOPED_TRACE(start.size());
    const stdfs::path target = dir / "elsewhere";
    put(target, start);
    stdfs::remove(dest());
    stdfs::create_symlink(target, part());
    ASSERT_EQ(run(job()), "");
    EXPECT_EQ(testing::fileBytes(dest()), content);
    EXPECT_FALSE(stdfs::is_symlink(dest()));
    EXPECT_EQ(testing::fileBytes(target), start);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(part())));
  }
}

TEST_F(FileDownloadTest, ADroppedConnectionIsResumedByTheNextCall) {
  mirror->fault("/m1/f.bin", {{"dropAfter", 100000}, {"times", 1}});
  EXPECT_NE(run(job()), "");
  ASSERT_TRUE(stdfs::exists(part()));
  EXPECT_FALSE(stdfs::exists(dest()));
  const auto kept = stdfs::file_size(part());
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, content.size());
  EXPECT_EQ(run(job()), "");
  EXPECT_EQ(testing::fileBytes(dest()), content);
  json log = mirror->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["range"], "bytes=" + std::to_string(kept) + "-");
}

TEST_F(FileDownloadTest, StallKeepsWhatArrived) {
  mirror->fault("/m1/f.bin", {{"stallAfter", 70000}, {"times", 1}});
  EXPECT_EQ(run(job()), "download stalled: no data received for 1s");
  EXPECT_EQ(stdfs::file_size(part()), 70000u);
}

// The mirror sends part of the file and then nothing: the download can only end
// by the cancel, asked once that part has arrived, and ends cancelled instead
// of waiting for data or for its stall limit (which would end it "stalled").
TEST_F(FileDownloadTest, CancelIsAnsweredWhileTheMirrorIsSilentAndKeepsThePartialFile) {
  const int64_t sent = 70000;
  mirror->fault("/m1/f.bin", {{"stallAfter", sent}});
  std::stop_source src;
  std::atomic<bool> arrived{false};
  auto j = job();
  j.limits.stall = std::chrono::seconds(30);
  j.progress = [&](int64_t n) {
    if (n < sent) return;
    arrived = true;
    arrived.notify_one();
  };
  std::thread canceller([&] {
    arrived.wait(false);
    src.request_stop();
  });
  std::string error;
  bool cancelled = false;
  try {
    downloadFile(src.get_token(), j);
  } catch (const TransferError& e) {
    error = e.what();
    cancelled = e.cancelled();
    EXPECT_TRUE(e.wrapped("download extern voices").cancelled());
  }
  if (!arrived) {  // ended before the part arrived: the canceller is still waiting
    arrived = true;
    arrived.notify_one();
  }
  canceller.join();
  EXPECT_TRUE(cancelled) << error;
  ASSERT_TRUE(stdfs::exists(part()));
  EXPECT_EQ(stdfs::file_size(part()), static_cast<uintmax_t>(sent));
}

TEST_F(FileDownloadTest, GoesThroughTheChosenProxy) {
  auto j = job();
  j.url = "http://mirror.invalid/m1/f.bin";
  const std::string proxy = "http://127.0.0.1:" + std::to_string(mirror->port());
  std::vector<std::string> asked;
  j.proxy = [&](const std::string& url) {
    asked.push_back(url);
    return proxy;
  };
  ASSERT_EQ(run(j), "");
  EXPECT_EQ(testing::fileBytes(dest()), content);
  json log = mirror->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0]["proxied"].get<bool>());
  EXPECT_EQ(log[0]["host"], "mirror.invalid");
  EXPECT_EQ(asked, std::vector<std::string>{"http://mirror.invalid/m1/f.bin"});
}

// In debug mode the proxy of every request is logged: never its password.
TEST_F(FileDownloadTest, AProxysPasswordNeverReachesTheLog) {
  auto j = job();
  j.url = "http://mirror.invalid/m1/f.bin";
  const std::string proxy = "http://user:s3cret@127.0.0.1:" + std::to_string(mirror->port());
  j.proxy = [&](const std::string&) { return proxy; };
  const stdfs::path logFile = dir / "log.txt";
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  log::setDebug(true);
  const std::string error = run(j);
  log::setDebug(false);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ASSERT_EQ(error, "");
  const std::string logged = testing::fileBytes(logFile);
  EXPECT_NE(logged.find("[Proxy] http://mirror.invalid/m1/f.bin via http://***@127.0.0.1:"), std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
}

TEST_F(FileDownloadTest, EachRedirectHopChoosesItsProxyAgain) {
  mirror->fault("/m1/f.bin", {{"redirect", mirror->base("m2") + "/f.bin"}});
  auto j = job();
  std::vector<std::string> asked;
  j.proxy = [&](const std::string& url) {
    asked.push_back(url);
    return std::string();
  };
  ASSERT_EQ(run(j), "");
  EXPECT_EQ(asked, (std::vector<std::string>{mirror->base("m1") + "/f.bin", mirror->base("m2") + "/f.bin"}));
}

TEST_F(FileDownloadTest, UnknownHashIsHeldToTheListedSize) {
  auto j = job();
  j.expectedSha256.clear();
  j.expectedSize = static_cast<int64_t>(content.size()) + 10;  // the mirror's file is shorter than listed
  EXPECT_EQ(run(j), "download verification failed: " + dest().string());
  EXPECT_FALSE(stdfs::exists(dest()) || stdfs::exists(part()));

  // With neither size nor hash known, any complete answer is taken.
  j.expectedSize = 0;
  ASSERT_EQ(run(j), "");
  EXPECT_EQ(testing::fileBytes(dest()), content);
}

TEST(ContentRange, FitsOnlyTheRequestedStartAndTheListedTotal) {
  struct Case {
    const char* value;
    int64_t offset, expected;
    bool fits;
  };
  const Case cases[] = {
      {"bytes 1000-299999/300000", 1000, 300000, true},
      {"  BYTES 1000-299999/*  ", 1000, 300000, true},  // total unknown to the server
      {"bytes 1000-299999/300000", 1000, 0, true},      // size unknown to us
      {"bytes 0-298999/300000", 1000, 300000, false},   // the first bytes again
      {"bytes 1000-299999/300001", 1000, 300000, false},
      {"bytes 1000-299999/299999", 1000, 0, false},  // last byte past the total
      {"bytes 1000-999/300000", 1000, 300000, false},
      {"bytes 1000-/300000", 1000, 300000, false},
      {"bytes */300000", 1000, 300000, false},
      {"bytes=1000-299999/300000", 1000, 300000, false},
      {"items 1000-299999/300000", 1000, 300000, false},
      {"bytes 1000-299999/300000x", 1000, 300000, false},
      {"bytes 1000-9999999999999999999/*", 1000, 0, false},  // would overflow
      {"", 1000, 300000, false},
  };
  for (const Case& c : cases) EXPECT_EQ(contentRangeFits(c.value, c.offset, c.expected), c.fits) << c.value;
}

TEST(DurationText, GoStyle) {
  EXPECT_EQ(durationText(std::chrono::seconds(30)), "30s");
  EXPECT_EQ(durationText(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(durationText(std::chrono::milliseconds(250)), "250ms");
}

}  // namespace
}  // namespace pell
