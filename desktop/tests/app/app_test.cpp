// Tests of the application object.
#include "app/app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "audio/merge.h"
#include "base/fs.h"
#include "core/audio_formats.h"
#include "core/bindings.h"
#include "core/platform_linux.h"
#include "documents/cell_data.h"
#include "models/model_records.h"
#include "models/voice_packs.h"
#include "support/fake_ffmpeg.h"
#include "support/file_access.h"
#include "support/speech_support.h"
#include "voices/catalog_db.h"
#include "voices/voice_library.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;

struct RecordingContext : ShellContext {
  std::mutex m;
  std::vector<std::string> calls;
  void note(std::string s) {
    std::lock_guard l(m);
    calls.push_back(std::move(s));
  }
  void emit(const std::string& e, const json& p) override { note("emit " + e + " " + p.dump()); }
  void setWindowSize(int w, int h) override { note("size " + std::to_string(w) + "x" + std::to_string(h)); }
  void centreWindow() override { note("centre"); }
  void quit() override { note("quit"); }
  void logError(const std::string& msg) override { note("error " + msg); }
};

TEST(TTSToken, FormatAndFreshness) {
  App app;
  EXPECT_EQ(app.ttsAuthToken(), "");
  const std::string a = generateTTSToken(app);
  const std::string b = generateTTSToken(app);
  EXPECT_EQ(app.ttsAuthToken(), b);
  ASSERT_EQ(a.size(), 48u);
  ASSERT_EQ(b.size(), 48u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(0, 16), b.substr(0, 16));
  for (const std::string& t : {a, b})
    EXPECT_EQ(t.substr(16).find_first_not_of("0123456789abcdef"), std::string::npos) << t;
}

TEST(AppVersionText, Table) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  EXPECT_EQ(appVersionText("1.8.0", "20261027-1640", t), "1.8.0 (20261027-1640)");
  EXPECT_EQ(appVersionText("1.8.0", "", t), "1.8.0");
  EXPECT_EQ(appVersionText("dev", "20261027-1640", t), "dev-20260105-070809");
}

TEST(CloseOperations, AllowCloseSetsPermissionBeforeQuit) {
  App app;
  RecordingContext ctx;
  app.ctx = &ctx;
  Bindings b;
  bindApp(b);
  auto call = [&](const char* name) { return (*b.find(name))(app, json::array()); };
  EXPECT_EQ(call("ShouldClose"), false);
  call("RequestClose");
  EXPECT_EQ(app.allowClose.load(), false);
  call("AllowClose");
  EXPECT_EQ(call("ShouldClose"), true);
  call("CloseApp");
  EXPECT_EQ(ctx.calls, (std::vector<std::string>{"emit window:close-request null", "quit", "quit"}));
  EXPECT_EQ(call("GetAppVersion"), "1.8.0 (20261027-1640)");
  EXPECT_EQ(call("GetTTSServerURL"), "http://127.0.0.1:9876");
  EXPECT_EQ(call("GetTTSToken"), "");
}

// A page that names itself allows the close only for itself: the program
// quits once the shell has no other page to wait for.
TEST(CloseOperations, ANamedPageAllowsForItselfOnly) {
  struct Pages : RecordingContext {
    std::set<std::string> waiting{"p1", "p2"};
    bool closeAwaitsOtherPages(const std::string& page) override {
      waiting.erase(page);
      note("allows " + page);
      return !waiting.empty();
    }
  };
  App app;
  Pages ctx;
  app.ctx = &ctx;
  Bindings b;
  bindApp(b);
  const Bindings::Handler& allow = *b.find("AllowClose");
  allow(app, json::array({"p1"}));
  EXPECT_FALSE(app.allowClose.load());
  allow(app, json::array({"p2"}));
  EXPECT_TRUE(app.allowClose.load());
  EXPECT_EQ(ctx.calls, (std::vector<std::string>{"allows p1", "allows p2", "quit"}));
  for (const json& bad : {json::array({1}), json::array({"p1", "p2"}), json::object()})
    EXPECT_THROW(allow(app, bad), OpError) << bad.dump();
}

class StartHook : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pell-app-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    save("XDG_DATA_HOME");
    save("VOCALD_URL");
    ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
    stdfs::remove_all(dir_);
  }
  void save(const char* k) {
    const char* v = std::getenv(k);
    saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
  }
  stdfs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(StartHook, StepsAndCallGate) {
  ::setenv("VOCALD_URL", "http://127.0.0.1:5555", 1);
  const auto clone = dir_ / "DravikTTS" / "tmp" / "clone";
  stdfs::create_directories(clone / "x");
  // Staging folders of pack extractions killed midway, in the folders packs
  // unpack into: under the default models folder, a model's recorded download
  // folder and one noted when a first download into it began (it never
  // completed). One named with this process's id is an earlier run's; the one
  // of a process still running stays.
  const auto models = dir_ / "DravikTTS" / "models";
  const auto recorded = dir_ / "recorded", noted = dir_ / "noted";
  closeDB();
  initDB();
  saveModelDownloadPath("tm", recorded.string());
  noteDownloadFolder(noted);
  const std::string dead = ".extract.tmp-999999999-0-1";
  const std::string ownId = ".extract.tmp-" + std::to_string(::getpid()) + "-0-1";
  const std::string running = ".extract.tmp-" + std::to_string(::getppid()) + "-0-1";
  const stdfs::path stale[] = {models / dead,
                               models / "voices" / dead,
                               models / "kokoro" / "dicts" / "zh" / dead,
                               models / "voices" / ownId,
                               recorded / "voices" / dead,
                               noted / dead,
                               noted / "voices" / dead};
  for (const auto& s : stale) stdfs::create_directories(s / "data");
  stdfs::create_directories(models / "voices" / running);
  // An earlier version's list of chosen sources, bare paths: they are given to
  // the recent projects before the page's first call (an open adds its own).
  const auto chosen = dir_ / "DravikTTS" / "chosen_sources.json";
  std::ofstream(chosen) << R"(["/s/diary.txt"])";
  // The recent project has a document of that source.
  const auto project = dir_ / "a";
  stdfs::create_directories(project / ".dravik_tts" / "files");
  std::ofstream(project / ".dravik_tts" / "files" / "diary.txt.json")
      << "{\n  \"fileName\": \"diary.txt\",\n  \"sourcePath\": \"/s/diary.txt\"\n}";
  std::ofstream(dir_ / "DravikTTS" / "recent.json")
      << json::array({{{"name", "a"}, {"path", project.string()}}}).dump();
  App app;
  RecordingContext ctx;
  bool urlSeenAtGate = false;
  std::optional<std::string> chosenAtGate;
  appStartup(app, &ctx, [&] {
    urlSeenAtGate = app.ttsServerURL() == "http://127.0.0.1:5555";
    chosenAtGate = fs::readFile(chosen);
  });
  EXPECT_TRUE(urlSeenAtGate);
  ASSERT_TRUE(chosenAtGate);
  EXPECT_EQ(json::parse(*chosenAtGate), json::array({{{"project", project.string()}, {"source", "/s/diary.txt"}}}));
  EXPECT_EQ(app.ctx.load(), &ctx);
  EXPECT_TRUE(app.startupDone.load());
  EXPECT_FALSE(stdfs::exists(clone));
  for (const auto& s : stale) EXPECT_FALSE(stdfs::exists(s)) << s;
  EXPECT_TRUE(stdfs::exists(models / "voices" / running));
  EXPECT_FALSE(stdfs::exists(dir_ / "DravikTTS" / "download_folders.json"));  // the notes are settled
  EXPECT_TRUE(stdfs::exists(clone.parent_path()));
  ASSERT_GE(ctx.calls.size(), 2u);
  EXPECT_EQ(ctx.calls[0], "size 1440x900");
  EXPECT_EQ(ctx.calls[1], "centre");
  appShutdown(app);
}

// The notes of download folders damaged behind the program's back (a stray
// comma, a FIFO): the next note and the start-up sweep keep their bytes aside
// rather than write over or remove them.
TEST_F(StartHook, DamagedDownloadFolderNotesAreKeptAside) {
  const stdfs::path data = dir_ / "DravikTTS";
  const stdfs::path notes = data / "download_folders.json";
  const std::string comma = "[\"/a\",]";
  stdfs::create_directories(data);
  std::ofstream(notes) << comma;
  noteDownloadFolder(dir_ / "first");
  EXPECT_EQ(fs::readFile(notes.string() + ".damaged"), comma);
  EXPECT_EQ(json::parse(fs::readFile(notes).value_or("")), json::array({(dir_ / "first").string()}));

  stdfs::remove(notes);
  ASSERT_EQ(::mkfifo(notes.c_str(), 0644), 0);
  auto noted = std::async(std::launch::async, [&] { noteDownloadFolder(dir_ / "second"); });
  if (noted.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting on the FIFO after 10 s";
    std::ofstream(notes) << "[]";
  }
  noted.get();
  EXPECT_EQ(stdfs::status(notes.string() + ".damaged-2").type(), stdfs::file_type::fifo);
  EXPECT_EQ(json::parse(fs::readFile(notes).value_or("")), json::array({(dir_ / "second").string()}));

  std::ofstream(notes, std::ios::trunc) << comma;
  removeStalePackStaging();
  EXPECT_FALSE(stdfs::exists(notes));
  EXPECT_EQ(fs::readFile(notes.string() + ".damaged-3"), comma);
}

// Quitting stops the tools of operations under way: a merge held by a hung
// ffmpeg fails at once with the reason, nothing of the tool is left, and no
// tool starts after the quit.
TEST_F(StartHook, QuitStopsRunningTools) {
  const stdfs::path project = dir_ / "project";
  stdfs::create_directories(project / ".dravik_tts" / "files");
  stdfs::create_directories(project / "dravik_audio" / "q.txt");
  App app;
  app.projectPath = project.string();
  app.projectEpoch = 1;
  fs::writeFileAtomic(project / "dravik_audio" / "q.txt" / "1.wav", audio::wavHeader(4800) + std::string(4800, '\0'));
  FileData doc;
  doc.fileName = "q.txt";
  doc.mode = "normal";
  Cell c;
  c.id = "a";
  c.text = "one";
  c.status = "done";
  c.audioFile = "q.txt/1.wav";
  doc.cells = {c};
  saveFileData(app, doc);

  testing::FakeFfmpeg fake(dir_ / "tools");
  fake.mode("hang");
  auto merge = [&app] {
    try {
      mergeFileAudio(app, "q.txt", "m4b");
      return std::string("merged");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  auto running = std::async(std::launch::async, merge);
  for (int i = 0; i < 3000 && fake.pids().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(fake.pids().size(), 2u);  // the fake and its child

  appShutdown(app);
  if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the merge still runs after the quit";
    fake.killAll();
  }
  EXPECT_EQ(running.get(), "ffmpeg merge m4b failed: signal: Killed");
  EXPECT_TRUE(fake.allGone());
  fake.mode("fail");  // were it started, it would end at once
  EXPECT_EQ(merge(), "ffmpeg merge m4b failed: the program is closing");
  EXPECT_EQ(fake.pids().size(), 2u);
}

// A catalogue whose first 4 KB were overwritten: the speech server still
// starts (with its built-in engine), the damage is named in the log and to the
// page, and the file is left as it was.
TEST_F(StartHook, DamagedCatalogueStillStartsSpeechAndNamesTheFile) {
  ::unsetenv("VOCALD_URL");
  const char* oldBin = std::getenv("VOCALD_BIN");
  const std::optional<std::string> savedBin = oldBin ? std::optional<std::string>(oldBin) : std::nullopt;
  ::setenv("VOCALD_BIN", testing::fakeVocaldPath().c_str(), 1);
  closeDB();
  ASSERT_NO_THROW(initDB());
  ASSERT_NO_THROW(saveModelAppliedPath("kokoro-82M", "/k", "standard", ""));
  closeDB();
  const stdfs::path db = getDBPath();
  std::string bytes = *fs::readFile(db);
  ASSERT_GT(bytes.size(), 4096u);
  std::fill_n(bytes.begin(), 4096, 'x');
  fs::writeFileAtomic(db, bytes);

  const int port = testing::freePort();
  testing::fastSupervisor(port);
  testing::scriptFakeVocald({{"readyAfterMs", 0}});
  App app;
  app.setTTSServerURL("http://127.0.0.1:" + std::to_string(port));
  RecordingContext ctx;
  appStartup(app, &ctx, [] {});
  const bool ready = testing::waitUntil(
      [&] {
        std::lock_guard l(ctx.m);
        for (const auto& c : ctx.calls)
          if (c.rfind("emit tts:status ", 0) == 0 && c.find("\"status\":\"ready\"") != std::string::npos) return true;
        return false;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(ready);
  const std::string named = "the voice catalogue " + db.string() + " is damaged: file is not a database";
  {
    std::lock_guard l(ctx.m);
    EXPECT_NE(std::find(ctx.calls.begin(), ctx.calls.end(), "error Failed to initialize voice database: " + named),
              ctx.calls.end());
  }
  Bindings b;
  bindApp(b);
  EXPECT_EQ(
      (*b.find("GetStartProblems"))(app, json::array()),
      json::array({json{{"kind", "catalogueDamaged"}, {"file", db.string()}, {"reason", "file is not a database"}}}));
  appShutdown(app);
  EXPECT_EQ(*fs::readFile(db), bytes);
  ttsTimings() = {};
  ttsTelemetry() = {};
  savedBin ? ::setenv("VOCALD_BIN", savedBin->c_str(), 1) : ::unsetenv("VOCALD_BIN");
}

// Damage met past the first page, and a catalogue that cannot be opened, are
// named among the start problems as a damaged first page is; a voice call
// that meets the damage later names the file in the same words; the file is
// left as it was. Each start runs in a child without root's file-access
// override, where mode 000 is unreadable as it is for a user.
TEST_F(StartHook, CatalogueDamagePastTheFirstPageOrUnopenableIsNamed) {
  ::setenv("VOCALD_URL", "http://127.0.0.1:9", 1);  // no speech server is started
  const stdfs::path db = dir_ / "DravikTTS" / "dravik_tts.db";
  auto healthy = [&] {
    closeDB();
    stdfs::remove_all(db);
    initDB();
    closeDB();
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string reason;
  } cases[] = {
      {"4 KB overwritten at offset 8192 (the voice key index)",
       [&] {
         healthy();
         ASSERT_EQ(stdfs::file_size(db), 40960u);
         std::string bytes = *fs::readFile(db);
         std::fill_n(bytes.begin() + 8192, 4096, 'x');
         fs::writeFileAtomic(db, bytes);
       },
       "database disk image is malformed"},
      {"a folder in its place",
       [&] {
         closeDB();
         stdfs::remove_all(db);
         stdfs::create_directories(db);
       },
       "unable to open database file: Is a directory"},
      {"mode 000",
       [&] {
         healthy();
         stdfs::permissions(db, stdfs::perms::none);
       },
       "unable to open database file: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const std::optional<std::string> before = stdfs::is_regular_file(db) ? fs::readFile(db) : std::nullopt;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(out[0]);
      json answer;
      testing::WithoutFileAccessOverride asAUser;
      if (!asAUser.active()) {
        answer["setup"] = "file-access override not dropped";
      } else if (const int fd =
                     stdfs::status(db).permissions() == stdfs::perms::none ? ::open(db.c_str(), O_RDONLY) : -1;
                 fd >= 0) {
        ::close(fd);
        answer["setup"] = "mode 000 still readable";
      } else {
        App app;
        appStartup(app, nullptr, [] {});
        Bindings b;
        bindApp(b);
        bindAppVoice(b);
        answer["problems"] = (*b.find("GetStartProblems"))(app, json::array());
        try {
          answer["voice"] = (*b.find("GetVoiceDetail"))(app, json::array({"voice-key"}));
        } catch (const std::exception& e) {
          answer["voice"] = std::string("error: ") + e.what();
        }
      }
      const std::string text = answer.dump();
      for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::_exit(0);
    }
    ::close(out[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const json answer = json::parse(got, nullptr, false);
    ASSERT_FALSE(answer.contains("setup")) << answer.dump();
    EXPECT_EQ(answer["problems"],
              json::array({json{{"kind", "catalogueDamaged"}, {"file", db.string()}, {"reason", c.reason}}}));
    EXPECT_EQ(answer["voice"], "error: the voice catalogue " + db.string() + " is damaged: " + c.reason);
    if (before) EXPECT_EQ(fs::readFile(db), before);
    else EXPECT_TRUE(stdfs::is_directory(db));
  }
  stdfs::remove_all(db);
}

TEST(LidState, ReadsAcpiStateFiles) {
  char tmpl[] = "/tmp/pell-lid-XXXXXX";
  stdfs::path dir = ::mkdtemp(tmpl);
  EXPECT_FALSE(isLidClosedAt((dir / "missing").string()));
  stdfs::create_directories(dir / "LID0");
  { std::ofstream(dir / "LID0" / "state") << "state:      open\n"; }
  EXPECT_FALSE(isLidClosedAt(dir.string()));
  { std::ofstream(dir / "LID0" / "state") << "state:      closed\n"; }
  EXPECT_TRUE(isLidClosedAt(dir.string()));
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace pell
