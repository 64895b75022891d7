// Tests of projects (opening, creating, the recent list, the document list) and the operations on a project's documents
// as files.
#include "documents/project.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "base/file_digest.h"
#include "base/fs.h"
#include "base/paths.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/dialogs.h"
#include "core/project_layout.h"
#include "core/resource_server.h"
#include "documents/audio_folders.h"
#include "documents/cell_data_json.h"
#include "support/cell_data_fixture.h"
#include "support/doc_test_util.h"
#include "support/file_access.h"
#include "voices/project_voices.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using testing::ScratchDir;

class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataHome_.emplace("XDG_DATA_HOME", (tmp_.path() / "data").string());
    root_ = tmp_.path() / "projects";
    stdfs::create_directories(root_);
  }
  stdfs::path makeDir(const std::string& name) {
    stdfs::create_directories(root_ / name);
    return root_ / name;
  }
  // Opens a new project `name` with a source a.txt whose data file records the
  // source's digest, as after its import; answers the project folder.
  stdfs::path openWithSource(const std::string& name) {
    auto dir = makeDir(name);
    openProject(app_, dir.string());
    write(dir / "a.txt", "src");
    FileData a;
    a.fileName = "a.txt";
    a.originalMd5 = digest::fileMd5(dir / "a.txt");
    saveFileData(app_, a);
    return dir;
  }
  static void write(const stdfs::path& p, const std::string& s) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
  }
  std::string error(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  ScratchDir tmp_;
  stdfs::path root_;
  std::optional<testing::ScopedEnv> dataHome_;
  App app_;
};

TEST_F(ProjectTest, CreateProjectNameRules) {
  makeDir("taken");
  struct Case {
    std::string parent, name, want;
  } cases[] = {
      {"   ", "x", "dir_required"},
      {root_.string(), "  ", "name_required"},
      {root_.string(), " a. ", "invalid_name"},
      {root_.string(), "my:proj", "invalid_name"},
      {root_.string(), "..", "invalid_name"},
      {root_.string(), "aux", "reserved_name"},
      {root_.string(), "Con.txt", "reserved_name"},
      {root_.string(), "LPT1.backup", "reserved_name"},
      {root_.string(), "taken", "name_exists"},
      {(root_ / "missing").string(), "x", "create_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(error([&] { createProject(app_, c.parent, c.name); }), c.want) << c.name;
  EXPECT_EQ(app_.projectEpoch.load(), 0u);

  for (std::string ok : {"CONSOLE", "COM10", "my.project"}) {
    auto cfg = createProject(app_, root_.string(), "  " + ok + " ");
    EXPECT_EQ(cfg.name, ok);
    EXPECT_EQ(cfg.path, (root_ / ok).string());
    EXPECT_TRUE(stdfs::is_directory(root_ / ok / ".dravik_tts" / "files"));
    EXPECT_TRUE(stdfs::is_directory(root_ / ok / "dravik_audio"));
  }
}

TEST_F(ProjectTest, OpenProjectPublishesFolderAndKeepsCreatedAt) {
  auto dir = makeDir("p");
  write(dir / ".dravik_tts" / ".project.json", R"({"path":"/old","name":"old","createdAt":"2020-01-02T03:04:05Z"})");
  auto cfg = openProject(app_, dir.string());
  EXPECT_EQ(cfg.name, "p");
  EXPECT_EQ(cfg.createdAt.format(), "2020-01-02T03:04:05Z");
  EXPECT_EQ(app_.projectPath, dir.string());
  EXPECT_EQ(app_.projectEpoch.load(), 1u);
  auto snap = app_.resource->project();
  ASSERT_TRUE(snap);
  auto stored = json::parse(*fs::readFile(dir / ".dravik_tts" / ".project.json"));
  EXPECT_EQ(stored["name"], "p");
  EXPECT_EQ(stored["path"], dir.string());
  EXPECT_EQ(stored["createdAt"], "2020-01-02T03:04:05Z");

  openProject(app_, dir.string());
  EXPECT_EQ(app_.projectEpoch.load(), 2u);
}

TEST_F(ProjectTest, OpeningRemovesTemporariesOfKilledSaves) {
  auto dir = makeDir("Temps");
  const stdfs::path files = dir / ".dravik_tts" / "files";
  const stdfs::path data = paths::appDataPath();
  const std::string ours = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool kept;
    std::string where = "";  // folder under the project ("": its files folder), or "<data>"
  } cases[] = {
      {"Doc.json", true},
      {"Doc.json.tmp-999999999-0-4711", false},
      {"Doc.json.tmp-1-12-0", false},
      {"Doc.json.tmp-" + ours + "-3-9", true},  // a save of this process
      {"Doc.json.tmp-12-x", true},              // not our naming
      {"Doc.json.tmp-12-3-4-5", true},
      {".tmp-12-3-4", true},
      {"notes.tmp", true},
      {"0001_Hello.wav", true, "dravik_audio/Doc"},
      {"0001_Hello.tmp-999999999-0-1.wav", false, "dravik_audio/Doc"},  // a cell save cut short
      {"0001_Hello.wav.tmp-999999999-1-2.wav", false, "dravik_audio/Doc"},
      {"Doc.mp3.tmp-999999999-2-3", false, "dravik_audio"},
      {"0001_Hello.tmp-" + ours + "-0-1.wav", true, "dravik_audio/Doc"},
      {"0001_Hello.tmp-12-3-4.wav.bak", true, "dravik_audio/Doc"},
      {"settings.json.tmp-999999999-0-1", false, "<data>"},
      {"settings.json.tmp-" + ours + "-0-1", true, "<data>"},
      {"settings.json", true, "<data>"},
  };
  auto at = [&](const Case& c) {
    return (c.where == "<data>" ? data : c.where.empty() ? files : dir / c.where) / c.name;
  };
  for (const Case& c : cases) write(at(c), "{}");
  write(dir / ".dravik_tts" / "config.json.tmp-999999999-1-2", "{}");
  write(files / "sub" / "Doc.json.tmp-999999999-0-1", "{}");  // only the folders themselves are swept
  openProject(app_, dir.string());
  for (const Case& c : cases) EXPECT_EQ(stdfs::exists(at(c)), c.kept) << c.name;
  EXPECT_FALSE(stdfs::exists(dir / ".dravik_tts" / "config.json.tmp-999999999-1-2"));
  EXPECT_TRUE(stdfs::exists(files / "sub" / "Doc.json.tmp-999999999-0-1"));
}

TEST_F(ProjectTest, VanishedProjectFolderFailsToOpen) {
  auto dir = makeDir("gone");
  openProject(app_, dir.string());
  stdfs::remove_all(dir);
  auto other = makeDir("other");
  openProject(app_, other.string());
  EXPECT_NE(error([&] { openProject(app_, dir.string()); }), "");
  EXPECT_FALSE(stdfs::exists(dir));
  EXPECT_EQ(app_.projectPath, other.string());
  EXPECT_EQ(app_.projectEpoch.load(), 2u);
}

TEST_F(ProjectTest, RecentListOrderAndLimit) {
  for (int i = 0; i < 11; ++i) openProject(app_, makeDir("p" + std::to_string(i)).string());
  auto list = loadRecent();
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list.front().name, "p10");
  EXPECT_EQ(list.back().name, "p1");

  openProject(app_, (root_ / "p5").string());
  list = loadRecent();
  EXPECT_EQ(list.size(), 10u);
  EXPECT_EQ(list.front().path, (root_ / "p5").string());
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& e) { return e.name == "p5"; }), 1);

  openProject(app_, (root_ / "p5").string() + "/");
  EXPECT_EQ(loadRecent().front().path, (root_ / "p5").string() + "/");
  EXPECT_EQ(loadRecent()[1].path, (root_ / "p5").string());

  removeRecent((root_ / "p5").string());
  for (auto& e : loadRecent()) EXPECT_NE(e.path, (root_ / "p5").string());
  for (auto& e : loadRecent()) removeRecent(e.path);
  EXPECT_EQ(*fs::readFile(tmp_.path() / "data" / "DravikTTS" / "recent.json"), "[]");

  write(tmp_.path() / "data" / "DravikTTS" / "recent.json", "{broken");
  EXPECT_TRUE(loadRecent().empty());
}

TEST_F(ProjectTest, ListFilesAndStatuses) {
  EXPECT_TRUE(listFiles(app_).empty());
  EXPECT_FALSE(getFileStatuses(app_).has_value());
  auto dir = makeDir("docs");
  openProject(app_, dir.string());
  EXPECT_FALSE(getFileStatuses(app_).has_value());
  write(dir / "a.TXT", "hello");
  write(dir / "b.exe", "x");
  stdfs::create_directories(dir / "c.md");
  write(dir / "d.md", "ignored");
  write(dir / "e.srt", "pending");
  write(dir / ".dravik_tts" / "ignore.json", R"(["d.md"])");

  FileData a;
  a.fileName = "a.TXT";
  a.originalMd5 = digest::fileMd5(dir / "a.TXT");
  a.cellList().push_back(Cell{"1", "hello", "", std::nullopt, "", "idle", ""});
  saveFileData(app_, a);
  FileData u;
  u.fileName = "Untitled";
  saveFileData(app_, u);

  auto files = listFiles(app_);
  std::vector<std::string> names;
  for (auto& f : files) names.push_back(f.name);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names.back(), "e.srt");  // not imported: zero time, last
  EXPECT_TRUE(files.back().updatedAt.isZero());
  EXPECT_FALSE(files.front().updatedAt.isZero());
  EXPECT_FALSE(files.front().createdAt.isZero());

  write(dir / "a.TXT", "changed");
  auto st = getFileStatuses(app_);
  ASSERT_TRUE(st);
  std::map<std::string, FileStatus> by;
  for (auto& s : *st) by[s.fileName] = s;
  EXPECT_EQ(by["a.TXT"].fileState, "included");
  EXPECT_TRUE(by["a.TXT"].changed);
  EXPECT_TRUE(by["a.TXT"].inProject);
  EXPECT_EQ(by["Untitled"].fileState, "orphaned");
  EXPECT_TRUE(by["Untitled"].inProject);
  EXPECT_EQ(by["e.srt"].fileState, "pending");
  EXPECT_FALSE(by["e.srt"].inProject);
  EXPECT_TRUE(checkFileChanged(app_, "a.TXT"));
  EXPECT_FALSE(checkFileChanged(app_, "Untitled"));

  // Names that are not UTF-8 cannot reach the page unchanged: not listed.
  write(dir / "caf\xE9.txt", "latin-1 name");
  write(dir / ".dravik_tts" / "files" / "na\xEFve.md.json", "{}");
  EXPECT_EQ(listFiles(app_).size(), 3u);

  // An ignored source comes back once it has cell data.
  FileData d;
  d.fileName = "d.md";
  saveFileData(app_, d);
  EXPECT_EQ(listFiles(app_).size(), 4u);
}

TEST_F(ProjectTest, CreateNewFileNames) {
  EXPECT_EQ(error([&] { createNewFile(app_); }), "no project open");
  auto dir = makeDir("n");
  openProject(app_, dir.string());
  write(dir / ".dravik_tts" / "files" / "Untitled 2.json", "{}");
  auto d = createNewFile(app_);
  EXPECT_EQ(d.fileName, "Untitled");
  ASSERT_EQ(d.cellCount(), 1u);
  EXPECT_EQ((*d.cells)[0].status, "idle");
  EXPECT_TRUE((*d.cells)[0].id.ends_with("_0"));
  EXPECT_EQ(d.defaultVoiceParams, VoiceParams::neutral());
  EXPECT_EQ(createNewFile(app_).fileName, "Untitled 3");
}

TEST_F(ProjectTest, RenameMovesAudioAndNeverOverwrites) {
  auto dir = makeDir("r");
  openProject(app_, dir.string());
  FileData a;
  a.fileName = "a.txt";
  a.cellList().push_back(Cell{"1", "Hi", "", std::nullopt, "a.txt/00001_Hi.mp3", "done", ""});
  a.cellList().push_back(Cell{"2", "x", "", std::nullopt, "", "idle", ""});
  saveFileData(app_, a);
  write(dir / "dravik_audio" / "a.txt" / "00001_Hi.mp3", "mp3");

  EXPECT_EQ(renameFile(app_, "a.txt", "   ").fileName, "a.txt");
  EXPECT_EQ(renameFile(app_, "a.txt", "a.txt").fileName, "a.txt");

  auto r = renameFile(app_, "a.txt", "  b  ");
  EXPECT_EQ(r.fileName, "b.txt");
  EXPECT_EQ((*r.cells)[0].audioFile, "b.txt/00001_Hi.mp3");
  EXPECT_EQ((*r.cells)[1].audioFile, "");
  EXPECT_TRUE(stdfs::exists(dir / "dravik_audio" / "b.txt" / "00001_Hi.mp3"));
  EXPECT_FALSE(stdfs::exists(dir / ".dravik_tts" / "files" / "a.txt.json"));
  EXPECT_EQ(loadFileData(app_, "b.txt").fileName, "b.txt");

  FileData c;
  c.fileName = "c.txt";
  c.cellList().push_back(Cell{"9", "keep me", "", std::nullopt, "", "idle", ""});
  saveFileData(app_, c);
  EXPECT_EQ(error([&] { renameFile(app_, "b.txt", "c"); }), "name_exists");
  EXPECT_EQ((*loadFileData(app_, "c.txt").cells)[0].text, "keep me");
  EXPECT_EQ(loadFileData(app_, "b.txt").fileName, "b.txt");

  // An audio folder left by a deleted document is not merged either.
  write(dir / "dravik_audio" / "z.txt" / "old.mp3", "x");
  EXPECT_EQ(error([&] { renameFile(app_, "b.txt", "z.txt"); }), "name_exists");

  // A save that fails (no room for the new file) keeps the document and its audio.
  {
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    tiny.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    std::string err = error([&] { renameFile(app_, "b.txt", "full"); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_NE(err, "");
    EXPECT_EQ((*loadFileData(app_, "b.txt").cells)[0].audioFile, "b.txt/00001_Hi.mp3");
    EXPECT_TRUE(stdfs::exists(dir / "dravik_audio" / "b.txt" / "00001_Hi.mp3"));
    EXPECT_FALSE(stdfs::exists(dir / ".dravik_tts" / "files" / "full.txt.json"));
    EXPECT_FALSE(stdfs::exists(dir / "dravik_audio" / "full.txt"));
  }

  FileData e;
  e.fileName = "book.epub";
  saveFileData(app_, e);
  write(dir / "dravik_audio" / "book.epub.dir" / "x.mp3", "x");
  EXPECT_EQ(renameFile(app_, "book.epub", "novel").fileName, "novel.epub");
  EXPECT_TRUE(stdfs::exists(dir / "dravik_audio" / "novel.epub.dir" / "x.mp3"));
  EXPECT_EQ(renameFile(app_, "novel.epub", "Notes.TXT").fileName, "Notes.TXT.epub");
}

// A rename killed after any of its steps: the next opening of the project
// leaves exactly one document, and every audio file its cells name is there.
TEST_F(ProjectTest, RenameKilledBetweenItsStepsLeavesOneDocumentWithItsAudio) {
  auto dir = makeDir("crash");
  const stdfs::path files = dir / ".dravik_tts" / "files";
  struct Case {
    std::string step;  // the rename dies right after it
    std::string survivor;
  } cases[] = {
      {"record written", "a.txt"},
      {"new data file written", "b.txt"},
      {"audio folder moved", "b.txt"},
      {"old data file removed", "b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    openProject(app_, dir.string());
    FileData a;
    a.fileName = "a.txt";
    a.cellList().push_back(Cell{"1", "Hi", "", std::nullopt, "a.txt/00001_Hi.mp3", "done", ""});
    a.cellList().push_back(Cell{"2", "Yo", "", std::nullopt, "a.txt/00002_Yo.mp3", "done", ""});
    saveFileData(app_, a);
    write(dir / "dravik_audio" / "a.txt" / "00001_Hi.mp3", "mp3 1");
    write(dir / "dravik_audio" / "a.txt" / "00002_Yo.mp3", "mp3 2");

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      renameStepHook() = [&](std::string_view step) {
        if (step == c.step) ::_exit(7);
      };
      try {
        renameFile(app_, "a.txt", "b");
      } catch (...) {
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "the rename never reached the step: " << status;

    openProject(app_, dir.string());
    std::vector<std::string> names;
    for (const auto& f : listFiles(app_)) names.push_back(f.name);
    EXPECT_EQ(names, std::vector<std::string>{c.survivor});
    FileData d = loadFileData(app_, c.survivor);
    ASSERT_EQ(d.cellCount(), 2u);
    for (const Cell& cell : *d.cells) {
      EXPECT_TRUE(cell.audioFile.starts_with(c.survivor + "/")) << cell.audioFile;
      EXPECT_TRUE(stdfs::is_regular_file(dir / "dravik_audio" / cell.audioFile)) << cell.audioFile;
    }
    EXPECT_FALSE(stdfs::exists(dir / ".dravik_tts" / "rename.json"));
    EXPECT_EQ(std::distance(stdfs::directory_iterator(files), stdfs::directory_iterator()), 1);
  }
}

// Every entry below `dir`, links not followed: relative path -> its bytes, its
// link target or its kind.
static std::map<std::string, std::string> snapshot(const stdfs::path& dir);

// A rename whose last steps cannot be done (the folder's marker cannot be
// written; the old data file cannot be removed) answers an error and leaves
// the one document as it was, with its audio, under its old name.
TEST_F(ProjectTest, ARenameThatCannotFinishAnswersAnErrorAndLeavesOneDocument) {
  auto dir = makeDir("stuck");
  const stdfs::path files = dir / ".dravik_tts" / "files";
  const stdfs::path audio = dir / "dravik_audio";
  struct Case {
    std::string name;
    std::function<void()> block;  // makes the step fail once the new data file is written
    std::string error;            // part of the answer
  } cases[] = {
      {"marker not writable", [&] { stdfs::permissions(audio / "story.txt", stdfs::perms(0555)); },
       "cannot mark the audio folder"},
      {"old data file not removable",
       [&] {
         // A sticky folder of another user: its file of that user stays.
         ASSERT_EQ(::chmod(files.c_str(), 01777), 0);
         ASSERT_EQ(::chown(files.c_str(), 4242, 4242), 0);
         ASSERT_EQ(::chown((files / "story.txt.json").c_str(), 4242, 4242), 0);
       },
       "cannot remove"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    openProject(app_, dir.string());
    FileData a;
    a.fileName = "story.txt";
    a.cellList().push_back(Cell{"1", "Hi", "", std::nullopt, "story.txt/00001_Hi.mp3", "done", ""});
    saveFileData(app_, a);
    write(audio / "story.txt" / "00001_Hi.mp3", "mp3 1");
    write(audio / "story.txt" / "story.txt.mp3", "merged");
    ASSERT_EQ(claimDocumentAudioDir(app_, "story.txt"), "story.txt");
    const auto audioBefore = snapshot(audio);
    renameStepHook() = [&](std::string_view step) {
      if (step == "new data file written") c.block();
    };
    std::string err;
    {
      testing::WithoutFileAccessOverride asAUser(true);
      ASSERT_TRUE(asAUser.active());
      err = error([&] { renameFile(app_, "story.txt", "tale"); });
    }
    renameStepHook() = nullptr;
    stdfs::permissions(audio / "story.txt", stdfs::perms(0755));
    ASSERT_EQ(::chown(files.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(files.c_str(), 0755), 0);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    std::vector<std::string> names;
    for (const auto& f : listFiles(app_)) names.push_back(f.name);
    EXPECT_EQ(names, std::vector<std::string>{"story.txt"});
    EXPECT_FALSE(stdfs::exists(dir / ".dravik_tts" / "rename.json"));
    EXPECT_EQ(snapshot(audio), audioBefore);
    EXPECT_EQ(documentAudioDirName(app_, "story.txt"), "story.txt");
    // Nothing stands in the way of the rename once the cause is gone; the merged file goes along, renamed.
    EXPECT_EQ(renameFile(app_, "story.txt", "tale").fileName, "tale.txt");
    EXPECT_TRUE(stdfs::exists(audio / "tale.txt" / "tale.txt.mp3"));
    EXPECT_FALSE(stdfs::exists(audio / "tale.txt" / "story.txt.mp3"));
    EXPECT_EQ(documentAudioDirName(app_, "tale.txt"), "tale.txt");
  }
}

// Renames `from` to `to` in a child process that dies once the new data file
// is written, as a crash there would: the rename record stays for the repair.
static void renameCutShortAfterTheNewDataFile(App& app, const std::string& from, const std::string& to) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    renameStepHook() = [](std::string_view step) {
      if (step == "new data file written") ::_exit(7);
    };
    try {
      renameFile(app, from, to);
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

// A rename cut short after its new data file, and an edit saved to the old
// document before the project is opened again: the edit is never removed.
TEST_F(ProjectTest, TheRepairOfARenameNeverRemovesADocumentEditedSince) {
  auto dir = makeDir("edited");
  openProject(app_, dir.string());
  FileData a;
  a.fileName = "story.txt";
  a.cellList().push_back(Cell{"1", "Hi", "", std::nullopt, "", "idle", ""});
  saveFileData(app_, a);
  ASSERT_NO_FATAL_FAILURE(renameCutShortAfterTheNewDataFile(app_, "story.txt", "tale"));
  FileData edited = loadFileData(app_, "story.txt");
  edited.cellList()[0].text = "Hi, edited after the rename began";
  saveFileData(app_, edited);

  openProject(app_, dir.string());
  EXPECT_EQ(loadFileData(app_, "story.txt").cellList()[0].text, "Hi, edited after the rename began");
  EXPECT_FALSE(stdfs::exists(dir / ".dravik_tts" / "rename.json"));
}

// The page takes the renamed document's audio links and their URLs from the
// rename's answer: its shape is the one the page's tests hold
// (fixtures/rename_answer.json), with the address, token and times made fixed.
TEST_F(ProjectTest, TheRenameAnswerCarriesTheAudioUnderTheNewName) {
  auto dir = makeDir("answer");
  openProject(app_, dir.string());
  FileData a;
  a.fileName = "story.txt";
  a.mode = "normal";
  a.defaultVoiceParams = VoiceParams::neutral();
  a.cellList().push_back(Cell{"c1", "Hi", "", std::nullopt, "story.txt/00001_Hi.wav", "done", ""});
  a.cellList().push_back(Cell{"c2", "Gone", "", std::nullopt, "story.txt/00002_Gone.wav", "stale", ""});
  a.cellList().push_back(Cell{"c3", "New", "", std::nullopt, "", "idle", ""});
  saveFileData(app_, a);
  write(dir / "dravik_audio" / "story.txt" / "00001_Hi.wav", "RIFF");
  json answer = testing::callOp(app_, "RenameFile", {"story.txt", "tale"});
  answer["updatedAt"] = "TIME";
  for (auto& [id, url] : answer["audioUrls"].items()) {
    std::string u = url.get<std::string>();
    const size_t host = u.find("/resource/"), token = u.find("?token=");
    ASSERT_NE(host, std::string::npos);
    ASSERT_NE(token, std::string::npos);
    url = "http://HOST" + u.substr(host, token - host) + "?token=TOKEN";
  }
  const std::string golden = testing::readFixture("rename_answer.json");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(answer, json::parse(golden)) << answer.dump(2);
}

// A document whose audio lies in a numbered folder (the folder its name
// gives is another document's) renamed, the rename killed after its new
// data file: the next opening moves that folder alone, and the other
// document keeps its folder and audio.
TEST_F(ProjectTest, RenameOfADocumentBesideAnotherInItsFolderMovesOnlyItsOwn) {
  auto dir = makeDir("beside");
  openProject(app_, dir.string());
  FileData first;
  first.fileName = "draft.txt";
  first.cellList().push_back(Cell{"d1", "A", "", std::nullopt, "draft.txt/00001_A.mp3", "done", ""});
  saveFileData(app_, first);
  write(dir / "dravik_audio" / "draft.txt" / "00001_A.mp3", "draft's");
  ASSERT_EQ(claimDocumentAudioDir(app_, "draft.txt"), "draft.txt");
  FileData second;
  second.fileName = "_draft.txt";
  second.cellList().push_back(Cell{"u1", "B", "", std::nullopt, "draft.txt (2)/00001_B.mp3", "done", ""});
  saveFileData(app_, second);
  ASSERT_EQ(claimDocumentAudioDir(app_, "_draft.txt"), "draft.txt (2)");
  write(dir / "dravik_audio" / "draft.txt (2)" / "00001_B.mp3", "_draft's");
  const auto draftAudio = snapshot(dir / "dravik_audio" / "draft.txt");
  const auto draftData = fs::readFile(dir / ".dravik_tts" / "files" / "draft.txt.json");

  ASSERT_NO_FATAL_FAILURE(renameCutShortAfterTheNewDataFile(app_, "_draft.txt", "notes"));

  openProject(app_, dir.string());
  FileData notes = loadFileData(app_, "notes.txt");
  EXPECT_EQ(notes.cellList()[0].audioFile, "notes.txt/00001_B.mp3");
  EXPECT_EQ(fs::readFile(dir / "dravik_audio" / "notes.txt" / "00001_B.mp3"), "_draft's");
  EXPECT_EQ(documentAudioDirName(app_, "notes.txt"), "notes.txt");
  EXPECT_FALSE(stdfs::exists(dir / "dravik_audio" / "draft.txt (2)"));
  EXPECT_FALSE(stdfs::exists(dir / ".dravik_tts" / "files" / "_draft.txt.json"));
  EXPECT_EQ(snapshot(dir / "dravik_audio" / "draft.txt"), draftAudio);
  EXPECT_EQ(fs::readFile(dir / ".dravik_tts" / "files" / "draft.txt.json"), draftData);
  EXPECT_EQ(documentAudioDirName(app_, "draft.txt"), "draft.txt");
}

// Every entry below `dir`, links not followed: relative path -> its bytes, its
// link target or its kind.
static std::map<std::string, std::string> snapshot(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string rel = stdfs::relative(it->path(), dir).string();
    if (it->is_symlink()) out[rel] = "link to " + stdfs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = fs::readFile(it->path()).value_or("?");
    else out[rel] = it->is_directory() ? "folder" : "other";
  }
  return out;
}

// A project folder from elsewhere (an archive, a shared drive) whose hidden
// folder carries a crafted rename record, links leading out of it, or files
// that are no files: opening it changes nothing outside it, keeps both
// documents that a record names, and answers promptly.
TEST_F(ProjectTest, AProjectFromElsewhereChangesNothingOutsideIt) {
  struct Case {
    std::string name;
    // Makes the project at `p` beside the scratch folder `out`.
    std::function<void(const stdfs::path& p, const stdfs::path& out)> make;
    std::string openError;  // part of OpenProject's error, "" when it opens
  } cases[] = {
      {"a linked files folder and a record naming two outside files",
       [](const stdfs::path& p, const stdfs::path& out) {
         write(out / "settings.json", R"({"theme":"dark"})");
         write(out / "keybindings.json", "[]");
         stdfs::create_directories(p / ".dravik_tts");
         stdfs::create_directory_symlink(out, p / ".dravik_tts" / "files");
         write(p / ".dravik_tts" / "rename.json", R"({"from": "settings", "to": "keybindings"})");
       },
       ""},
      {"a linked audio folder and a record naming an outside folder",
       [](const stdfs::path& p, const stdfs::path& out) {
         write(out / "Music" / "song.mp3", "mp3");
         stdfs::create_directory_symlink(out, p / "dravik_audio");
         write(p / ".dravik_tts" / "files" / "Music.json", R"({"cells":[{"id":"1","text":"a"}]})");
         write(p / ".dravik_tts" / "files" / "Music2.json", R"({"cells":[{"id":"1","text":"a"}]})");
         write(p / ".dravik_tts" / "rename.json", R"({"from": "Music", "to": "Music2"})");
       },
       ""},
      {"a record of 64 KB of [",
       [](const stdfs::path& p, const stdfs::path&) {
         write(p / ".dravik_tts" / "rename.json", std::string(64 * 1024, '['));
       },
       ""},
      {"a FIFO record",
       [](const stdfs::path& p, const stdfs::path&) {
         stdfs::create_directories(p / ".dravik_tts");
         ASSERT_EQ(::mkfifo((p / ".dravik_tts" / "rename.json").c_str(), 0644), 0);
       },
       ""},
      {"a FIFO project record",
       [](const stdfs::path& p, const stdfs::path&) {
         stdfs::create_directories(p / ".dravik_tts");
         ASSERT_EQ(::mkfifo((p / ".dravik_tts" / ".project.json").c_str(), 0644), 0);
       },
       ""},
      {"a linked hidden folder",
       [](const stdfs::path& p, const stdfs::path& out) {
         write(out / ".project.json", R"({"createdAt":"2020-01-01T00:00:00Z","notes":"mine"})");
         write(out / "ignore.json", R"(["mine"])");
         stdfs::create_directory_symlink(out, p / ".dravik_tts");
       },
       ".dravik_tts leads outside the project folder through a link"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path p = root_ / ("hostile" + std::to_string(++n));
    const stdfs::path out = tmp_.path() / ("scratch" + std::to_string(n));
    stdfs::create_directories(p);
    stdfs::create_directories(out);
    c.make(p, out);
    const auto outBefore = snapshot(out);
    auto opening = std::async(std::launch::async, [&] { return error([&] { openProject(app_, p.string()); }); });
    if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let a read hung on a FIFO go, so that the other rows still run.
      for (const char* fifo : {"rename.json", ".project.json"}) {
        int fd = ::open((p / ".dravik_tts" / fifo).c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      ADD_FAILURE() << "OpenProject did not answer";
    }
    const std::string err = opening.get();
    if (c.openError.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find((p / c.openError).string()), std::string::npos) << err;
    }
    EXPECT_EQ(snapshot(out), outBefore);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(p / ".dravik_tts" / "rename.json")) && c.openError.empty());
  }
}

// A record that names two documents of the project is no interrupted rename:
// both keep their data and audio.
TEST_F(ProjectTest, ARenameRecordNamingTwoDocumentsKeepsBoth) {
  auto dir = makeDir("two");
  openProject(app_, dir.string());
  FileData a;
  a.fileName = "A.txt";
  a.cellList().push_back(Cell{"a1", "Hi", "", std::nullopt, "A.txt/00001_Hi.mp3", "done", ""});
  saveFileData(app_, a);
  write(dir / "dravik_audio" / "A.txt" / "00001_Hi.mp3", "mp3");
  FileData b;
  b.fileName = "B.txt";
  b.cellList().push_back(Cell{"b1", "Yo", "", std::nullopt, "", "idle", ""});
  saveFileData(app_, b);
  const stdfs::path files = dir / ".dravik_tts" / "files";
  const std::string aBytes = *fs::readFile(files / "A.txt.json");
  const std::string bBytes = *fs::readFile(files / "B.txt.json");
  write(dir / ".dravik_tts" / "rename.json", R"({"from": "A.txt", "to": "B.txt"})");

  openProject(app_, dir.string());
  EXPECT_EQ(fs::readFile(files / "A.txt.json"), aBytes);
  EXPECT_EQ(fs::readFile(files / "B.txt.json"), bBytes);
  EXPECT_TRUE(stdfs::is_regular_file(dir / "dravik_audio" / "A.txt" / "00001_Hi.mp3"));
  EXPECT_FALSE(stdfs::exists(dir / "dravik_audio" / "B.txt"));
  EXPECT_FALSE(stdfs::exists(dir / ".dravik_tts" / "rename.json"));
}

// The hidden folder made a link after the project was opened: the voice list,
// the default voice and the ignore list are not written or deleted through it.
TEST_F(ProjectTest, ChangesRefuseAHiddenFolderLinkedOutside) {
  auto dir = makeDir("swapped");
  openProject(app_, dir.string());
  const stdfs::path out = tmp_.path() / "outside";
  write(out / "default_voice.json", R"({"key":"mine"})");
  write(out / "ignore.json", R"(["mine"])");
  write(out / ".project_voices.json", R"({"voices":[{"key":"mine"}]})");
  stdfs::remove_all(dir / ".dravik_tts");
  stdfs::create_directory_symlink(out, dir / ".dravik_tts");
  const auto before = snapshot(out);
  for (const char* op : {"AddProjectVoice", "RemoveProjectVoice", "SetProjectDefaultVoice"}) {
    SCOPED_TRACE(op);
    EXPECT_NE(error([&] { (*allBindings().find(op))(app_, json::array({"mine"})); }).find("leads outside the project"),
              std::string::npos);
  }
  EXPECT_NE(error([&] {
              (*allBindings().find("ClearProjectDefaultVoice"))(app_, json::array());
            }).find("leads outside the project"),
            std::string::npos);
  EXPECT_NE(error([&] { removeFileFromProject(app_, "x.txt"); }).find("leads outside the project"), std::string::npos);
  EXPECT_EQ(snapshot(out), before);
}

// A data file that saves refuse (a link) is refused by a rename too, and a
// read-only one keeps its mode through it.
TEST_F(ProjectTest, RenameKeepsTheModeAndRefusesALinkedDataFile) {
  auto dir = makeDir("modes");
  openProject(app_, dir.string());
  const stdfs::path files = dir / ".dravik_tts" / "files";
  FileData a;
  a.fileName = "a.txt";
  saveFileData(app_, a);
  ::chmod((files / "a.txt.json").c_str(), 0444);
  EXPECT_EQ(renameFile(app_, "a.txt", "b").fileName, "b.txt");
  struct stat st {};
  ASSERT_EQ(::lstat((files / "b.txt.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_FALSE(stdfs::exists(files / "a.txt.json"));

  const stdfs::path elsewhere = tmp_.path() / "elsewhere.json";
  ::chmod((files / "b.txt.json").c_str(), 0644);
  stdfs::rename(files / "b.txt.json", elsewhere);
  stdfs::create_symlink(elsewhere, files / "b.txt.json");
  const std::string bytes = *fs::readFile(elsewhere);
  EXPECT_EQ(error([&] { renameFile(app_, "b.txt", "c"); }), "cannot rename \"b.txt\": its data file " +
                                                                (files / "b.txt.json").string() +
                                                                " is a symbolic link, which is not written through");
  EXPECT_TRUE(stdfs::is_symlink(files / "b.txt.json"));
  EXPECT_EQ(fs::readFile(elsewhere), bytes);
  EXPECT_FALSE(stdfs::exists(files / "c.txt.json"));
}

// After the project folder was moved away, removing a document from the list
// says so instead of a failed temporary file.
TEST_F(ProjectTest, RemovingFromAProjectMovedAwaySaysSo) {
  auto dir = makeDir("moved");
  openProject(app_, dir.string());
  stdfs::rename(dir, root_ / "moved-elsewhere");
  EXPECT_EQ(error([&] { removeFileFromProject(app_, "a.txt"); }), "project folder not found: " + dir.string());
}

TEST_F(ProjectTest, SourceThatCannotBeReadIsNotReportedAsChanged) {
  auto dir = openWithSource("unreadable");
  EXPECT_FALSE(checkFileChanged(app_, "a.txt"));
  // A folder where the source was: there, but no file that can be read.
  stdfs::remove(dir / "a.txt");
  stdfs::create_directories(dir / "a.txt");
  EXPECT_EQ(error([&] { checkFileChanged(app_, "a.txt"); }),
            "cannot read the source file " + (dir / "a.txt").string() + ": it is not a regular file (a folder)");
  stdfs::remove(dir / "a.txt");
  EXPECT_FALSE(checkFileChanged(app_, "a.txt"));
}

TEST_F(ProjectTest, DeleteRemoveAndIgnoreList) {
  auto dir = makeDir("d");
  openProject(app_, dir.string());
  write(dir / "a.txt", "src");
  FileData a;
  a.fileName = "a.txt";
  saveFileData(app_, a);
  write(dir / "dravik_audio" / "a.txt" / "1.mp3", "x");

  deleteFile(app_, "a.txt");
  EXPECT_TRUE(stdfs::exists(dir / "a.txt"));
  EXPECT_NE(error([&] { deleteFile(app_, "a.txt"); }), "");
  deleteFileAudio(app_, "a.txt");
  EXPECT_FALSE(stdfs::exists(dir / "dravik_audio" / "a.txt"));
  deleteFileAudio(app_, "a.txt");  // no folder: success
  EXPECT_NE(error([&] { deleteFileAudio(app_, "../x"); }), "");

  EXPECT_TRUE(removeFileFromProject(app_, "a.txt"));
  EXPECT_TRUE(removeFileFromProject(app_, "a.txt"));
  EXPECT_EQ(loadIgnoreList(app_), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(listFiles(app_).empty());
}

TEST_F(ProjectTest, ReadsThatTakeNoLockDoNotWaitForALongImport) {
  auto dir = openWithSource("busy");

  struct Case {
    const char* op;
    json args;
  } cases[] = {
      {"ListFiles", json::array()},         {"GetFileStatuses", json::array()},
      {"CheckFileChanged", {"a.txt"}},      {"CheckImportConflict", {(dir / "a.txt").string()}},
      {"RemoveFileFromProject", {"b.txt"}}, {"GetProjectInfo", json::array()},
      {"GetProjectVoices", json::array()},  {"AddProjectVoice", {"k"}},
  };
  // An import holds the application mutex for its whole run.
  std::unique_lock busy(app_.mu);
  for (const auto& c : cases) {
    auto answer = std::async(std::launch::async, [&] { return (*allBindings().find(c.op))(app_, c.args); });
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      busy.unlock();  // lets the waiting call finish so the test can end
      FAIL() << c.op << " waited for the application mutex";
    }
    EXPECT_NO_THROW(answer.get()) << c.op;
  }
}

TEST_F(ProjectTest, DefaultProjectFolderIsTheDesktopsDocumentsFolder) {
  const stdfs::path home = tmp_.path() / "home";
  std::optional<std::string> oldHome, oldCfg;
  if (const char* v = std::getenv("HOME")) oldHome = v;
  if (const char* v = std::getenv("XDG_CONFIG_HOME")) oldCfg = v;
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  struct Case {
    const char* label;
    std::string userDirs;  // "" = no user-dirs.dirs
    std::vector<std::string> folders;
    std::string want;  // relative to home; "." = home itself
  } cases[] = {
      {"named folder",
       "# generated\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
       {"Dokumente", "Documents"},
       "Dokumente"},
      {"absolute folder", "XDG_DOCUMENTS_DIR=\"" + (home / "abs").string() + "\"\n", {"abs"}, "abs"},
      {"named folder missing", "XDG_DOCUMENTS_DIR=\"$HOME/Gone\"\n", {"Documents"}, "Documents"},
      {"switched off", "XDG_DOCUMENTS_DIR=\"$HOME\"\n", {"Documents"}, "Documents"},
      {"no user-dirs", "", {"Documents"}, "Documents"},
      {"nothing", "", {}, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(home);
    stdfs::create_directories(home);
    for (const auto& f : c.folders) stdfs::create_directories(home / f);
    if (!c.userDirs.empty()) write(home / ".config" / "user-dirs.dirs", c.userDirs);
    EXPECT_EQ(getDefaultProjectDir(), c.want == "." ? home.string() : (home / c.want).string());
  }
  oldHome ? ::setenv("HOME", oldHome->c_str(), 1) : ::unsetenv("HOME");
  oldCfg ? ::setenv("XDG_CONFIG_HOME", oldCfg->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(ProjectTest, ConfirmDeleteFileAsksFirst) {
  auto dir = makeDir("ask");
  openProject(app_, dir.string());
  auto scripted = std::make_shared<ScriptedDialogs>();
  setDialogService(scripted);
  struct Case {
    std::string answer;
    bool deleted;
  } cases[] = {{"取消", false}, {"", false}, {"删除", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FileData a;
    a.fileName = "a.txt";
    saveFileData(app_, a);
    scripted->queueQuestion(c.answer);
    EXPECT_EQ(confirmDeleteFile(app_, "a.txt"), c.deleted);
    EXPECT_EQ(stdfs::exists(dir / ".dravik_tts" / "files" / "a.txt.json"), !c.deleted);
  }
  // A name outside the files folder is never removed, whatever the answer.
  write(dir / ".dravik_tts" / "keep.json", "{}");
  scripted->queueQuestion("删除");
  confirmDeleteFile(app_, "../keep");
  EXPECT_TRUE(stdfs::exists(dir / ".dravik_tts" / "keep.json"));
  auto reqs = scripted->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].kind, "question");
  EXPECT_EQ(reqs[0].title, "确认删除");
  setDialogService(std::make_shared<ScriptedDialogs>());
}

TEST_F(ProjectTest, BoundOperationsAnswerJson) {
  auto dir = makeDir("b");
  openProject(app_, dir.string());
  Bindings b;
  bindProject(b);
  auto call = [&](const std::string& name) { return b.all().at(name)(app_, json::array()); };
  auto files = call("ListFiles");
  EXPECT_TRUE(files.is_array());
  EXPECT_TRUE(call("GetFileStatuses").is_null());
  auto nf = call("CreateNewFile");
  EXPECT_EQ(nf["fileName"], "Untitled");
  auto recent = call("GetRecentProjects");
  ASSERT_TRUE(recent.is_array());
  EXPECT_EQ(recent[0]["name"], "b");
  EXPECT_TRUE(call("SupportsCreatedTime").get<bool>());
}

// Records the events the application sends to its pages.
struct PageEvents : ShellContext {
  std::mutex m;
  std::vector<std::string> lines;
  void emit(const std::string& e, const json& p) override {
    std::lock_guard l(m);
    lines.push_back(e + " " + p.dump());
  }
  void setWindowSize(int, int) override {}
  void centreWindow() override {}
  void quit() override {}
  void logError(const std::string&) override {}
};

// A page whose project another page replaced: every call of it that reads or
// changes a document is refused, even in a copy of its project (same
// document, same paragraph ids), which stays as it was byte for byte; a page
// that names the project open now, or none (an earlier page), is served. The
// pages hear of every open and rename.
TEST_F(ProjectTest, ACallMadeForAProjectNoLongerOpenIsRefused) {
  PageEvents events;
  app_.ctx = &events;
  const stdfs::path p = makeDir("P"), q = makeDir("Q");
  for (const stdfs::path& dir : {p, q}) {
    openProject(app_, dir.string());
    FileData d = testing::makeDoc("notes.txt", 2);
    saveFileData(app_, d);
  }
  const stdfs::path qData = q / ".dravik_tts" / "files" / "notes.txt.json";
  const std::string before = *fs::readFile(qData);
  // Q's own default voice; neither its voice list nor its list of removed documents exists.
  const stdfs::path qVoice = q / ".dravik_tts" / "default_voice.json";
  write(qVoice, R"({"key":"system:en_US:Q"})");
  const std::string delta = R"({"updated":[{"id":"c0","text":"typed in the other page"}]})";
  struct Call {
    const char* op;
    json args;
  } calls[] = {
      {"SaveCellsDelta", {"notes.txt", delta}},
      {"SetFileVoice", {"notes.txt", R"({"speed": 1.5})"}},
      {"SaveFileData", {encodeFileData(testing::makeDoc("notes.txt", 1))}},
      {"RenameFile", {"notes.txt", "other"}},
      {"DeleteFile", {"notes.txt"}},
      {"CreateNewFile", json::array()},
      {"GetFileChunk", {"notes.txt", 0, 50}},
      {"ReadFile", {"notes.txt"}},
      {"MergeFileAudio", {"notes.txt", "wav"}},
      {"RemoveFileFromProject", {"notes.txt"}},
      {"AddProjectVoice", {"system:en_US:P"}},
      {"RemoveProjectVoice", {"system:en_US:Q"}},
      {"SetProjectDefaultVoice", {"system:en_US:P"}},
      {"ClearProjectDefaultVoice", json::array()},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.op);
    CallProjectScope page(p.string());
    const std::string err = error([&] { testing::callOp(app_, c.op, c.args); });
    EXPECT_NE(err.find(std::string(kProjectChanged) + ": the project " + p.string() + " is no longer open"),
              std::string::npos)
        << err;
    EXPECT_EQ(*fs::readFile(qData), before);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(q / ".dravik_tts" / "files"), {}), 1);
    EXPECT_FALSE(stdfs::exists(q / "dravik_audio" / "notes.txt"));
    EXPECT_FALSE(stdfs::exists(q / ".dravik_tts" / "ignore.json"));
    EXPECT_FALSE(stdfs::exists(q / ".dravik_tts" / ".project_voices.json"));
    EXPECT_EQ(fs::readFile(qVoice).value_or(""), R"({"key":"system:en_US:Q"})");
  }
  // The page of the project open now, however it writes the folder; an earlier page naming none.
  for (const std::string& named : {q.string() + "/", std::string()}) {
    CallProjectScope page(named);
    testing::callOp(app_, "SaveCellsDelta", {"notes.txt", delta});
  }
  EXPECT_EQ(loadFileData(app_, "notes.txt").cells->at(0).text, "typed in the other page");
  // P itself, open again, takes the page's call.
  openProject(app_, p.string());
  {
    CallProjectScope page(p.string());
    testing::callOp(app_, "RenameFile", {"notes.txt", "kept"});
  }
  EXPECT_EQ(loadFileData(app_, "kept.txt").cells->at(0).text, "text 0");
  // A rename that moves the document's audio folder names both folders: a
  // page holding links into the old one (a merge's answer) can follow them.
  FileData kept = loadFileData(app_, "kept.txt");
  kept.cells->at(0).audioFile = "kept.txt/00001_text.wav";
  kept.cells->at(0).status = "done";
  saveFileData(app_, kept);
  write(p / "dravik_audio" / "kept.txt" / "00001_text.wav", "wav");
  {
    CallProjectScope page(p.string());
    testing::callOp(app_, "RenameFile", {"kept.txt", "tale"});
  }
  EXPECT_EQ(loadFileData(app_, "tale.txt").cells->at(0).audioFile, "tale.txt/00001_text.wav");
  std::vector<std::string> heard;
  for (const std::string& l : events.lines)
    if (l.rfind("project:opened", 0) == 0 || l.rfind("file:renamed", 0) == 0) heard.push_back(l);
  const auto opened = [](const stdfs::path& d, const char* name) {
    return "project:opened " + json{{"path", d.string()}, {"name", name}}.dump();
  };
  EXPECT_EQ(heard,
            (std::vector<std::string>{
                opened(p, "P"),
                opened(q, "Q"),
                opened(p, "P"),
                "file:renamed " + json{{"project", p.string()}, {"from", "notes.txt"}, {"to", "kept.txt"}}.dump(),
                "file:renamed " + json{{"project", p.string()},
                                       {"from", "kept.txt"},
                                       {"to", "tale.txt"},
                                       {"audioFolder", {{"from", "kept.txt"}, {"to", "tale.txt"}}}}
                                      .dump(),
            }));
  app_.ctx = nullptr;
}

}  // namespace
}  // namespace pell
