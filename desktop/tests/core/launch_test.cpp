// Tests of process preparation at launch.
#include "core/launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "support/process_memory.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;

struct TempDir {
  stdfs::path path;
  TempDir() {
    char tmpl[] = "/tmp/pell-launch-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { stdfs::remove_all(path); }
};

std::string numberedLines(size_t n, size_t width) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    std::string line = std::to_string(i);
    line.resize(width, 'x');
    s += line + "\n";
  }
  return s;
}

TEST(TruncateLogKeepTail, KeepsLastLinesWithLineFeeds) {
  struct Case {
    const char* name;
    std::string content;
    size_t keep;
    std::string expected;  // empty: unchanged
  };
  const Case cases[] = {
      {"fewer lines than kept", "a\nb\n", 3, ""},
      {"exactly kept", "a\nb\nc\n", 3, ""},
      {"cut", "a\nb\nc\nd\n", 2, "c\nd\n"},
      {"last line without LF gets one", "a\nb\nc", 2, "b\nc\n"},
      {"carriage returns stay", "a\r\nb\r\nc\r\n", 1, "c\r\n"},
      {"empty lines count", "a\n\n\nb\n", 2, "\nb\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = (dir.path / "app.log").string();
    ASSERT_NO_THROW(fs::writeFileAtomic(path, c.content));
    truncateLogKeepTail(path, c.keep);
    EXPECT_EQ(*fs::readFile(path), c.expected.empty() ? c.content : c.expected) << c.name;
    EXPECT_FALSE(stdfs::exists(path + ".tmp")) << c.name;
  }
}

TEST(TruncateLogKeepTail, MissingFileIsLeftAlone) {
  TempDir dir;
  truncateLogKeepTail((dir.path / "none.log").string(), 10);
  EXPECT_TRUE(stdfs::is_empty(dir.path));
}

TEST(TruncateLogKeepTail, FailedTempCreationKeepsLog) {
  TempDir dir;
  const auto path = (dir.path / "app.log").string();
  ASSERT_NO_THROW(fs::writeFileAtomic(path, "a\nb\nc\n"));
  stdfs::create_directory(path + ".tmp");  // the temporary file cannot be opened
  truncateLogKeepTail(path, 1);
  EXPECT_EQ(*fs::readFile(path), "a\nb\nc\n");
}

// What lies in the place of the log's temporary copy, or of the log itself,
// is never written through, and a log that is no file is left alone at once.
TEST(TruncateLogKeepTail, NeitherFollowsALinkNorWaitsOnAFifo) {
  TempDir dir;
  const auto path = (dir.path / "app.log").string();
  const auto elsewhere = dir.path / "elsewhere";
  ASSERT_NO_THROW(fs::writeFileAtomic(elsewhere, "someone else's file\n"));
  ASSERT_NO_THROW(fs::writeFileAtomic(path, "a\nb\nc\n"));
  stdfs::create_symlink(elsewhere, path + ".tmp");
  truncateLogKeepTail(path, 1);
  EXPECT_EQ(*fs::readFile(path), "c\n");
  EXPECT_EQ(*fs::readFile(elsewhere), "someone else's file\n");
  EXPECT_FALSE(stdfs::exists(path + ".tmp"));

  stdfs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    truncateLogKeepTail(path, 1);
    ::_exit(0);
  }
  int status = -1;
  for (int i = 0; i < 100 && ::waitpid(child, &status, WNOHANG) == 0; ++i) ::usleep(100'000);
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ADD_FAILURE() << "still waiting on the FIFO after 10 s";
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status)) << status;
}

// The end of a log far larger than the lines kept is read, not the whole log.
TEST(TruncateLogKeepTail, ReadsOnlyTheEndOfAHugeLog) {
  TempDir dir;
  const auto path = (dir.path / "app.log").string();
  { std::ofstream(path, std::ios::binary) << "first\n"; }
  stdfs::resize_file(path, uint64_t(1) << 30);  // a gigabyte of nothing, then the last lines
  { std::ofstream(path, std::ios::binary | std::ios::app) << "\nlast one\nlast two\n"; }
  testing::resetPeakMemory();
  const size_t peakBefore = testing::peakMemoryBytes();
  truncateLogKeepTail(path, 2);
  EXPECT_LT(testing::peakMemoryBytes() - peakBefore, size_t(100) << 20);
  ASSERT_LT(stdfs::file_size(path), 1024u) << "the log was not cut";
  EXPECT_EQ(*fs::readFile(path), "last one\nlast two\n");
}

// Runs initLauncherEnv in a child process (it redirects descriptors 1 and 2)
// with a private data folder; answers the log's content afterwards.
std::string launchWithLog(const stdfs::path& dataHome, const std::string& logContent) {
  const auto appDir = dataHome / "DravikTTS";
  stdfs::create_directories(appDir);
  if (!logContent.empty()) {
    std::ofstream(appDir / "app.log", std::ios::binary) << logContent;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    initLauncherEnv();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return *fs::readFile(appDir / "app.log");
}

TEST(InitLauncherEnv, CutsOnlyLogsLargerThanFiveMiB) {
  const std::string banner = launchBanner(stdfs::read_symlink("/proc/self/exe").string());
  // 5,242,880 bytes exactly: 1280 lines of 4096 bytes.
  const std::string exact = numberedLines(1280, 4095);
  ASSERT_EQ(exact.size(), 5'242'880u);
  {
    TempDir dir;
    EXPECT_EQ(launchWithLog(dir.path, exact), exact + banner);
  }
  {
    TempDir dir;
    const std::string over = exact + "y";  // one byte more, last line without LF
    const std::string log = launchWithLog(dir.path, over);
    std::string expectedTail;
    {
      // The last 1000 lines of `over`: lines 281..1279 and "y".
      size_t pos = 0;
      for (int i = 0; i < 281; ++i) pos = over.find('\n', pos) + 1;
      expectedTail = over.substr(pos) + "\n";
    }
    EXPECT_EQ(log, expectedTail + banner);
  }
  {
    // Over 5 MiB but few very long lines: unchanged.
    TempDir dir;
    const std::string longLines = numberedLines(10, 600'000);
    EXPECT_EQ(launchWithLog(dir.path, longLines), longLines + banner);
  }
}

TEST(InitLauncherEnv, EveryLaunchAppendsTheBanner) {
  TempDir dir;
  const std::string banner = launchBanner(stdfs::read_symlink("/proc/self/exe").string());
  launchWithLog(dir.path, "");
  EXPECT_EQ(launchWithLog(dir.path, ""), banner + banner);
}

// The log holds what debug mode writes (paths, requests, answers): only its
// user may read it, however it came to be.
TEST(InitLauncherEnv, TheLogIsPrivateToItsUser) {
  const struct {
    const char* name;
    std::string before;  // "": no log yet
  } cases[] = {
      {"new log", ""},
      {"log of an earlier version", "old\n"},
      {"log cut at launch", numberedLines(1281, 4095)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    launchWithLog(dir.path, c.before);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / "DravikTTS" / "app.log").c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
  }
}

// A data folder may hold a FIFO or a link where the log goes (restored from
// elsewhere): the launch goes on at once with a fresh private log in its
// place, and the linked file keeps its bytes and mode.
TEST(InitLauncherEnv, ALogThatIsAFifoOrALinkMakesWayForAFreshOne) {
  const std::string banner = launchBanner(stdfs::read_symlink("/proc/self/exe").string());
  for (const char* kind : {"fifo", "link"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    const auto appDir = dir.path / "DravikTTS";
    const auto log = appDir / "app.log";
    const auto elsewhere = dir.path / "notes.txt";
    stdfs::create_directories(appDir);
    ASSERT_NO_THROW(fs::writeFileAtomic(elsewhere, "the user's own notes\n", 0644));
    if (std::string(kind) == "fifo") ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    else stdfs::create_symlink(elsewhere, log);

    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
      initLauncherEnv();
      ::_exit(0);
    }
    int status = -1;
    for (int i = 0; i < 100 && ::waitpid(child, &status, WNOHANG) == 0; ++i) ::usleep(100'000);
    if (::waitpid(child, &status, WNOHANG) == 0) {
      ADD_FAILURE() << "the launch still waits after 10 s";
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status)) << status;
    struct stat st {};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*fs::readFile(log), banner);
    EXPECT_EQ(*fs::readFile(elsewhere), "the user's own notes\n");
    ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

TEST(LaunchBanner, ThreeLines) {
  EXPECT_EQ(launchBanner("/opt/pell/bin/pellapp"),
            "=== Sorvane launched (native launcher) ===\n"
            "Version: 1.8.0 Build: 20261027-1640\n"
            "Executable: /opt/pell/bin/pellapp\n");
}

TEST(SetEnvIfEmpty, OnlyFillsUnsetOrEmpty) {
  ::setenv("PELL_TEST_VAR", "de_DE.UTF-8", 1);
  setEnvIfEmpty("PELL_TEST_VAR", "en_US.UTF-8");
  EXPECT_STREQ(std::getenv("PELL_TEST_VAR"), "de_DE.UTF-8");
  ::setenv("PELL_TEST_VAR", "", 1);
  setEnvIfEmpty("PELL_TEST_VAR", "en_US.UTF-8");
  EXPECT_STREQ(std::getenv("PELL_TEST_VAR"), "en_US.UTF-8");
  ::unsetenv("PELL_TEST_VAR");
  setEnvIfEmpty("PELL_TEST_VAR", "x");
  EXPECT_STREQ(std::getenv("PELL_TEST_VAR"), "x");
  ::unsetenv("PELL_TEST_VAR");
}

// Locale variables after the launcher, for given LANG and LC_ALL (nullptr: unset).
TEST(InitLauncherEnv, LocaleDefaults) {
  struct Case {
    const char* lang;
    const char* lcAll;
    std::string wantLang;
    std::string wantLcAll;  // "<unset>" when it must stay unset
  };
  const std::string def = defaultUtf8Locale();
  const Case cases[] = {
      {nullptr, nullptr, def, def},
      {"", nullptr, def, def},
      {"de_DE.UTF-8", nullptr, "de_DE.UTF-8", "<unset>"},
      {nullptr, "fr_FR.UTF-8", def, "fr_FR.UTF-8"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
      c.lang ? ::setenv("LANG", c.lang, 1) : ::unsetenv("LANG");
      c.lcAll ? ::setenv("LC_ALL", c.lcAll, 1) : ::unsetenv("LC_ALL");
      ::unsetenv("PYTHONIOENCODING");
      initLauncherEnv();
      const char* all = std::getenv("LC_ALL");
      std::string out =
          std::string(std::getenv("LANG")) + "|" + (all ? all : "<unset>") + "|" + std::getenv("PYTHONIOENCODING");
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), c.wantLang + "|" + c.wantLcAll + "|utf-8")
        << (c.lang ? c.lang : "(unset)") << " / " << (c.lcAll ? c.lcAll : "(unset)");
  }
}

TEST(LanguagesFromLocale, Table) {
  struct Case {
    LocaleSnapshot snap;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"", "", "", "fr_CA.UTF-8"}, {"fr-CA"}},
      {{"zh_TW:en_US", "", "", "zh_TW.UTF-8"}, {"zh-TW", "en-US"}},
      {{"", "C.UTF-8", "", "de_DE@euro"}, {"de-DE"}},
      {{"", "POSIX", "C", "C"}, {}},
      {{"", "", "ja_JP.eucJP", "en_GB.UTF-8"}, {"ja-JP", "en-GB"}},
      {{"", "", "", ""}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(languagesFromLocale(c.snap), c.want) << c.snap.lang;
}

}  // namespace
}  // namespace pell
