// Platform queries, the folder opener and the audio folder operations, with a
// stand-in opener program found through PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "audio/merge.h"
#include "base/fs.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/platform_linux.h"
#include "support/doc_test_util.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using testing::ScratchDir;

// Parent folders are made first, and binary mode writes the text byte for byte with no newline
// translation; an empty string leaves an empty file.
void writeFile(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Looks the operation up by name in the binding table and calls it as a page would, with a JSON
// array of arguments; an unknown name throws, so a misspelt operation fails the test instead of
// passing silently.
json callOp(App& app, const std::string& name, const json& args = json::array()) {
  const auto* h = allBindings().find(name);
  if (!h) throw std::runtime_error("unbound " + name);
  return (*h)(app, args);
}

// Turns any std::exception the operation throws into its message, and success into an empty
// string, so outcomes compare as plain strings.
std::string callError(App& app, const std::string& name, const json& args = json::array()) {
  try {
    callOp(app, name, args);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(MachineIdentifier, HashesTheMachineId) {
  ScratchDir tmp;
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string digest = "19536499b01104c473fe2a2aaadbd0b38310e74fe98a4a83362266f4a311deb5";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string want;
  } cases[] = {
      {"plain", id, digest},
      {"newline", id + "\n", digest},
      {"blank", " \n", kMachineIdFallback},
      {"empty", "", kMachineIdFallback},
      {"missing", std::nullopt, kMachineIdFallback},
  };
  // A case without content writes nothing, so the "missing" case reads a path that does not exist;
  // the "newline" case giving the same digest as "plain" shows that surrounding whitespace is
  // trimmed before hashing.
  for (const auto& c : cases) {
    stdfs::path p = tmp.path() / c.name;
    if (c.content) writeFile(p, *c.content);
    EXPECT_EQ(machineIdentifierFrom(p.string()), c.want) << c.name;
  }
  // The process's identifier is computed once and is either a digest or the fallback.
  const std::string first = getHardwareUUID();
  // The live identifier must be stable across calls and be either the fallback or exactly 64
  // lowercase hexadecimal characters.
  EXPECT_EQ(getHardwareUUID(), first);
  EXPECT_TRUE(first == kMachineIdFallback ||
              (first.size() == 64 && first.find_first_not_of("0123456789abcdef") == std::string::npos))
      << first;
}

TEST(OSVersion, ReadsOsRelease) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"# comment\nNAME=Fedora\nVERSION_ID=40\n", "Fedora 40"},
      {"NAME='Arch Linux'\n", "Arch Linux"},
      {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
      {"ID=unknown\n", ""},
      {"", ""},
  };
  // PRETTY_NAME wins when present; otherwise NAME and VERSION_ID are joined with a space ("Fedora"
  // and "40" give "Fedora 40"); single or double quotes are stripped and backslash escapes undone,
  // and a text with none of these keys gives an empty string.
  for (const auto& c : cases) EXPECT_EQ(osVersionFromRelease(c.text), c.want) << c.text;
  // The machine's own answer is only required to be non-empty, since its text depends on where the
  // test runs.
  EXPECT_FALSE(getOSVersion().empty());
}

TEST(CountryCode, TakesTheLocaleRegion) {
  struct Case {
    const char* locale;
    const char* want;
  } cases[] = {
      {"en_US", "US"},
      {"de_DE.UTF-8", "DE"},
      {"zh-Hans_CN", "CN"},
      {"ca_ES@valencia", "ES"},
      {"en", ""},
      {"C.UTF-8", ""},
      {"", ""},
  };
  // The region is the text after the underscore, cut at a dot or "@": "ca_ES@valencia" gives "ES"
  // and "zh-Hans_CN" gives "CN", while a locale with no underscore gives an empty string.
  for (const auto& c : cases) EXPECT_EQ(countryFromLocale(c.locale), c.want) << c.locale;
}

TEST(TimeZone, PrefersAValidTZThenTheLocaltimeLink) {
  ScratchDir tmp;
  const stdfs::path zones = tmp.path() / "zoneinfo";
  writeFile(zones / "Europe" / "Berlin", "TZif");
  writeFile(zones / "UTC", "TZif");
  writeFile(tmp.path() / "secret", "x");
  const stdfs::path link = tmp.path() / "localtime";
  // The link's target need not exist here; only the part of its text after the zoneinfo folder,
  // "Asia/Tokyo", is returned.
  stdfs::create_symlink("/usr/share/zoneinfo/Asia/Tokyo", link);

  struct Case {
    const char* tz;  // nullptr: unset
    std::string want;
  } cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {":Europe/Berlin", "Europe/Berlin"},
      {"UTC", "Asia/Tokyo"},
      {"Mars/Olympus", "Asia/Tokyo"},
      {"../secret", "Asia/Tokyo"},
      {"", "Asia/Tokyo"},
      {nullptr, "Asia/Tokyo"},
  };
  // TZ is taken, minus a leading colon, only when it names a file under the zone folder; "UTC",
  // unknown names, a "../" path out of that folder, empty and unset TZ all fall back to the
  // localtime link.
  for (const auto& c : cases)
    EXPECT_EQ(systemTimezoneFrom(c.tz, zones.string(), link.string()), c.want) << (c.tz ? c.tz : "(unset)");

  // With no link, or a link that does not point into a zoneinfo folder, the result is empty.
  EXPECT_EQ(systemTimezoneFrom(nullptr, zones.string(), (tmp.path() / "none").string()), "");
  stdfs::path plain = tmp.path() / "plainlink";
  stdfs::create_symlink("/etc/somewhere", plain);
  EXPECT_EQ(systemTimezoneFrom(nullptr, zones.string(), plain.string()), "");
}

TEST(BirthTime, FallsBackToModificationTime) {
  struct statx st {};
  st.stx_mask = STATX_BTIME | STATX_MTIME;
  st.stx_btime = {100, 5, 0};
  st.stx_mtime = {200, 7, 0};
  EXPECT_EQ(getBirthTime(st), Timestamp::fromUnix(100, 5));
  st.stx_btime = {0, 9, 0};  // no seconds recorded
  // Zero seconds counts as no birth time even when nanoseconds are set, so the modification time
  // is used.
  EXPECT_EQ(getBirthTime(st), Timestamp::fromUnix(200, 7));
  st.stx_btime = {100, 5, 0};
  st.stx_mask = STATX_MTIME;  // file system without birth times
  // Without the STATX_BTIME bit the birth fields are ignored even though they still hold 100
  // seconds.
  EXPECT_EQ(getBirthTime(st), Timestamp::fromUnix(200, 7));
}

TEST(Microphone, AnswersPerCode) {
  struct Case {
    int code;
    const char* want;
  } cases[] = {{1, "granted"}, {2, "restricted"}, {3, "denied-after-request"}, {0, "denied"}, {7, "denied"}};
  // Codes 1 to 3 each have their own answer; 0 and any other code, such as 7, read as "denied".
  for (const auto& c : cases) EXPECT_EQ(microphoneAnswer(c.code), c.want) << c.code;
  App app;
  EXPECT_EQ(callOp(app, "RequestMicrophoneAccess"), "granted");
  EXPECT_EQ(callOp(app, "GetPlatform"), "linux");
}

// A PATH whose xdg-open records its arguments, one per line, into a log file.
class FakeOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
    bin_ = tmp_.path() / "bin";
    log_ = tmp_.path() / "opened.txt";
    // The script writes to a ".part" file and then renames it, so opened() never reads a
    // half-written record.
    writeFile(bin_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log_.string() + ".part' && mv '" +
                                     log_.string() + ".part' '" + log_.string() + "'\n");
    // The script must be executable to be found through PATH, which is prepended below and
    // restored in TearDown.
    stdfs::permissions(bin_ / "xdg-open", stdfs::perms::owner_all);
    ::setenv("PATH", (bin_.string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  // The opener is not waited for: its record appears a little later.
  std::optional<std::string> opened() {
    // Polls up to 500 times at 10 ms, about five seconds, before giving up with nullopt.
    for (int i = 0; i < 500; ++i) {
      if (auto text = fs::readFile(log_)) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  ScratchDir tmp_;
  stdfs::path bin_, log_;
  std::string oldPath_;
};

TEST_F(FakeOpenerTest, OpenFolderPassesOneAbsolutePath) {
  // A quote, spaces and a leading dash in the name check that the path reaches the opener as one
  // untouched argument.
  const stdfs::path dir = tmp_.path() / "it's a -folder";
  stdfs::create_directories(dir);
  EXPECT_NO_THROW(openFolder(dir.string()));
  EXPECT_EQ(opened(), dir.string() + "\n");

  // A relative name is made absolute, so it can never read as an option.
  stdfs::remove(log_);
  const stdfs::path cwd = stdfs::current_path();
  // "-h" resolves against the scratch folder; the old working directory is restored before the
  // check so later tests are unaffected.
  stdfs::current_path(tmp_.path());
  EXPECT_NO_THROW(openFolder("-h"));
  stdfs::current_path(cwd);
  EXPECT_EQ(opened(), (tmp_.path() / "-h").string() + "\n");
}

TEST_F(FakeOpenerTest, MissingOpenerIsReported) {
  ::setenv("PATH", (tmp_.path() / "nothing").c_str(), 1);
  auto failure = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  std::string err = failure([&] { openFolder(tmp_.path().string()); });
  EXPECT_NE(err.find("xdg-open"), std::string::npos) << err;
  err = failure([] { openMicrophoneSettings(); });
  EXPECT_NE(err.find("gnome-control-center"), std::string::npos) << err;

  App app;
  EXPECT_EQ(callError(app, "OpenMicrophoneSettings"), err);
}

TEST_F(FakeOpenerTest, AudioFoldersAreMadeAndShown) {
  App app;
  EXPECT_EQ(callError(app, "OpenAudioBaseFolder"), "no project open");
  EXPECT_EQ(callError(app, "OpenAudioFolder", json::array({"notes.txt"})), "no project open");

  const stdfs::path project = tmp_.path() / "project";
  stdfs::create_directories(project);
  app.projectPath = project.string();

  struct Case {
    const char* op;
    json args;
    stdfs::path shown;
  } cases[] = {
      {"OpenAudioBaseFolder", json::array(), project / "dravik_audio"},
      {"OpenAudioFolder", json::array({"notes.txt"}), project / "dravik_audio" / "notes.txt"},
      {"OpenAudioFolder", json::array({"book.EPUB"}), project / "dravik_audio" / "book.EPUB.dir"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The old record is removed first so opened() waits for this case's own record; "book.EPUB" is
    // shown as "book.EPUB.dir" while "notes.txt" keeps its name.
    stdfs::remove(log_, ec);
    EXPECT_EQ(callError(app, c.op, c.args), "") << c.op;
    EXPECT_TRUE(stdfs::is_directory(c.shown)) << c.shown;
    EXPECT_EQ(opened(), c.shown.string() + "\n") << c.op;
  }

  for (const char* bad : {"../escape", "", ".."})
    EXPECT_EQ(callError(app, "OpenAudioFolder", json::array({bad})), "invalid file name") << bad;
  // None of the refused names may have created a folder beside the audio folder.
  EXPECT_FALSE(stdfs::exists(project / "escape"));
}

TEST_F(FakeOpenerTest, AudioFolderLinkedOutOfTheProjectIsNeitherMadeNorShown) {
  const stdfs::path project = tmp_.path() / "project";
  const stdfs::path outside = tmp_.path() / "outside";
  stdfs::create_directories(project);
  stdfs::create_directories(outside);
  // The audio folder is a link out of the project, so both operations refuse with the path in the
  // message, leave the outside folder empty and never run the opener.
  stdfs::create_directory_symlink(outside, project / "dravik_audio");
  App app;
  app.projectPath = project.string();
  const std::string leads = " leads outside the project folder through a link";
  EXPECT_EQ(callError(app, "OpenAudioFolder", json::array({"notes.txt"})),
            (project / "dravik_audio" / "notes.txt").string() + leads);
  EXPECT_EQ(callError(app, "OpenAudioBaseFolder"), (project / "dravik_audio").string() + leads);
  EXPECT_TRUE(stdfs::is_empty(outside));
  EXPECT_FALSE(stdfs::exists(log_));
}

}  // namespace
}  // namespace pell
