// The program's small state files damaged behind its back (a stray comma, an
// unreadable file, a read-only copy, a link): the next ordinary change keeps
// their bytes and what the user set on them, and names the damage.
#include "core/state_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/paths.h"
#include "core/app.h"
#include "core/settings.h"
#include "documents/project.h"
#include "support/cell_data_fixture.h"
#include "support/doc_test_util.h"
#include "support/file_access.h"
#include "support/speech_support.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using testing::ScratchDir;

class StateFilesTest : public ::testing::Test {
 public:
  void SetUp() override {
    dataHome_.emplace("XDG_DATA_HOME", (tmp_.path() / "data").string());
    stdfs::create_directories(tmp_.path() / "data" / "DravikTTS");
    app_.ctx = &events_;
  }
  void TearDown() override { app_.ctx = nullptr; }
  static void write(const stdfs::path& p, const std::string& s) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
  }
  // By value: a braced {x} here is a list of one argument, never x itself.
  std::string callError(const std::string& op, json args) { return testing::callError(app_, op, args); }
  std::vector<json> damageEvents() {
    std::vector<json> out;
    for (auto& [e, p] : events_.snapshot())
      if (e == "file:damaged") out.push_back(p);
    return out;
  }

  ScratchDir tmp_;
  std::optional<testing::ScopedEnv> dataHome_;
  testing::EventLog events_;
  App app_;
};

// Each state file × each kind of damage × the next ordinary change.
TEST_F(StateFilesTest, TheNextChangeKeepsDamagedBytesLinksAndModes) {
  struct File {
    std::string name;
    std::function<stdfs::path(const stdfs::path& project)> path;
    std::string good;                                    // a healthy content
    std::string comma;                                   // the same with one stray comma
    std::function<std::string(StateFilesTest&)> change;  // answers the error, "" on success
    bool reportsRefusal;                                 // the recent list's writes fail quietly (logged)
    std::string changed;                                 // what the new file holds after a change over a damaged one
  } files[] = {
      {"voice list", [](const stdfs::path& p) { return p / ".dravik_tts" / ".project_voices.json"; },
       R"({"voices":[{"key":"A"},{"key":"B"}]})", R"({"voices":[{"key":"A"},{"key":"B"},]})",
       [](StateFilesTest& t) { return t.callError("AddProjectVoice", {"E"}); }, true, R"("key": "E")"},
      {"settings", [](const stdfs::path&) { return paths::appDataPath() / "settings.json"; },
       R"({"language":"de","theme":"dark"})", R"({"language":"de","theme":"dark",})",
       [](StateFilesTest& t) {
         return t.callError("SaveAppSettings", {json{{"language", "fr"}}});
       },
       true, R"("language": "fr")"},
      {"recent list", [](const stdfs::path&) { return paths::appDataPath() / "recent.json"; },
       R"([{"name":"a","path":"/a"},{"name":"b","path":"/b"}])",
       R"([{"name":"a","path":"/a"},{"name":"b","path":"/b"},])",
       [](StateFilesTest& t) {
         stdfs::create_directories(t.tmp_.path() / "other");
         return t.callError("OpenProject", {(t.tmp_.path() / "other").string()});
       },
       false, R"("name": "other")"},
      {"ignore list", [](const stdfs::path& p) { return p / ".dravik_tts" / "ignore.json"; }, R"(["a.txt","b.txt"])",
       R"(["a.txt","b.txt",])", [](StateFilesTest& t) { return t.callError("RemoveFileFromProject", {"c.txt"}); }, true,
       R"("c.txt")"},
  };
  enum class Damage { Comma, Unreadable, ReadOnly, Link };
  const std::pair<Damage, std::string> damages[] = {{Damage::Comma, "stray comma"},
                                                    {Damage::Unreadable, "unreadable"},
                                                    {Damage::ReadOnly, "read-only"},
                                                    {Damage::Link, "link"}};
  int round = 0;
  for (const File& f : files) {
    for (const auto& [damage, damageName] : damages) {
      SCOPED_TRACE(f.name + ", " + damageName);
      // A data folder and a project of the row's own, so that no kept copy of another row is in the way.
      const stdfs::path project = tmp_.path() / ("p" + std::to_string(++round));
      ::setenv("XDG_DATA_HOME", (tmp_.path() / ("data" + std::to_string(round))).c_str(), 1);
      const stdfs::path data = tmp_.path() / ("data" + std::to_string(round)) / "DravikTTS";
      stdfs::create_directories(data);
      stdfs::create_directories(project);
      stdfs::remove(data / "recent.json");
      stdfs::remove(data / "settings.json");
      ASSERT_EQ(callError("OpenProject", {project.string()}), "");
      events_.events.clear();
      const stdfs::path p = f.path(project);
      stdfs::remove(p);
      const stdfs::path target = tmp_.path() / ("elsewhere" + std::to_string(round) + ".json");
      std::string before = damage == Damage::Comma ? f.comma : f.good;
      if (damage == Damage::Link) {
        write(target, before);
        stdfs::create_symlink(target, p);
      } else {
        write(p, before);
      }
      if (damage == Damage::ReadOnly) ::chmod(p.c_str(), 0444);
      if (damage == Damage::Unreadable) ::chmod(p.c_str(), 0);

      std::string err;
      {
        testing::WithoutFileAccessOverride asAUser;
        err = f.change(*this);
      }
      if (damage == Damage::Comma || damage == Damage::Unreadable) {
        // The change goes ahead; the old bytes are kept aside and named.
        EXPECT_EQ(err, "");
        const stdfs::path kept = p.string() + ".damaged";
        ::chmod(kept.c_str(), 0644);
        EXPECT_EQ(fs::readFile(kept), before);
        EXPECT_NE(fs::readFile(p).value_or("").find(f.changed), std::string::npos) << fs::readFile(p).value_or("");
        auto named = damageEvents();
        ASSERT_EQ(named.size(), 1u);
        EXPECT_EQ(named[0]["file"], p.string());
        EXPECT_EQ(named[0]["keptAs"], kept.string());
        EXPECT_FALSE(named[0]["reason"].get<std::string>().empty());
      } else {
        // What the user set stays: the change is refused and nothing is written.
        const std::string why =
            damage == Damage::Link ? " is a symbolic link, which is not written through" : " is read-only";
        if (f.reportsRefusal) {
          EXPECT_NE(err.find(p.string() + why), std::string::npos) << err;
        } else {
          EXPECT_EQ(err, "");
        }
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        if (damage == Damage::Link) {
          EXPECT_TRUE(S_ISLNK(st.st_mode));
          EXPECT_EQ(fs::readFile(target), before);
        } else {
          EXPECT_EQ(st.st_mode & 0777, 0444u);
          EXPECT_EQ(fs::readFile(p), before);
        }
        EXPECT_TRUE(damageEvents().empty());
      }
      ::chmod(p.c_str(), 0644);
    }
  }
}

TEST_F(StateFilesTest, DamagedSettingsAreNamedAtTheStart) {
  const stdfs::path settings = tmp_.path() / "data" / "DravikTTS" / "settings.json";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::optional<std::string> damage;  // part of the reason
  } cases[] = {
      {"absent", [] {}, std::nullopt},
      {"healthy", [&] { write(settings, R"({"language":"de"})"); }, std::nullopt},
      {"a wrong-typed field only", [&] { write(settings, R"({"language":5})"); }, std::nullopt},
      {"stray comma", [&] { write(settings, R"({"language":"de",})"); }, "not valid JSON"},
      {"a list", [&] { write(settings, "[]"); }, "it is not an object"},
      {"a FIFO", [&] { ::mkfifo(settings.c_str(), 0644); }, "not a regular file (a FIFO)"},
      {"too large", [&] { write(settings, std::string(2 << 20, ' ')); }, "is larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(settings);
    c.make();
    const auto damage = settingsDamage();
    ASSERT_EQ(damage.has_value(), c.damage.has_value()) << damage.value_or("");
    if (damage) {
      EXPECT_NE(damage->find(*c.damage), std::string::npos) << *damage;
      EXPECT_EQ(loadSettings(app_).language, defaultSettings().language);
    }
  }
}

// A voice list that cannot be read has nothing removed from it: the removal
// answers why, and the file stays as it is.
TEST_F(StateFilesTest, RemovingFromAnUnreadableVoiceListSaysWhy) {
  const stdfs::path project = tmp_.path() / "p";
  stdfs::create_directories(project);
  ASSERT_EQ(callError("OpenProject", {project.string()}), "");
  const stdfs::path p = project / ".dravik_tts" / ".project_voices.json";
  const std::string list = R"({"voices":[{"key":"A"}]})";
  struct Row {
    const char* name;
    std::function<void()> damage;
    std::string reason;
  } rows[] = {
      {"no permission",
       [&] {
         write(p, list);
         ::chmod(p.c_str(), 0);
       },
       "open " + p.string() + ": Permission denied"},
      {"a FIFO", [&] { ::mkfifo(p.c_str(), 0644); }, p.string() + " is not a regular file (a FIFO)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    stdfs::remove(p);
    r.damage();
    events_.events.clear();
    std::string err;
    {
      testing::WithoutFileAccessOverride asAUser;
      err = callError("RemoveProjectVoice", {"A"});
    }
    EXPECT_EQ(err, "cannot read the project's voice list: " + r.reason);
    EXPECT_TRUE(events_.snapshot().empty());
    ::chmod(p.c_str(), 0644);
    if (stdfs::is_regular_file(p)) {
      EXPECT_EQ(fs::readFile(p), list);
    }
    EXPECT_FALSE(stdfs::exists(p.string() + ".damaged"));
  }
}

}  // namespace
}  // namespace pell
