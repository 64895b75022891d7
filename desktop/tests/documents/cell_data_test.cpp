// Reading and writing cell data files: stamps, failures, names, interrupted saves.
#include "documents/cell_data.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>

#include "base/json_writer.h"
#include "core/project_layout.h"
#include "documents/cell_data_json.h"
#include "support/cell_data_fixture.h"

using namespace pell;
using namespace pell::testing;

// ---- load and save ------------------------------------------------------

TEST_F(ProjectFixture, SaveStampsTimeDropsTransientKeysAndLoadsBack) {
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  FileData d = makeDoc("Untitled 2", 1);
  d.cells->at(0).voiceParams.reset();
  d.detectedScript = true;
  d.dialogueType = "dialogue-single-line";
  d.scriptCapable = true;
  Timestamp before = Timestamp::now();
  saveFileData(app, d);
  EXPECT_TRUE(d.detectedScript);
  EXPECT_EQ(d.dialogueType, "dialogue-single-line");
  EXPECT_GE(d.updatedAt.sec, before.sec);

  auto path = fileDataPath(app, "Untitled 2");
  EXPECT_EQ(path, dir.path() / ".dravik_tts" / "files" / "Untitled 2.json");
  std::string bytes = *fs::readFile(path);
  EXPECT_EQ(bytes.find("detectedScript"), std::string::npos);
  EXPECT_EQ(bytes.find("dialogueType"), std::string::npos);
  EXPECT_NE(bytes.find("\"scriptCapable\": true"), std::string::npos);
  EXPECT_NE(bytes.find("\"roles\": null"), std::string::npos);
  EXPECT_EQ(bytes.find("voiceParams"), std::string::npos);
  EXPECT_NE(bytes.back(), '\n');
  EXPECT_EQ(bytes.rfind("\n}"), bytes.size() - 2);

  FileData back = loadFileData(app, "Untitled 2");
  EXPECT_TRUE(back.updatedAt.sameInstant(d.updatedAt));
  EXPECT_FALSE(back.detectedScript);
  EXPECT_FALSE(back.cells->at(0).voiceParams.has_value());
  EXPECT_EQ(encodeFileData(back), bytes);
}

TEST_F(ProjectFixture, LoadFailures) {
  try {
    loadFileData(app, "missing.txt");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "open " + (dir.path() / ".dravik_tts/files/missing.txt.json").string() + ": No such file or directory");
  }
  fs::ensureDir(filesMetaPath(app));
  fs::writeFileAtomic(fileDataPath(app, "broken.txt"), "{\"fileName\": \"broken.txt\", \"cells\": [");
  EXPECT_THROW(loadFileData(app, "broken.txt"), std::runtime_error);
  // A folder where the file should be.
  std::filesystem::create_directories(fileDataPath(app, "dir.txt"));
  EXPECT_THROW(loadFileData(app, "dir.txt"), std::runtime_error);
}

TEST(CellDataFileNoProject, EveryEntryRefusesWithoutAProject) {
  ScratchDir dir;
  App app;
  std::error_code ec;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  FileData d = makeDoc("a.txt", 1);
  EXPECT_THROW(saveFileData(app, d), std::runtime_error);
  EXPECT_EQ(callError(app, "GetFileChunk", {"a.txt", 0, 50}), "no project open");
  EXPECT_EQ(callError(app, "SaveFileData", {encodeFileData(d)}), "no project open");
  EXPECT_EQ(callError(app, "SaveCellsDelta", {"a.txt", "{}"}), "failed to load file data: no project open");
  EXPECT_EQ(callError(app, "SetFileVoice", {"a.txt", "{}"}), "failed to load file data: no project open");
  EXPECT_EQ(callError(app, "GetFileTaskMeta", {"a.txt"}), "no project open");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".dravik_tts", ec));
  std::filesystem::current_path(cwd);
}

TEST_F(ProjectFixture, DocumentNamesThatWouldLeaveTheFilesFolderAreRefused) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"Untitled 2", true},
      {"a.b.txt", true},
      {"..a", true},
      {"名字 (1).txt", true},
      {"back\\slash.txt", true},
      {std::string(250, 'x'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b.txt", false},
      {"../../evil", false},
      {"/etc/passwd", false},
      {std::string("a\0b", 3), false},
      {std::string(251, 'x'), false},
      {std::string(255, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validDocName(c.name), c.ok);
    FileData d = makeDoc(c.name, 1);
    if (c.ok) {
      EXPECT_NO_THROW(saveFileData(app, d));
      EXPECT_EQ(loadFileData(app, c.name).fileName, c.name);
    } else {
      // A name that is only too long says so (its data file would need 5 bytes more).
      const std::string why = c.name.size() > 250 ? "file name too long (" + std::to_string(c.name.size()) +
                                                        " bytes; the limit is 250 bytes)"
                                                  : "invalid file name";
      EXPECT_EQ(callError(app, "SaveFileData", {encodeFileData(d)}), why);
      EXPECT_EQ(callError(app, "GetFileChunk", {c.name, 0, 50}), why);
      EXPECT_EQ(callError(app, "SetFileVoice", {c.name, "{}"}), "failed to load file data: " + why);
    }
  }
  // Nothing was written outside the files folder.
  size_t outside = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    if (e.is_regular_file() && e.path().parent_path() != filesMetaPath(app)) ++outside;
  EXPECT_EQ(outside, 0u);
}

// A save killed at any byte of its write leaves the old file whole, and its
// temporary beside the file, where the sweep on opening a project finds it.
// The writer's file size limit stops it (SIGXFSZ) exactly where the test says.
TEST_F(ProjectFixture, SaveKilledMidWriteLeavesTheOldFile) {
  FileData a = makeDoc("book.txt", 3000);
  FileData b = makeDoc("book.txt", 3000);
  for (Cell& c : *b.cells) c.text = std::string(400, 'b');
  saveFileData(app, a);
  const auto path = fileDataPath(app, "book.txt");
  const std::string old = *fs::readFile(path);
  const size_t newSize = encodeStoredFileData(b).size();
  ASSERT_GT(newSize, 3 * JsonWriter::kPieceSize);
  const size_t piece = JsonWriter::kPieceSize;
  for (size_t cut : {size_t(0), size_t(1), piece - 1, piece, piece + 1, newSize / 2, newSize - 64}) {
    SCOPED_TRACE(cut);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit limit{cut, cut};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      try {
        saveFileData(app, b);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "writer not stopped mid-write: " << status;
    EXPECT_EQ(*fs::readFile(path), old);
    EXPECT_EQ(fs::removeStaleTemporaries(path.parent_path()), 1u);
  }
}

// A document larger than the writer's pieces goes to its file in several
// writes: the bytes are those of the whole encoding, and a save that fails on
// the way (a value that has no JSON form, met after pieces were written)
// leaves the earlier file and no temporary.
TEST_F(ProjectFixture, LargeDocumentSavedInPiecesAndFailedSaveLeavesTheOldFile) {
  FileData a = makeDoc("book.txt", 20000);
  saveFileData(app, a);
  const auto path = fileDataPath(app, "book.txt");
  const std::string bytes = *fs::readFile(path);
  ASSERT_GT(bytes.size(), 2 * JsonWriter::kPieceSize);
  EXPECT_EQ(bytes, encodeStoredFileData(a));

  FileData b = makeDoc("book.txt", 20000);
  b.cells->back().voiceParams = VoiceParams::neutral();
  b.cells->back().voiceParams->speed = std::nan("");
  EXPECT_THROW(saveFileData(app, b), std::invalid_argument);
  EXPECT_EQ(*fs::readFile(path), bytes);
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  EXPECT_EQ(loadFileData(app, "book.txt").cellCount(), 20000u);
}

// ---- what the user did to the files --------------------------------------

// A save keeps what the user set on the data file: its mode stays; a file made
// read-only, a symbolic link or a folder in its place is refused with a
// message and left exactly as it was (the link and the file it points to too).
TEST_F(ProjectFixture, SaveKeepsWhatTheUserSetOnTheDataFile) {
  namespace stdfs = std::filesystem;
  const stdfs::path elsewhere = dir.path() / "elsewhere.json";
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> prepare;
    std::string error;  // "" when the save goes through
    stdfs::perms mode;  // the data file's permissions afterwards
  } cases[] = {
      {"new file", [](const stdfs::path&) {}, "", stdfs::perms(0644)},
      {"private", [](const stdfs::path& p) { stdfs::permissions(p, stdfs::perms(0600)); }, "", stdfs::perms(0600)},
      {"group-writable", [](const stdfs::path& p) { stdfs::permissions(p, stdfs::perms(0664)); }, "",
       stdfs::perms(0664)},
      {"read-only", [](const stdfs::path& p) { stdfs::permissions(p, stdfs::perms(0444)); }, "is read-only",
       stdfs::perms(0444)},
      {"symbolic link",
       [&](const stdfs::path& p) {
         stdfs::rename(p, elsewhere);
         stdfs::create_symlink(elsewhere, p);
       },
       "is a symbolic link, which is not written through", stdfs::perms(0644)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(elsewhere);
    const stdfs::path p = fileDataPath(app, "a.txt");
    stdfs::remove(p);
    if (c.name != "new file") {
      FileData first = makeDoc("a.txt", 1);
      saveFileData(app, first);
    }
    c.prepare(p);
    const bool link = stdfs::is_symlink(p);
    const auto before = fs::readFile(p);

    FileData edited = makeDoc("a.txt", 2);
    std::string err = callError(app, "SaveFileData", {encodeFileData(edited)});
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(loadFileData(app, "a.txt").cellCount(), 2u);
    } else {
      EXPECT_EQ(err, "cannot save \"a.txt\": its data file " + p.string() + " " + c.error);
      EXPECT_EQ(fs::readFile(p), before);
      EXPECT_EQ(stdfs::is_symlink(p), link);
    }
    EXPECT_EQ(stdfs::status(p).permissions() & stdfs::perms::all, c.mode);
  }
  stdfs::remove(fileDataPath(app, "a.txt"));
  stdfs::create_directories(fileDataPath(app, "a.txt"));
  FileData d = makeDoc("a.txt", 1);
  EXPECT_EQ(callError(app, "SaveFileData", {encodeFileData(d)}),
            "cannot save \"a.txt\": its data file " + fileDataPath(app, "a.txt").string() + " is not a regular file");
}

// A project folder renamed or moved while open: saves, imports and opens say so
// and never make the old path again.
TEST_F(ProjectFixture, ProjectFolderMovedWhileOpenIsNotMadeAgain) {
  namespace stdfs = std::filesystem;
  FileData d = makeDoc("a.txt", 1);
  saveFileData(app, d);
  const stdfs::path source = dir.path().string() + "-source.txt";
  fs::writeFileAtomic(source, "Some text.");
  const stdfs::path moved = dir.path().string() + "-moved";
  stdfs::rename(dir.path(), moved);
  const std::string gone = "project folder not found: " + dir.path().string();
  EXPECT_EQ(callError(app, "SaveFileData", {encodeFileData(d)}), gone);
  EXPECT_EQ(callError(app, "SaveCellsDelta", {"a.txt", R"({"updated":[{"id":"c0","text":"x"}]})"}),
            "failed to load file data: " + gone);
  EXPECT_EQ(callError(app, "OpenFile", {"b.txt"}), gone);
  EXPECT_EQ(callError(app, "ImportFileFromPath", {source.string(), ""}), gone);
  EXPECT_EQ(callError(app, "CreateNewFile", json::array()), gone);
  EXPECT_EQ(callError(app, "AddProjectVoice", {"system:x"}), gone);
  EXPECT_EQ(callError(app, "SetProjectDefaultVoice", {"system:x"}), gone);
  EXPECT_FALSE(stdfs::exists(dir.path()));
  stdfs::rename(moved, dir.path());
  stdfs::remove(source);
}

// A project folder from elsewhere whose data folder is a link to a folder
// outside it: no operation writes, renames or deletes a file there.
TEST_F(ProjectFixture, DataFolderLinkedOutOfTheProjectIsNeverWrittenOrDeleted) {
  namespace stdfs = std::filesystem;
  FileData d = makeDoc("b.txt", 1);
  saveFileData(app, d);
  const stdfs::path files = fileDataPath(app, "b.txt").parent_path();
  const stdfs::path scratch = dir.path().string() + "-scratch";
  stdfs::remove_all(scratch);
  stdfs::rename(files, scratch);
  fs::writeFileAtomic(scratch / "c.txt.json", "not a document");
  const stdfs::path source = dir.path() / "c.txt";
  fs::writeFileAtomic(source, "Some text.");
  stdfs::create_directory_symlink(scratch, files);
  auto tree = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : stdfs::directory_iterator(scratch)) out[e.path().filename()] = *fs::readFile(e.path());
    return out;
  };
  const auto before = tree();
  const std::string outside = files.string() + " leads outside the project folder through a link";
  const std::pair<const char*, std::function<std::string()>> rows[] = {
      {"SaveFileData", [&] { return callError(app, "SaveFileData", {encodeFileData(d)}); }},
      {"SaveCellsDelta",
       [&] {
         return callError(app, "SaveCellsDelta", {"b.txt", R"({"updated":[{"id":"c0","text":"x"}]})"});
       }},
      {"DeleteFile", [&] { return callError(app, "DeleteFile", {"b.txt"}); }},
      {"RenameFile",
       [&] {
         return callError(app, "RenameFile", {"b.txt", "d.txt"});
       }},
      {"CreateNewFile", [&] { return callError(app, "CreateNewFile", json::array()); }},
      {"import over a damaged data file",
       [&] {
         return callError(app, "ImportFileFromPath", {source.string(), ""});
       }},
  };
  for (const auto& [name, run] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(), outside);
    EXPECT_EQ(tree(), before);
  }
  stdfs::remove(files);
  stdfs::remove_all(scratch);
}

// A data file copied under another name is that name's document: it opens
// under its own name, and its edits go to its own file.
TEST_F(ProjectFixture, CopiedDataFileKeepsItsOwnEdits) {
  namespace stdfs = std::filesystem;
  FileData b = makeDoc("b.txt", 2);
  saveFileData(app, b);
  stdfs::copy_file(fileDataPath(app, "b.txt"), fileDataPath(app, "c.txt"));
  const std::string bBytes = *fs::readFile(fileDataPath(app, "b.txt"));

  EXPECT_EQ(callOp(app, "OpenFile", {"c.txt"})["fileName"], "c.txt");
  callOp(app, "SaveCellsDelta", {"c.txt", R"({"updated":[{"id":"c0","text":"only in c"}]})"});
  EXPECT_EQ(*fs::readFile(fileDataPath(app, "b.txt")), bBytes);
  FileData c = loadFileData(app, "c.txt");
  EXPECT_EQ(c.cells->at(0).text, "only in c");
  EXPECT_EQ(json::parse(*fs::readFile(fileDataPath(app, "c.txt")))["fileName"], "c.txt");
}
