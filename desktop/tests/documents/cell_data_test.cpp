#include "documents/cell_data.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "app/app.h"
#include "base/json.h"
#include "base/utf8.h"
#include "shell/bindings.h"
#include "speech/resource_server.h"
#include "support/doc_test_util.h"

using namespace pell;
using pell::testing::ScratchDir;

namespace {

// Runs a bound operation by name as the page would and returns its answer.
json callOp(App& app, const std::string& name, const json& args) {
  const auto* h = allBindings().find(name);
  if (!h) throw std::runtime_error("no binding " + name);
  return (*h)(app, args);
}

std::string callError(App& app, const std::string& name, const json& args) {
  try {
    callOp(app, name, args);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

Cell makeCell(std::string id, std::string text, std::string status = "idle") {
  Cell c;
  c.id = std::move(id);
  c.text = std::move(text);
  c.status = std::move(status);
  return c;
}

FileData makeDoc(const std::string& name, int cells) {
  FileData d;
  d.fileName = name;
  d.defaultVoiceParams = VoiceParams::neutral();
  d.cells.emplace();
  for (int i = 0; i < cells; ++i) d.cells->push_back(makeCell("c" + std::to_string(i), "text " + std::to_string(i)));
  return d;
}

struct ProjectFixture : ::testing::Test {
  ScratchDir dir;
  App app;
  void SetUp() override { app.projectPath = dir.path().string(); }
  std::vector<std::string> ids(const FileData& d) {
    std::vector<std::string> out;
    for (const Cell& c : d.cells.value_or(std::vector<Cell>{})) out.push_back(c.id);
    return out;
  }
};

// Sets TZ for one test and restores it afterwards.
struct ScopedTZ {
  std::string old;
  bool had;
  explicit ScopedTZ(const char* tz) {
    const char* o = std::getenv("TZ");
    had = o != nullptr;
    if (o) old = o;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (had) ::setenv("TZ", old.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
};

}  // namespace

// ---- file format --------------------------------------------------------

TEST(CellDataFile, GoldenFilesRoundTripByteForByte) {
  for (const char* name : {"celldata_full.json", "celldata_new_document.json", "celldata_no_cells.json"}) {
    SCOPED_TRACE(name);
    const std::string bytes = pell::testing::readFixture(name);
    ASSERT_FALSE(bytes.empty());
    FileData d = decodeFileData(bytes);
    EXPECT_EQ(encodeFileData(d), bytes);
  }
}

TEST(CellDataFile, DecodesTheRecordsAsWritten) {
  FileData d = decodeFileData(pell::testing::readFixture("celldata_full.json"));
  EXPECT_EQ(d.fileName, "第一章 \"Intro\".txt");
  ASSERT_TRUE(d.roles.has_value());
  ASSERT_EQ(d.roles->size(), 2u);
  EXPECT_EQ((*d.roles)[1].speed, 1.25);
  ASSERT_EQ(d.cellCount(), 3u);
  const Cell& c0 = (*d.cells)[0];
  ASSERT_TRUE(c0.voiceParams.has_value());
  EXPECT_EQ(c0.voiceParams->speed, 1.2);
  EXPECT_EQ(c0.audioFile, "notes.txt/00001_Hello, wor.mp3");
  EXPECT_FALSE((*d.cells)[1].voiceParams.has_value());
  EXPECT_EQ((*d.cells)[1].text, "第一章：开始了新的故事\n\tline two with \"quotes\" and \\ backslash");
  EXPECT_TRUE(d.scriptCapable);
  EXPECT_EQ(d.updatedAt.nsec, 123456789);
  EXPECT_EQ(d.updatedAt.offset, 3600);

  FileData n = decodeFileData(pell::testing::readFixture("celldata_no_cells.json"));
  EXPECT_FALSE(n.cells.has_value());
  ASSERT_TRUE(n.roles.has_value());
  EXPECT_TRUE(n.roles->empty());
  EXPECT_TRUE(n.updatedAt.isZero());
}

TEST(CellDataFile, DecodingRules) {
  // Unknown keys are ignored, null leaves the empty value, missing numbers are 0.
  FileData d = decodeFileData(
      R"({"fileName":"a.txt","extra":{"x":[1,2,{"y":null}]},"mode":null,"cells":[{"id":"1","voiceParams":{"voiceKey":"k"},"text":"\u00e9\ud83d\ude00"}],"updatedAt":null})");
  EXPECT_EQ(d.fileName, "a.txt");
  EXPECT_EQ(d.mode, "");
  EXPECT_FALSE(d.roles.has_value());
  ASSERT_EQ(d.cellCount(), 1u);
  EXPECT_EQ((*d.cells)[0].text, "é😀");
  ASSERT_TRUE((*d.cells)[0].voiceParams);
  EXPECT_EQ((*d.cells)[0].voiceParams->speed, 0);
  EXPECT_TRUE(d.updatedAt.isZero());

  for (const char* bad : {"", "not json", "{\"fileName\": 5}", "{\"cells\": {}}", "{\"fileName\":\"a\"} x",
                          "{\"updatedAt\":\"yesterday\"}", "[1]", "{\"a\":\"\x01\"}", "{\"a\":1,}"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(decodeFileData(bad), std::runtime_error);
  }
}

TEST(CellDataFile, TimesUseTheLocalOffsetAndDropTrailingZeros) {
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // 2026-12-12T17:14:57Z
  EXPECT_EQ(Timestamp::fromUnix(1797095697, 123456789).format(), "2026-12-12T18:14:57.123456789+01:00");
  EXPECT_EQ(Timestamp::fromUnix(1797095697, 120000000).format(), "2026-12-12T18:14:57.12+01:00");
  EXPECT_EQ(Timestamp::fromUnix(1797095697, 0).format(), "2026-12-12T18:14:57+01:00");
  // Summer time.
  EXPECT_EQ(Timestamp::fromUnix(1782918000, 0).format(), "2026-07-01T17:00:00+02:00");
  EXPECT_EQ(Timestamp().format(), "0001-01-01T00:00:00Z");
  ScopedTZ utc("UTC0");
  EXPECT_EQ(Timestamp::fromUnix(0, 1).format(), "1970-01-01T00:00:00.000000001Z");
  for (const char* bad : {"2026-02-30T00:00:00Z", "2026-12-12 18:14:57Z", "2026-12-12T18:14:57",
                          "2026-12-12T18:14:57.Z", "2026-12-12T18:14:57+0100"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Timestamp::parse(bad).has_value());
  }
}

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validateDocName(c.name).empty(), c.ok);
    FileData d = makeDoc(c.name, 1);
    if (c.ok) {
      EXPECT_NO_THROW(saveFileData(app, d));
      EXPECT_EQ(loadFileData(app, c.name).fileName, c.name);
    } else {
      EXPECT_EQ(callError(app, "SaveFileData", {encodeFileData(d)}), "invalid file name");
      EXPECT_EQ(callError(app, "GetFileChunk", {c.name, 0, 50}), "invalid file name");
      EXPECT_EQ(callError(app, "SetFileVoice", {c.name, "{}"}), "failed to load file data: invalid file name");
    }
  }
  // Nothing was written outside the files folder.
  size_t outside = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    if (e.is_regular_file() && e.path().parent_path() != filesMetaPath(app)) ++outside;
  EXPECT_EQ(outside, 0u);
}

// A writer killed at any moment leaves the old or the new file, never a cut one.
TEST_F(ProjectFixture, SaveInterruptedByKillLeavesAWholeFile) {
  FileData a = makeDoc("book.txt", 3000);
  FileData b = makeDoc("book.txt", 1500);
  for (Cell& c : *b.cells) c.text = std::string(40, 'b');
  saveFileData(app, a);
  std::mt19937 rng(7);
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        try {
          saveFileData(app, i % 2 ? a : b);
        } catch (...) {
          ::_exit(3);
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed instead of being killed";
    FileData got = loadFileData(app, "book.txt");
    EXPECT_TRUE(got.cellCount() == 3000 || got.cellCount() == 1500) << got.cellCount();
  }
}

TEST(CellDataFile, FileMD5) {
  ScratchDir dir;
  fs::writeFileAtomic(dir.path() / "empty", "");
  fs::writeFileAtomic(dir.path() / "abc", "abc");
  EXPECT_EQ(fileMD5(dir.path() / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(fileMD5(dir.path() / "abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(fileMD5(dir.path() / "missing"), "");
}

// ---- names --------------------------------------------------------------

TEST(AudioNames, SanitizeAndDocumentFolder) {
  struct Case {
    std::string in, sanitized, folder;
  } cases[] = {
      {"a/b:c", "a_b_c", "a_b_c"},
      {"Chapter 1: Intro?.txt", "Chapter 1_ Intro_.txt", "Chapter 1_ Intro_.txt"},
      {"  hello.  ", "hello", "hello"},
      {"x___y", "x_y", "x_y"},
      {"__x__", "x", "x"},
      {"a\tb\nc", "abc", "abc"},
      {"", "_", "_"},
      {"...", "_", "_"},
      {"My Book.epub", "My Book.epub", "My Book.epub.dir"},
      {"B.EPUB", "B.EPUB", "B.EPUB.dir"},
      {"x.epub.txt", "x.epub.txt", "x.epub.txt"},
      {".epub", "epub", "epub.dir"},
      {"a\\*?\"<>|b", "a_b", "a_b"},
      {"../..", "_", "_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeForPath(c.in), c.sanitized);
    EXPECT_EQ(fileAudioDirName(c.in), c.folder);
  }
}

TEST(AudioNames, CellAudioName) {
  struct Case {
    int64_t index;
    std::string text, name;
  } cases[] = {
      {0, "Hello, world! How are you?", "00001_Hello, wor"},
      {0, "  Leading spaces here", "00001_Leading"},
      {3, "end...     more", "00004_end"},
      {4, "A/B", "00005_A_B"},
      {2, "第一章：开始了新的故事", "00003_第一章：开始了新的故"},
      {11, "   ", "00012_empty"},
      {99999, "\"\"??\"?", "100000_empty"},
      {0, "", "00001_empty"},
      {7, "\u3000\u3000全角空格开头的句子", "00008_全角空格开头的句"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cellAudioName(c.index, c.text), c.name);
  }
}

TEST(AudioNames, SanitizedNamesAreAlwaysSingleSafeElements) {
  std::mt19937 rng(42);
  const char32_t pool[] = {'a', '.', '/', '\\', ' ', '_', ':', '\n', '\t', 0x3000, 0x00E9, '?', '|', '0'};
  for (int i = 0; i < 1000; ++i) {
    std::string s;
    int len = static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) utf8::append(s, pool[rng() % std::size(pool)]);
    std::string out = sanitizeForPath(s);
    ASSERT_FALSE(out.empty());
    ASSERT_NE(out, ".");
    ASSERT_NE(out, "..");
    ASSERT_EQ(out.find('/'), std::string::npos) << s;
    ASSERT_TRUE(validateDocName(out).empty());
  }
}

TEST_F(ProjectFixture, PathsOfTheProjectLayout) {
  EXPECT_EQ(fileDataPath(app, "a.b.txt"), dir.path() / ".dravik_tts/files/a.b.txt.json");
  EXPECT_EQ(fileAudioDir(app, "My Book.epub"), dir.path() / "dravik_audio/My Book.epub.dir");
  EXPECT_EQ(configPath(app), dir.path() / ".dravik_tts/.project.json");
  app.projectPath = dir.path().string() + "//./";
  EXPECT_EQ(filesMetaPath(app), dir.path() / ".dravik_tts/files");
}

// ---- edits --------------------------------------------------------------

TEST(CellEdits, ApplyDeltaPasses) {
  auto doc = [] {
    FileData d;
    d.cells = std::vector<Cell>{makeCell("a", "A"), makeCell("b", "B"), makeCell("c", "C")};
    return d;
  };
  auto idsOf = [](const FileData& d) {
    std::string s;
    for (const Cell& c : *d.cells) s += c.id + ",";
    return s;
  };
  struct Case {
    const char* delta;
    const char* ids;
  } cases[] = {
      // deleted before the insert looks for it: goes to the end
      {R"({"deleted":["a"],"inserted":[{"cell":{"id":"n","text":"N"},"afterId":"a"}]})", "b,c,n,"},
      // two front inserts: the second ends up first
      {R"({"inserted":[{"cell":{"id":"x"},"afterId":""},{"cell":{"id":"y"},"afterId":""}]})", "y,x,a,b,c,"},
      // the search sees earlier inserts
      {R"({"inserted":[{"cell":{"id":"x"},"afterId":"a"},{"cell":{"id":"y"},"afterId":"x"}]})", "a,x,y,b,c,"},
      {R"({"deleted":["b","zz","b"]})", "a,c,"},
      {R"({"inserted":[{"cell":{"id":"x"},"afterId":"nope"}]})", "a,b,c,x,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta);
    FileData d = doc();
    applyDelta(d, decodeCellDelta(c.delta));
    EXPECT_EQ(idsOf(d), c.ids);
  }

  FileData d = doc();
  (*d.cells)[1].voiceParams = VoiceParams{"k", 1, 1, 1};
  (*d.cells)[1].audioFile = "x/00002_B.wav";
  applyDelta(d, decodeCellDelta(R"({"updated":[
      {"id":"b","text":"","status":"stale"},
      {"id":"c","text":"first"},{"id":"c","text":"second","role":"Bob","type":"paragraph","voiceParams":{"voiceKey":"v","speed":2}},
      {"id":"ghost","text":"G"}],
      "inserted":[{"cell":{"id":"b","text":"dup"},"afterId":"c"}]})"));
  const auto& cells = *d.cells;
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_EQ(cells[1].text, "");  // a text that was sent is taken, even when emptied
  EXPECT_EQ(cells[1].status, "stale");
  EXPECT_EQ(cells[1].audioFile, "x/00002_B.wav");
  ASSERT_TRUE(cells[1].voiceParams);
  EXPECT_EQ(cells[1].voiceParams->voiceKey, "k");
  EXPECT_EQ(cells[2].text, "second");
  EXPECT_EQ(cells[2].role, "Bob");
  EXPECT_EQ(cells[2].status, "idle");
  EXPECT_EQ(cells[2].voiceParams->speed, 2);
  EXPECT_EQ(cells[3].text, "dup");  // inserted after c, untouched by the update of "b"
}

TEST(CellEdits, OnlyLastingStatusesAreStored) {
  struct Case {
    const char* status;
    const char* stored;
  } cases[] = {
      {"stale", "stale"}, {"done", "done"}, {"idle", "idle"},     {"generating", "done"},
      {"error", "done"},  {"", "done"},     {"whatever", "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FileData d;
    d.cells = std::vector<Cell>{makeCell("a", "A")};
    (*d.cells)[0].status = "done";
    applyDelta(d, decodeCellDelta(std::string(R"({"updated":[{"id":"a","status":")") + c.status + R"("}]})"));
    EXPECT_EQ((*d.cells)[0].status, c.stored);
  }
}

TEST(CellDelta, OnlyStoredStatusesAndSentTextsAreApplied) {
  auto doc = [] {
    FileData d;
    d.fileName = "doc.txt";
    d.cells =
        std::vector<Cell>{{"a", "A", "", std::nullopt, "", "done", ""}, {"b", "B", "", std::nullopt, "", "idle", ""}};
    return d;
  };
  struct Case {
    const char* delta;
    const char* textA;
    const char* statusA;
  } cases[] = {
      {R"({"updated":[{"id":"a","status":"generating"}]})", "A", "done"},
      {R"({"updated":[{"id":"a","text":"edited","status":"error"}]})", "edited", "done"},
      {R"({"updated":[{"id":"a","text":"","status":"stale"}]})", "", "stale"},
      {R"({"updated":[{"id":"a","role":"Bob"}]})", "A", "done"},
      {R"({"updated":[{"id":"a","status":"idle"}]})", "A", "idle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta);
    FileData d = doc();
    applyDelta(d, decodeCellDelta(c.delta));
    EXPECT_EQ(d.cells->at(0).text, c.textA);
    EXPECT_EQ(d.cells->at(0).status, c.statusA);
    EXPECT_EQ(d.cells->at(1).text, "B");
  }

  FileData d = doc();
  applyDelta(d, decodeCellDelta(R"({"inserted":[{"cell":{"id":"n","text":"N","status":"generating"},"afterId":"a"},
      {"cell":{"id":"m","text":"","status":"stale"},"afterId":"n"}]})"));
  ASSERT_EQ(d.cells->size(), 4u);
  EXPECT_EQ(d.cells->at(1).status, "idle");
  EXPECT_EQ(d.cells->at(2).status, "stale");

  // A delta built in code without the text marks keeps the old rule: only a non-empty text counts.
  FileData e = doc();
  CellDelta coded;
  coded.updated.push_back(Cell{"a", "", "", std::nullopt, "", "stale", ""});
  applyDelta(e, coded);
  EXPECT_EQ(e.cells->at(0).text, "A");
  EXPECT_EQ(e.cells->at(0).status, "stale");
}

TEST_F(ProjectFixture, SaveCellsDeltaThroughTheBinding) {
  FileData d = makeDoc("doc.txt", 3);
  saveFileData(app, d);
  callOp(app, "SaveCellsDelta", {"doc.txt", R"({"deleted":["c1"],"updated":[{"id":"c0","status":"stale"}]})"});
  FileData back = loadFileData(app, "doc.txt");
  EXPECT_EQ(ids(back), (std::vector<std::string>{"c0", "c2"}));
  EXPECT_EQ(back.cells->at(0).status, "stale");

  std::string before = *fs::readFile(fileDataPath(app, "doc.txt"));
  EXPECT_EQ(callError(app, "SaveCellsDelta", {"doc.txt", "{\"deleted\": 5}"}).rfind("invalid delta JSON: ", 0), 0u);
  EXPECT_EQ(*fs::readFile(fileDataPath(app, "doc.txt")), before);
  EXPECT_EQ(callError(app, "SaveCellsDelta", {"nope.txt", "{}"}).rfind("failed to load file data: open ", 0), 0u);
}

TEST_F(ProjectFixture, SaveFileDataAnswersTheStampedRecord) {
  FileData d = makeDoc("whole.txt", 2);
  d.detectedScript = true;
  d.dialogueType = "normal";
  json answer = callOp(app, "SaveFileData", {encodeFileData(d)});
  EXPECT_EQ(answer["fileName"], "whole.txt");
  EXPECT_EQ(answer["detectedScript"], true);
  EXPECT_EQ(answer["dialogueType"], "normal");
  EXPECT_NE(answer["updatedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(answer["defaultVoiceParams"].dump(), R"({"voiceKey":"","speed":1,"pitch":1,"volume":1})");
  EXPECT_EQ(loadFileData(app, "whole.txt").cellCount(), 2u);
  EXPECT_FALSE(callError(app, "SaveFileData", {"{not json"}).empty());
}

TEST_F(ProjectFixture, SetFileVoicePatches) {
  auto setup = [&] {
    FileData d = makeDoc("v.txt", 3);
    for (Cell& c : *d.cells) {
      c.status = "done";
      c.audioFile = "v.txt/x.wav";
      c.voiceParams = VoiceParams{"alpha", 1, 1, 1};
    }
    (*d.cells)[2].voiceParams.reset();
    (*d.cells)[2].status = "idle";
    saveFileData(app, d);
  };

  setup();
  callOp(app, "SetFileVoice", {"v.txt", R"({"speed": 1.2})"});
  FileData d = loadFileData(app, "v.txt");
  EXPECT_EQ(d.defaultVoiceParams, (VoiceParams{"", 1.2, 1, 1}));
  EXPECT_EQ(d.cells->at(0).status, "stale");
  EXPECT_EQ(d.cells->at(0).audioFile, "v.txt/x.wav");
  EXPECT_EQ(*d.cells->at(0).voiceParams, (VoiceParams{"alpha", 1.2, 1, 1}));
  EXPECT_EQ(*d.cells->at(2).voiceParams, (VoiceParams{"", 1.2, 1, 1}));

  setup();
  callOp(app, "SetFileVoice", {"v.txt", R"({"voiceKey": "alpha"})"});
  d = loadFileData(app, "v.txt");
  EXPECT_EQ(d.cells->at(0).status, "done");
  EXPECT_EQ(d.defaultVoiceParams.voiceKey, "alpha");
  EXPECT_EQ(*d.cells->at(2).voiceParams, (VoiceParams{"alpha", 1, 1, 1}));

  setup();
  callOp(app, "SetFileVoice", {"v.txt", R"({"speed": 0})"});
  d = loadFileData(app, "v.txt");
  EXPECT_EQ(d.cells->at(0).status, "done");
  EXPECT_EQ(*d.cells->at(2).voiceParams, VoiceParams::neutral());

  EXPECT_EQ(callError(app, "SetFileVoice", {"v.txt", "[]"}).rfind("invalid patch JSON: ", 0), 0u);
}

// ---- pages and task facts -----------------------------------------------

TEST_F(ProjectFixture, GetFileChunkPages) {
  FileData d = makeDoc("long.txt", 120);
  saveFileData(app, d);
  struct Case {
    int64_t offset, limit;
    size_t count;
    bool hasMore;
    const char* first;
  } cases[] = {
      {0, 50, 50, true, "c0"},      {100, 50, 20, false, "c100"}, {120, 50, 0, false, nullptr},
      {500, 10, 0, false, nullptr}, {10, 0, 0, true, nullptr},    {0, INT64_MAX, 120, false, "c0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    ChunkResponse r = getFileChunk(app, "long.txt", c.offset, c.limit);
    EXPECT_EQ(r.total, 120);
    EXPECT_EQ(r.cells.size(), c.count);
    EXPECT_EQ(r.hasMore, c.hasMore);
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(r.limit, c.limit);
    if (c.first) {
      EXPECT_EQ(r.cells.front().id, c.first);
    }
  }
  json empty = callOp(app, "GetFileChunk", {"long.txt", 120, 50});
  EXPECT_EQ(empty.dump(),
            R"({"cells":[],"total":120,"hasMore":false,"offset":120,"limit":50,"audioUrls":{},"audioExists":{}})");
  EXPECT_EQ(callError(app, "GetFileChunk", {"long.txt", -1, 50}), "invalid range");
  EXPECT_EQ(callError(app, "GetFileChunk", {"long.txt", 0, -5}), "invalid range");
}

TEST_F(ProjectFixture, GetFileChunkAudioEntriesOnlyForDoneOrStaleCells) {
  FileData d = makeDoc("audio.txt", 4);
  auto& c = *d.cells;
  c[0].status = "done", c[0].audioFile = "audio.txt/00001_gone.wav";
  c[1].status = "idle", c[1].audioFile = "audio.txt/00002_x.wav";
  c[2].status = "stale", c[2].audioFile = "audio.txt/00003_gone.mp3";
  c[3].status = "done";  // no audio file
  saveFileData(app, d);
  ChunkResponse r = getFileChunk(app, "audio.txt", 0, 50);
  EXPECT_EQ(r.audioExists.size(), 2u);
  EXPECT_EQ(r.audioExists.at("c0"), false);
  EXPECT_EQ(r.audioExists.at("c2"), false);
  EXPECT_EQ(r.audioUrls.count("c0"), 0u);
  EXPECT_EQ(r.audioExists.count("c1"), 0u);
  EXPECT_EQ(r.audioExists.count("c3"), 0u);

  // With the project published on the resource server, a present file gets a URL.
  app.resource = std::make_shared<ResourceServer>();
  app.resource->setProject(audioBasePath(app).string(), 7);
  std::filesystem::create_directories(fileAudioDir(app, "audio.txt"));
  fs::writeFileAtomic(audioBasePath(app) / "audio.txt/00001_gone.wav", "RIFF");
  fs::writeFileAtomic(audioBasePath(app) / "audio.txt/00002_x.wav", "RIFF");
  r = getFileChunk(app, "audio.txt", 0, 50);
  EXPECT_EQ(r.audioExists.at("c0"), true);
  ASSERT_EQ(r.audioUrls.count("c0"), 1u);
  EXPECT_NE(r.audioUrls.at("c0").find("/resource/project/7/"), std::string::npos) << r.audioUrls.at("c0");
  EXPECT_EQ(r.audioExists.at("c2"), false);
  EXPECT_EQ(r.audioUrls.count("c2"), 0u);
  EXPECT_EQ(r.audioExists.count("c1"), 0u);
  EXPECT_EQ(r.audioUrls.count("c1"), 0u);
}

TEST_F(ProjectFixture, GetFileTaskMeta) {
  FileData d = makeDoc("meta.txt", 0);
  d.cells = std::vector<Cell>{makeCell("1", "ab", "done"), makeCell("2", "日本"), makeCell("3", "é", "done")};
  (*d.cells)[0].voiceParams = VoiceParams{"alpha", 1, 1, 1};
  (*d.cells)[2].voiceParams = VoiceParams{"alpha", 1, 1, 1};
  (*d.cells)[1].voiceParams = VoiceParams{"", 1, 1, 1};
  d.defaultVoiceParams.voiceKey = "ignored";
  saveFileData(app, d);
  FileTaskMeta m = getFileTaskMeta(app, "meta.txt");
  EXPECT_EQ(m.totalChars, 10);
  EXPECT_EQ(m.totalCells, 3);
  EXPECT_EQ(m.generatedCells, 2);
  EXPECT_TRUE(m.hasVoice);
  EXPECT_EQ(m.voiceKeys, std::vector<std::string>{"alpha"});
  EXPECT_EQ(m.voiceKeyCount.at("alpha"), 2);

  d.mode = "script";
  d.roles = std::vector<Role>{{"Alice", "k1", 1, 1, 1}, {"Bob", "", 1, 1, 1}};
  saveFileData(app, d);
  json j = callOp(app, "GetFileTaskMeta", {"meta.txt"});
  EXPECT_EQ(j["hasVoice"], false);
  EXPECT_FALSE(j.contains("voiceKeys"));
  EXPECT_FALSE(j.contains("voiceKeyCount"));
  EXPECT_EQ(j["totalChars"], 10);

  d.roles->at(1).voiceKey = "k2";
  saveFileData(app, d);
  EXPECT_TRUE(getFileTaskMeta(app, "meta.txt").hasVoice);

  FileData none = makeDoc("plain.txt", 2);
  none.defaultVoiceParams.voiceKey = "default";
  saveFileData(app, none);
  json p = callOp(app, "GetFileTaskMeta", {"plain.txt"});
  EXPECT_EQ(p["hasVoice"], false);
  EXPECT_EQ(p["roles"], nullptr);
}
