// Tests of import of a document file into the open project.
#include "documents/import.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/file_digest.h"
#include "base/fs.h"
#include "base/paths.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/dialogs.h"
#include "core/project_layout.h"
#include "documents/cell_data_json.h"
#include "documents/project.h"
#include "documents/source_document.h"
#include "documents/text_decoding.h"
#include "support/doc_test_util.h"
#include "support/speech_support.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using testing::EventLog;
using testing::ScratchDir;
using testing::waitUntil;

// Events named "conversion-progress", their integers in order.
std::vector<int> progressOf(EventLog& log) {
  std::vector<int> out;
  for (auto& [name, payload] : log.snapshot())
    if (name == "conversion-progress") out.push_back(payload.get<int>());
  return out;
}

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataHome_.emplace("XDG_DATA_HOME", (tmp_.path() / "data").string());
    project_ = tmp_.path() / "project";
    sources_ = tmp_.path() / "sources";
    stdfs::create_directories(project_ / ".dravik_tts" / "files");
    stdfs::create_directories(sources_);
    app_.projectPath = project_.string();
    app_.ctx = &events_;
  }
  void TearDown() override { app_.ctx = nullptr; }
  static void write(const stdfs::path& p, const std::string& s) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
  }
  stdfs::path source(const std::string& name, const std::string& bytes) {
    write(sources_ / name, bytes);
    return sources_ / name;
  }
  stdfs::path dataFile(const std::string& name) { return project_ / ".dravik_tts" / "files" / (name + ".json"); }
  json stored(const std::string& name) {
    auto text = fs::readFile(dataFile(name));
    return text ? json::parse(*text) : json();
  }
  // Calls a bound operation as the page does; the answer or the error text.
  json call(const std::string& op, json args, std::string* error = nullptr) {
    try {
      return (*allBindings().find(op))(app_, args);
    } catch (const std::exception& e) {
      if (error) *error = e.what();
      return json();
    }
  }

  // The document's status as the sidebar gets it: its state and whether it changed.
  std::pair<std::string, bool> statusOf(const std::string& name) {
    for (const auto& s : call("GetFileStatuses", json::array()))
      if (s["fileName"] == name) return {s["fileState"].get<std::string>(), s["changed"].get<bool>()};
    return {"absent", false};
  }
  // What a reparse says of a stored source it does not follow.
  static std::string notFollowed(const std::string& name, const stdfs::path& source, const std::string& why) {
    return "the source of \"" + name + "\", " + source.lexically_normal().string() + ", is not read again: " + why;
  }
  static inline const std::string kNotChosen =
      "it is not among the files chosen for imports into this project (a project from elsewhere, or a choice no "
      "longer remembered: the list keeps the latest 1000); import it again to follow it in this project";

  // A received project's document whose data file names `source`, a path
  // the user never chose for it; saved in the open project (`received`),
  // its data file's path answered.
  stdfs::path saveReceivedDocument(const stdfs::path& received, const stdfs::path& source) {
    FileData theirs;
    theirs.fileName = source.filename().string();
    theirs.defaultVoiceParams = VoiceParams::neutral();
    theirs.cellList().push_back(Cell{"1", "Their text.", "paragraph", std::nullopt, "", "idle", ""});
    theirs.sourcePath = source.string();
    theirs.originalMd5 = "0123456789abcdef0123456789abcdef";
    saveFileData(app_, theirs);
    return received / ".dravik_tts" / "files" / (theirs.fileName + ".json");
  }

  // The identity the project at `root` keeps ("" when none).
  static std::string identityOf(const stdfs::path& root) {
    std::string id = fs::readFile(root / ".dravik_tts" / "project_id").value_or("");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }
  // Data files of the project at `root` that name `sources`, written as the program writes them.
  static void documentsNaming(const stdfs::path& root, const std::vector<std::string>& sources) {
    for (size_t i = 0; i < sources.size(); ++i) {
      FileData d;
      d.fileName = "doc" + std::to_string(i) + ".txt";
      d.defaultVoiceParams = VoiceParams::neutral();
      d.sourcePath = sources[i];
      write(root / ".dravik_tts" / "files" / (d.fileName + ".json"), encodeStoredFileData(d));
    }
  }

  ScratchDir tmp_;
  stdfs::path project_, sources_;
  std::optional<testing::ScopedEnv> dataHome_;
  EventLog events_;
  App app_;
};

// Texts of the stored cells, and the source index that ends each id.
struct StoredCell {
  std::string text;
  std::string index;
  bool operator==(const StoredCell&) const = default;
};
std::ostream& operator<<(std::ostream& os, const StoredCell& c) {
  return os << "{" << json(c.text) << ", " << c.index << "}";
}

std::vector<StoredCell> cellsOf(const json& doc) {
  std::vector<StoredCell> out;
  if (!doc["cells"].is_array()) return out;
  for (const auto& c : doc["cells"])
    out.push_back({c["text"], c["id"].get<std::string>().substr(c["id"].get<std::string>().find('_') + 1)});
  return out;
}

TEST_F(ImportTest, ImportedCellsByKind) {
  struct Case {
    std::string name, bytes;
    std::vector<StoredCell> cells;
    std::string dialogueType;
  } cases[] = {
      {"Notes.txt", "\xEF\xBB\xBFOne.\n\n\n  Two\n  lines  \n", {{"One.", "0"}, {"Two\n  lines", "1"}}, "normal"},
      {"Guide.MD",
       "# Title\nIntro line\n\n![](a.png)\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n",
       {{"# Title", "0"}, {"Intro line", "1"}, {"| a | b |\n| --- | --- |\n| 1 | 2 |", "3"}},
       "normal"},
      {"Film.srt",
       "1\r\n00:00:01,000 --> 00:00:02,000\r\nHello there\r\nSecond line\r\n\r\n"
       "2\r\n00:00:03,000 --> 00:00:04,000\r\n&gt;&gt; Again &amp; again\r\nHello there\r\n",
       {{"Hello there", "0"}, {"Second line", "1"}, {"Again & again", "2"}},
       "normal"},
      {"Play.txt",
       "Alice: Hi there\n\nBob: Hello\r\nAlice:  How are you?\u3000 \n",
       {{"Alice: Hi there", "0"}, {"Bob: Hello", "2"}, {"Alice:  How are you?", "3"}},
       "dialogue-single-line"},
      {"Scene.txt",
       "Alice:\n  I am here.\nBob: Fine\nAlice: Good.\n",
       {{"Alice:", "0"}, {"I am here.", "1"}, {"Bob: Fine", "2"}, {"Alice: Good.", "3"}},
       "dialogue-multi-line"},
      {"Empty.txt", "", {{"", "0"}}, "normal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::path src = source(c.name, c.bytes);
    std::string err;
    json answer = call("ImportFileFromPath", {src.string(), ""}, &err);
    ASSERT_EQ(err, "");

    const bool script = c.dialogueType != "normal";
    json want = {{"fileName", c.name},
                 {"mode", ""},
                 {"roles", nullptr},
                 {"cells", json::array()},
                 {"defaultVoiceParams", {{"voiceKey", ""}, {"speed", 1}, {"pitch", 1}, {"volume", 1}}},
                 {"originalMd5", digest::fileMd5(src)},
                 {"updatedAt", "0001-01-01T00:00:00Z"}};
    if (script) {
      want["scriptCapable"] = true;
      want["detectedScript"] = true;
    }
    want["dialogueType"] = c.dialogueType;
    EXPECT_EQ(answer.dump(), want.dump());

    json doc = stored(c.name);
    EXPECT_EQ(cellsOf(doc), c.cells);
    std::vector<std::string> keys;
    for (auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"fileName", "mode", "roles", "cells", "defaultVoiceParams", "originalMd5",
                                              "sourcePath", "sourceInProject", "updatedAt"}));
    EXPECT_EQ(doc["sourcePath"], src.string());
    EXPECT_EQ(doc["sourceInProject"], false);  // imported from the sources folder, outside the project
    EXPECT_EQ(doc["mode"], "");
    EXPECT_TRUE(doc["roles"].is_null());
    EXPECT_EQ(doc["defaultVoiceParams"], want["defaultVoiceParams"]);
    EXPECT_NE(doc["updatedAt"], "0001-01-01T00:00:00Z");
    std::set<std::string> ids;
    for (const auto& cell : doc["cells"]) {
      EXPECT_EQ(cell.size(), 4u) << cell.dump();  // id, text, type, status only
      EXPECT_EQ(cell["type"], "paragraph");
      EXPECT_EQ(cell["status"], "idle");
      EXPECT_TRUE(ids.insert(cell["id"].get<std::string>()).second);
      EXPECT_GT(std::stoll(cell["id"].get<std::string>()), 1'700'000'000'000'000'000LL);
    }
    EXPECT_TRUE(stdfs::exists(src)) << "the source stays where it is";
  }
}

TEST_F(ImportTest, ImageOnlyMarkdownStoresNoCells) {
  stdfs::path src = source("Pics.md", "![](a.png)\n\n  ![ ](b.png) ![](c.png)\n");
  json answer = call("ImportFileFromPath", {src.string(), "eng"});
  EXPECT_EQ(answer["cells"], json::array());
  EXPECT_TRUE(stored("Pics.md")["cells"].is_null());
}

// A picture alone in its paragraph is a figure, as converters write an HTML or
// EPUB <figure> and Markdown writers a captioned image: its caption is a cell.
TEST_F(ImportTest, FigureCaptionsAreCells) {
  stdfs::path src = source("Figures.md",
                           "Before the figure.\n\n"
                           "![The harbour of Lerwick in 1890, seen from the hill.](harbour.png)\n\n"
                           "![](logo.png)\n\n"
                           "![Map](a.png) ![Key](b.png)\n\n"
                           "After it.\n");
  call("ImportFileFromPath", {src.string(), "eng"});
  EXPECT_EQ(cellsOf(stored("Figures.md")),
            (std::vector<StoredCell>{{"Before the figure.", "0"},
                                     {"The harbour of Lerwick in 1890, seen from the hill.", "1"},
                                     {"Map\nKey", "3"},
                                     {"After it.", "4"}}));
}

TEST_F(ImportTest, ReimportReplacesDocumentAndFailureKeepsIt) {
  stdfs::path src = source("Notes.txt", "Old text.");
  call("ImportFileFromPath", {src.string(), ""});
  EXPECT_EQ(call("CheckImportConflict", {src.string()}), "Notes.txt");
  EXPECT_EQ(call("CheckImportConflict", {(sources_ / "Other.txt").string()}), "");

  write(src, "New text.\n\nSecond.");
  call("ImportFileFromPath", {src.string(), ""});
  EXPECT_EQ(cellsOf(stored("Notes.txt")), (std::vector<StoredCell>{{"New text.", "0"}, {"Second.", "1"}}));
  EXPECT_FALSE(stdfs::exists(project_ / "Notes.txt")) << "the source is not copied into the project";

  // A source that cannot be read (a folder of that name): the earlier document stays.
  std::string before = *fs::readFile(dataFile("Notes.txt"));
  stdfs::path other = tmp_.path() / "other";
  stdfs::create_directories(other / "Notes.txt");
  std::string err;
  call("ImportFileFromPath", {(other / "Notes.txt").string(), ""}, &err);
  EXPECT_NE(err, "");
  EXPECT_EQ(*fs::readFile(dataFile("Notes.txt")), before);

  struct Case {
    std::string path, want;
  } failures[] = {
      {(sources_ / "missing.txt").string(), "source file not found: " + (sources_ / "missing.txt").string()},
      {"", "source file not found: "},
  };
  for (const auto& f : failures) {
    err.clear();
    call("ImportFileFromPath", {f.path, ""}, &err);
    EXPECT_EQ(err, f.want);
  }
  EXPECT_EQ(*fs::readFile(dataFile("Notes.txt")), before);

  app_.projectPath.clear();
  err.clear();
  call("ImportFileFromPath", {src.string(), ""}, &err);
  EXPECT_EQ(err, "no project open");
}

TEST_F(ImportTest, OpenFileLoadsOrImports) {
  write(project_ / "Story.txt", "Once.\n\nTwice.");
  // No data yet: imported on the spot from the project file.
  json first = call("OpenFile", {"Story.txt"});
  EXPECT_EQ(first["cells"], json::array());
  EXPECT_EQ(first["dialogueType"], "normal");
  json doc = stored("Story.txt");
  EXPECT_EQ(cellsOf(doc), (std::vector<StoredCell>{{"Once.", "0"}, {"Twice.", "1"}}));
  EXPECT_EQ(doc["sourcePath"], (project_ / "Story.txt").string());

  // Loaded: the stored facts without cells, the file left alone.
  std::string bytes = *fs::readFile(dataFile("Story.txt"));
  json again = call("OpenFile", {"Story.txt"});
  EXPECT_EQ(again["cells"], json::array());
  EXPECT_EQ(again["sourcePath"], doc["sourcePath"]);
  EXPECT_EQ(again["updatedAt"], doc["updatedAt"]);
  EXPECT_FALSE(again.contains("dialogueType"));
  EXPECT_EQ(*fs::readFile(dataFile("Story.txt")), bytes);

  struct Case {
    std::string name, wantPrefix;
  } failures[] = {
      {"Missing.txt", "open "},
      {"../Story.txt", "invalid file name"},
      {"", "invalid file name"},
  };
  for (const auto& f : failures) {
    std::string err;
    call("OpenFile", {f.name}, &err);
    EXPECT_EQ(err.rfind(f.wantPrefix, 0), 0u) << f.name << ": " << err;
  }
  EXPECT_FALSE(stdfs::exists(project_ / ".dravik_tts" / "Story.txt.json"));
}

// ReadFile answers what OpenFile answers of a stored document and never
// imports: a document deleted while its source stays in the project folder
// stays deleted, and a damaged data file is left as it is.
TEST_F(ImportTest, ReadFileNeverImports) {
  write(project_ / "Story.txt", "Once.\n\nTwice.");
  std::string err;
  call("ReadFile", {"Story.txt"}, &err);
  EXPECT_EQ(err, "document not found: Story.txt");
  EXPECT_FALSE(stdfs::exists(dataFile("Story.txt")));

  call("OpenFile", {"Story.txt"});
  ASSERT_TRUE(stdfs::exists(dataFile("Story.txt")));
  EXPECT_EQ(call("ReadFile", {"Story.txt"}).dump(), call("OpenFile", {"Story.txt"}).dump());

  // Deleted as the page deletes it: the source stays, and the project lists it.
  call("DeleteFile", {"Story.txt"});
  err.clear();
  call("ReadFile", {"Story.txt"}, &err);
  EXPECT_EQ(err, "document not found: Story.txt");
  EXPECT_FALSE(stdfs::exists(dataFile("Story.txt")));

  write(dataFile("Story.txt"), "{not json");
  err.clear();
  call("ReadFile", {"Story.txt"}, &err);
  EXPECT_EQ(err.rfind("failed to load file data: ", 0), 0u) << err;
  EXPECT_EQ(*fs::readFile(dataFile("Story.txt")), "{not json");

  for (const char* bad : {"../Story.txt", ""}) {
    err.clear();
    call("ReadFile", {bad}, &err);
    EXPECT_EQ(err, "invalid file name") << bad;
  }
  app_.projectPath.clear();
  err.clear();
  call("ReadFile", {"Story.txt"}, &err);
  EXPECT_EQ(err, "no project open");
}

// A data file that is there but cannot be read or decoded holds the user's
// edits, voices and audio links: OpenFile answers an error naming it and
// leaves its bytes alone; an import of the document keeps it aside under
// another name before it writes a new one. Only an absent file is imported.
TEST_F(ImportTest, DamagedDataFileIsNeverWrittenOver) {
  write(project_ / "Story.txt", "Once.\n\nTwice.");
  const std::string good =
      R"({"fileName": "Story.txt", "mode": "normal", "roles": null, "cells": [{"id": "1", "text": "Edited.", )"
      R"("audioFile": "Story.txt/00001_Edited.mp3", "status": "done"}], "defaultVoiceParams": {"voiceKey": "v1", )"
      R"("speed": 1, "pitch": 1, "volume": 1}, "updatedAt": "2026-01-02T03:04:05Z"})";
  std::string utf16 = "\xFF\xFE";
  for (char c : good) utf16 += std::string{c, '\0'};
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // nullopt: no data file; "<dir>": a folder where the file should be
    bool opens;
  } cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + good, true},
      {"stray comma", good.substr(0, good.size() - 1) + ",}", false},
      {"empty", "", false},
      {"cut", good.substr(0, good.size() / 2), false},
      {"UTF-16", utf16, false},
      {"random bytes", std::string("\x93\x01\xfe{\x00\x7f\x80", 7), false},
      {"unreadable", "<dir>", false},
      {"absent", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(project_ / ".dravik_tts" / "files");
    stdfs::create_directories(project_ / ".dravik_tts" / "files");
    const stdfs::path data = dataFile("Story.txt");
    if (c.bytes == "<dir>") stdfs::create_directories(data / "inside");
    else if (c.bytes) write(data, *c.bytes);

    std::string err;
    json answer = call("OpenFile", {"Story.txt"}, &err);
    if (!c.opens) {
      EXPECT_NE(err.find("the data file of \"Story.txt\" cannot be read"), std::string::npos) << err;
      EXPECT_NE(err.find(data.string()), std::string::npos) << err;
      if (c.bytes == "<dir>") EXPECT_TRUE(stdfs::is_directory(data / "inside"));
      else EXPECT_EQ(fs::readFile(data), c.bytes);

      // Importing the document again keeps the damaged file aside first.
      err.clear();
      call("ImportFileFromPath", {(project_ / "Story.txt").string(), ""}, &err);
      EXPECT_EQ(err, "");
      const stdfs::path aside = data.string() + ".damaged";
      if (c.bytes == "<dir>") EXPECT_TRUE(stdfs::is_directory(aside / "inside"));
      else EXPECT_EQ(fs::readFile(aside), c.bytes);
      EXPECT_EQ(cellsOf(stored("Story.txt")).size(), 2u);
      EXPECT_EQ(call("ListFiles", json::array()).size(), 1u) << "the kept file is no document";
      continue;
    }
    EXPECT_EQ(err, "");
    EXPECT_EQ(answer["fileName"], "Story.txt");
    EXPECT_EQ(answer["cells"], json::array());
    if (c.bytes) {
      EXPECT_EQ(answer["mode"], "normal");
      EXPECT_EQ(answer["defaultVoiceParams"]["voiceKey"], "v1");
      EXPECT_EQ(fs::readFile(data), c.bytes) << "a file that loads is left as it is";
    } else {
      EXPECT_EQ(cellsOf(stored("Story.txt")).size(), 2u) << "absent: imported from the project file";
    }
  }

  // A second damaged file is kept beside the first, not over it.
  write(dataFile("Story.txt").string() + ".damaged", "first");
  write(dataFile("Story.txt"), "{broken");
  call("ImportFileFromPath", {(project_ / "Story.txt").string(), ""});
  EXPECT_EQ(fs::readFile(dataFile("Story.txt").string() + ".damaged"), "first");
  EXPECT_EQ(fs::readFile(dataFile("Story.txt").string() + ".damaged-2"), "{broken");
}

// The names of the project's data files and their bytes.
std::map<std::string, std::string> dataFiles(const stdfs::path& project) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::directory_iterator(project / ".dravik_tts" / "files"))
    out[e.path().filename().string()] = fs::readFile(e.path()).value_or("<unreadable>");
  return out;
}

// Bytes this process has read through system calls so far (rchar).
uint64_t bytesRead() {
  std::ifstream in("/proc/self/io");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("rchar:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// Re-conversion and reparse read the document's own source into the document
// of that name: its file in the project, a source the user chose outside it,
// never a path that a data file from elsewhere names, nor the file of another
// document; a stored source not followed is said as such.
TEST_F(ImportTest, ReparseReadsOnlyTheDocumentsOwnSource) {
  const stdfs::path outside = tmp_.path() / "outside";
  write(outside / "secret.txt", "PRIVATE KEY.");
  struct Case {
    std::string label;
    std::function<void()> setup;  // leaves the document `name` with an edited cell
    std::string name;
    std::string error;              // "" when the reparse succeeds
    std::vector<std::string> text;  // the document's cells after it
  };
  auto edited = [&](const std::string& name, const std::string& sourcePath) {
    FileData d;
    d.fileName = name;
    d.defaultVoiceParams = VoiceParams::neutral();
    d.cellList().push_back(Cell{"1", "Edited.", "paragraph", std::nullopt, "", "idle", ""});
    d.sourcePath = sourcePath;
    d.originalMd5 = "0123456789abcdef0123456789abcdef";
    saveFileData(app_, d);
  };
  const std::vector<Case> cases = {
      {"a renamed document beside a second document of its old name",
       [&] {
         write(project_ / "scan.txt", "Scan.");
         call("OpenFile", {"scan.txt"});
         call("RenameFile", {"scan.txt", "Part 1"});
         edited("scan.txt", (project_ / "scan.txt").string());  // listed again, opened and edited
         write(project_ / "scan.txt", "Scan, second edition.");
       },
       "Part 1.txt",
       notFollowed("Part 1.txt", project_ / "scan.txt",
                   "that file of the project folder is the source of the document \"scan.txt\", not of this one"),
       {"Scan."}},
      {"an absolute sourcePath outside the project, a project file of the name",
       [&] {
         write(project_ / "notes.txt", "Notes.");
         edited("notes.txt", (outside / "secret.txt").string());
       },
       "notes.txt",
       notFollowed("notes.txt", outside / "secret.txt", kNotChosen),
       {"Edited."}},
      {"an absolute sourcePath outside, no project file of the name",
       [&] { edited("notes.txt", (outside / "secret.txt").string()); },
       "notes.txt",
       notFollowed("notes.txt", outside / "secret.txt", kNotChosen),
       {"Edited."}},
      {"a relative sourcePath",
       [&] { edited("notes.txt", "../outside/secret.txt"); },
       "notes.txt",
       "source file not found: " + (project_ / "notes.txt").string(),
       {"Edited."}},
      {"a sourcePath into the project that climbs out",
       [&] { edited("notes.txt", (project_ / ".." / "outside" / "secret.txt").string()); },
       "notes.txt",
       notFollowed("notes.txt", outside / "secret.txt", kNotChosen),
       {"Edited."}},
      {"a source the user chose outside the project",
       [&] {
         call("ImportFileFromPath", {source("Book.txt", "First.").string(), ""});
         write(sources_ / "Book.txt", "First, revised.");
       },
       "Book.txt",
       "",
       {"First, revised."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(project_);
    stdfs::create_directories(project_ / ".dravik_tts" / "files");
    c.setup();
    auto before = dataFiles(project_);
    ASSERT_TRUE(before.count(c.name + ".json"));
    std::string err;
    json answer = call("ReparseFile", {c.name, "eng"}, &err);
    EXPECT_EQ(err, c.error);
    std::vector<std::string> texts;
    const json doc = stored(c.name);
    for (const auto& cell : doc["cells"]) texts.push_back(cell["text"]);
    EXPECT_EQ(texts, c.text);
    // Only the document asked for changed, and only when the reparse succeeded.
    auto after = dataFiles(project_);
    if (c.error.empty()) {
      EXPECT_EQ(answer["fileName"], c.name);
      before.erase(c.name + ".json");
      after.erase(c.name + ".json");
    }
    EXPECT_EQ(after, before);
    for (const auto& [file, bytes] : dataFiles(project_)) EXPECT_EQ(bytes.find("PRIVATE KEY"), std::string::npos);
  }
}

TEST_F(ImportTest, ImportChangeCheckAndReparseDecodeTheSourceAlike) {
  // A Windows-1251 document: imported, then edited in KOI8-R by another
  // editor, seen as changed and reparsed, each time read as its letters.
  write(project_ / "Letter.txt", testing::encodeAs("Привет, как дела?\n\nВсё хорошо, спасибо.", "CP1251"));
  call("OpenFile", {"Letter.txt"});
  EXPECT_EQ(cellsOf(stored("Letter.txt")),
            (std::vector<StoredCell>{{"Привет, как дела?", "0"}, {"Всё хорошо, спасибо.", "1"}}));
  EXPECT_EQ(call("CheckFileChanged", {"Letter.txt"}), false);
  write(project_ / "Letter.txt", testing::encodeAs("Привет, как дела?\n\nВсё хорошо. А как ты?", "KOI8-R"));
  EXPECT_EQ(call("CheckFileChanged", {"Letter.txt"}), true);
  std::string err;
  call("ReparseFile", {"Letter.txt", "eng"}, &err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(cellsOf(stored("Letter.txt")),
            (std::vector<StoredCell>{{"Привет, как дела?", "0"}, {"Всё хорошо. А как ты?", "1"}}));
  // A source no encoding reads is refused with a message; the document stays.
  const std::string before = *fs::readFile(dataFile("Letter.txt"));
  write(project_ / "Letter.txt", "Caf\x81 \x90u lait\n\nFin \x9D.");
  call("ReparseFile", {"Letter.txt", "eng"}, &err);
  EXPECT_EQ(err, std::string(kUnknownEncodingMessage));
  EXPECT_EQ(*fs::readFile(dataFile("Letter.txt")), before);
}

TEST_F(ImportTest, ImportAndReparseReadLegacyTextsAsWritten) {
  // Norwegian in Windows-1252 (whose ø is a Thai digit in Windows-874),
  // re-saved as Croatian in Windows-1250 (whose č ć are è æ in Windows-1252)
  // and reparsed: each time read as its letters.
  write(project_ / "Note.txt", testing::encodeAs("Passordene var ikke like.\n\nPrøv igjen senere.", "CP1252"));
  call("OpenFile", {"Note.txt"});
  EXPECT_EQ(cellsOf(stored("Note.txt")),
            (std::vector<StoredCell>{{"Passordene var ikke like.", "0"}, {"Prøv igjen senere.", "1"}}));
  write(project_ / "Note.txt",
        testing::encodeAs("Nula označava bez promjene.\n\nVrijednosti veće od nule označavaju povećanje.", "CP1250"));
  std::string err;
  call("ReparseFile", {"Note.txt", "eng"}, &err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(cellsOf(stored("Note.txt")),
            (std::vector<StoredCell>{{"Nula označava bez promjene.", "0"},
                                     {"Vrijednosti veće od nule označavaju povećanje.", "1"}}));
}

// A renamed document keeps its old path, which now names the file of another
// document (a scanner saves every scan under one name): its status, change
// check and reparse agree on one source, and the other document's text never
// comes in.
TEST_F(ImportTest, RenamedDocumentsSourceIsOneForStatusAndReparse) {
  write(project_ / "scan.txt", "Scan.");
  call("OpenFile", {"scan.txt"});
  call("RenameFile", {"scan.txt", "Part 1"});
  FileData part = loadFileData(app_, "Part 1.txt");
  part.cellList().at(0).text = "Scan, edited.";
  saveFileData(app_, part);
  write(project_ / "scan.txt", "Second scan.");  // the next scan, under the same name
  call("OpenFile", {"scan.txt"});                // listed and opened as a document of its own
  const std::string scanData = *fs::readFile(dataFile("scan.txt"));

  struct Case {
    std::string label;
    std::function<void()> setup;
    std::pair<std::string, bool> status;
    std::string error;
    std::vector<std::string> texts;  // of "Part 1.txt" after the reparse
  } cases[] = {
      {"the old name's file is another document's",
       [] {},
       {"orphaned", false},
       notFollowed("Part 1.txt", project_ / "scan.txt",
                   "that file of the project folder is the source of the document \"scan.txt\", not of this one"),
       {"Scan, edited."}},
      {"a file of its own name put in the project afterwards",
       [&] { write(project_ / "Part 1.txt", "Part one, typed."); },
       {"orphaned", false},
       notFollowed("Part 1.txt", project_ / "scan.txt",
                   "that file of the project folder is the source of the document \"scan.txt\", not of this one"),
       {"Scan, edited."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.setup();
    EXPECT_EQ(statusOf("Part 1.txt"), c.status);
    EXPECT_EQ(call("CheckFileChanged", {"Part 1.txt"}), c.status.second);
    std::string err;
    call("ReparseFile", {"Part 1.txt", "eng"}, &err);
    EXPECT_EQ(err, c.error);
    std::vector<std::string> texts;
    const json doc = stored("Part 1.txt");
    for (const auto& cell : doc["cells"]) texts.push_back(cell["text"]);
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(fs::readFile(dataFile("Part 1.txt"))->find("Second scan"), std::string::npos);
    EXPECT_EQ(*fs::readFile(dataFile("scan.txt")), scanData);
  }
}

// A rename onto the name of a file of the project folder that is not the
// document's own source (a pending document, one removed from the project)
// is refused: that file would become the document's source, and a reparse
// would put its text in place of the user's edits. Renaming back onto the
// document's own source still works.
TEST_F(ImportTest, RenameOntoAnotherProjectFileIsRefused) {
  struct Case {
    std::string label;
    std::function<void()> setup;
    std::string newName;
    std::string error;  // "" when the rename goes through
  } cases[] = {
      {"a pending file", [] {}, "notes", "name_exists"},
      {"a pending file, its full name through the bridge", [] {}, "notes.txt", "name_exists"},
      {"a file removed from the project", [&] { call("RemoveFileFromProject", {"notes.txt"}); }, "notes",
       "name_exists"},
      {"its own source, after a rename",
       [&] {
         call("RenameFile", {"scan.txt", "Part 1"});
       },
       "scan", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(project_);
    stdfs::create_directories(project_ / ".dravik_tts" / "files");
    write(project_ / "scan.txt", "Scan.");
    write(project_ / "notes.txt", "Notes, never imported.");
    call("OpenFile", {"scan.txt"});
    FileData doc = loadFileData(app_, "scan.txt");
    doc.cellList().at(0).text = "Scan, edited.";
    saveFileData(app_, doc);
    c.setup();
    const std::string from = stdfs::exists(dataFile("scan.txt")) ? "scan.txt" : "Part 1.txt";
    std::string err;
    call("RenameFile", {from, c.newName}, &err);
    EXPECT_EQ(err, c.error);
    const std::string now = c.error.empty() ? "scan.txt" : from;
    EXPECT_EQ(cellsOf(stored(now)).at(0).text, "Scan, edited.");
    if (!c.error.empty()) {
      EXPECT_FALSE(stdfs::exists(dataFile("notes.txt")));
      continue;
    }
    EXPECT_EQ(statusOf("scan.txt"), std::make_pair(std::string("included"), false));
    call("ReparseFile", {"scan.txt", "eng"}, &err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(cellsOf(stored("scan.txt")).at(0).text, "Scan.");
  }
}

// A received project holding a link, relative or absolute, to a file outside
// it under a document's name: opened as a document, or swapped in for the
// source of a document imported before, the file it leads to is never read.
// The document reads as orphaned, and a reparse says why.
TEST_F(ImportTest, ALinkOutOfTheProjectIsNoSource) {
  const stdfs::path outside = tmp_.path() / "outside";
  write(outside / "diary.txt", "PRIVATE DIARY.");
  const stdfs::path notes = project_ / "notes.txt";
  const std::string why = "the source of \"notes.txt\", " + notes.string() +
                          ", is not read: it is a link that leads outside the project folder";
  const std::string refused =
      "cannot import \"notes.txt\": " + notes.string() + " is a link that leads outside the project folder";
  for (const std::string& target : {std::string("../outside/diary.txt"), (outside / "diary.txt").string()}) {
    for (const bool imported : {false, true}) {
      SCOPED_TRACE(target + (imported ? ", swapped in for an imported document's source" : ", opened"));
      stdfs::remove_all(project_);
      stdfs::create_directories(project_ / ".dravik_tts" / "files");
      if (imported) {
        write(notes, "My notes.");
        call("OpenFile", {"notes.txt"});
        stdfs::remove(notes);
      }
      stdfs::create_symlink(target, notes);
      ASSERT_EQ(*fs::readFile(notes), "PRIVATE DIARY.");
      EXPECT_EQ(statusOf("notes.txt"), std::make_pair(std::string("orphaned"), false));
      EXPECT_EQ(call("CheckFileChanged", {"notes.txt"}), false);
      std::string err;
      if (imported) {
        call("ReparseFile", {"notes.txt", "eng"}, &err);
        EXPECT_EQ(err, why);
        EXPECT_EQ(cellsOf(stored("notes.txt")), (std::vector<StoredCell>{{"My notes.", "0"}}));
      } else {
        call("OpenFile", {"notes.txt"}, &err);
        EXPECT_EQ(err, refused);
        EXPECT_FALSE(stdfs::exists(dataFile("notes.txt")));
      }
      // The page's re-conversion imports the project file by its path.
      call("ImportFileFromPath", {notes.string(), ""}, &err);
      EXPECT_EQ(err, refused);
      for (const auto& [file, bytes] : dataFiles(project_)) EXPECT_EQ(bytes.find("PRIVATE"), std::string::npos);
    }
  }
  // A link that stays inside the project is read as ever.
  stdfs::remove_all(project_);
  stdfs::create_directories(project_ / ".dravik_tts" / "files");
  write(project_ / "drafts" / "notes.txt", "Draft notes.");
  stdfs::create_symlink("drafts/notes.txt", notes);
  std::string err;
  call("OpenFile", {"notes.txt"}, &err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(statusOf("notes.txt"), std::make_pair(std::string("included"), false));
}

// A file chosen for an import is followed in the project it was chosen for
// only: a project from elsewhere whose data file names it finds no source
// and never reads it. A list an earlier version kept, of bare paths, is read
// without being taken for damaged, and its paths are followed nowhere.
TEST_F(ImportTest, ChosenSourceIsFollowedOnlyInItsProject) {
  const stdfs::path diary = source("diary.txt", "Dear diary.");
  call("ImportFileFromPath", {diary.string(), ""});
  write(diary, "Dear diary, a secret.");
  const stdfs::path received = tmp_.path() / "received";
  stdfs::create_directories(received / ".dravik_tts" / "files");
  const stdfs::path list = paths::appDataPath() / "chosen_sources.json";
  const std::string otherProject = "it was chosen for an import into another project";
  const std::string earlierVersion =
      "it was chosen with an earlier version of the program, which did not note for which project";
  const std::string again = "; import it again to follow it in this project";

  struct Case {
    std::string label;
    std::string listText;  // "" keeps the list the import wrote
    std::pair<std::string, bool> ownStatus;
    std::string receivedWhy;
  } cases[] = {
      {"chosen for the first project", "", {"included", true}, otherProject + again},
      {"a bare path an earlier version kept",
       json::array({diary.string()}).dump(),
       {"orphaned", false},
       earlierVersion + again},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.listText.empty()) write(list, c.listText);
    app_.projectPath = project_.string();
    EXPECT_EQ(statusOf("diary.txt"), c.ownStatus);

    app_.projectPath = received.string();
    const stdfs::path theirData = saveReceivedDocument(received, diary);
    const std::string before = *fs::readFile(theirData);
    EXPECT_EQ(statusOf("diary.txt"), std::make_pair(std::string("orphaned"), false));
    EXPECT_EQ(call("CheckFileChanged", {"diary.txt"}), false);
    std::string err;
    call("ReparseFile", {"diary.txt", "eng"}, &err);
    EXPECT_EQ(err, notFollowed("diary.txt", diary, c.receivedWhy));
    EXPECT_EQ(*fs::readFile(theirData), before);
    EXPECT_EQ(before.find("diary, a secret"), std::string::npos);
  }
  // The earlier version's list is read as it is, not kept aside as damaged.
  EXPECT_FALSE(stdfs::exists(list.string() + ".damaged"));
  for (const auto& [name, payload] : events_.snapshot()) EXPECT_NE(name, "file:damaged");
}

// A project made with an earlier version, whose list kept bare paths: the
// start step gives each to the projects of the recent list, so the project's
// outside source is followed again, while a project opened later that names
// the same path is not, not even after a later start.
TEST_F(ImportTest, EarlierVersionsChoicesFollowTheirRecentProjects) {
  const stdfs::path diary = source("diary.txt", "Dear diary.");
  call("ImportFileFromPath", {diary.string(), ""});
  const stdfs::path list = paths::appDataPath() / "chosen_sources.json";
  write(list, json::array({diary.string()}).dump());
  write(recentPath(), json::array({{{"name", "project"}, {"path", project_.string()}}}).dump());
  ASSERT_EQ(statusOf("diary.txt"), std::make_pair(std::string("orphaned"), false));

  attachEarlierChosenSources(&app_);
  const json given =
      json::array({{{"project", project_.string()}, {"id", identityOf(project_)}, {"source", diary.string()}}});
  EXPECT_EQ(json::parse(*fs::readFile(list)), given);
  write(diary, "Dear diary, a secret.");
  EXPECT_EQ(statusOf("diary.txt"), std::make_pair(std::string("included"), true));
  EXPECT_EQ(call("CheckFileChanged", {"diary.txt"}), true);
  std::string err;
  call("ReparseFile", {"diary.txt", "eng"}, &err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(cellsOf(stored("diary.txt")), (std::vector<StoredCell>{{"Dear diary, a secret.", "0"}}));

  const stdfs::path received = tmp_.path() / "received";
  stdfs::create_directories(received);
  call("OpenProject", {received.string()}, &err);
  ASSERT_EQ(err, "");
  const stdfs::path theirData = saveReceivedDocument(received, diary);
  const std::string before = *fs::readFile(theirData);
  for (const char* when : {"opened after the step", "after a later start"}) {
    SCOPED_TRACE(when);
    attachEarlierChosenSources(&app_);  // the second time: the received project is in the recent list now
    EXPECT_EQ(statusOf("diary.txt"), std::make_pair(std::string("orphaned"), false));
    EXPECT_EQ(call("CheckFileChanged", {"diary.txt"}), false);
    call("ReparseFile", {"diary.txt", "eng"}, &err);
    EXPECT_EQ(err, notFollowed("diary.txt", diary,
                               "it was chosen for an import into another project; import it again to follow it in "
                               "this project"));
    EXPECT_EQ(*fs::readFile(theirData), before);
  }
  EXPECT_EQ(json::parse(*fs::readFile(list)), given);
}

// A source chosen outside the folder follows the project, known by the
// identity it keeps: renamed, or opened through a link, the project still
// follows it; another project made at the old path, or a copy of the project
// beside it, does not, and the reason given is true.
TEST_F(ImportTest, ChosenSourcesFollowTheProjectNotItsPath) {
  const stdfs::path diary = source("diary.txt", "Dear diary.");
  const stdfs::path first = tmp_.path() / "first", moved = tmp_.path() / "moved", via = tmp_.path() / "via",
                    copy = tmp_.path() / "copy";
  const std::string otherProject =
      "it was chosen for an import into another project; import it again to follow it in "
      "this project";
  struct Case {
    std::string label;
    std::function<stdfs::path()> change;  // answers the folder opened next
    bool follows;                         // whether the project opened there follows the diary
  } cases[] = {
      {"the folder renamed",
       [&] {
         stdfs::rename(first, moved);
         return moved;
       },
       true},
      {"opened through a link",
       [&] {
         stdfs::create_directory_symlink(first, via);
         return via;
       },
       true},
      {"another project created at the old path",
       [&] {
         stdfs::rename(first, moved);
         std::string err;
         call("CreateProject", {tmp_.path().string(), "first"}, &err);
         EXPECT_EQ(err, "");
         saveReceivedDocument(first, diary);
         return first;
       },
       false},
      {"a copy beside the project",
       [&] {
         stdfs::copy(first, copy, stdfs::copy_options::recursive);
         return copy;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& p : {first, moved, via, copy}) stdfs::remove_all(p);
    stdfs::remove_all(paths::appDataPath());
    write(diary, "Dear diary.");
    stdfs::create_directories(first);
    std::string err;
    call("OpenProject", {first.string()}, &err);
    ASSERT_EQ(err, "");
    call("ImportFileFromPath", {diary.string(), ""}, &err);
    ASSERT_EQ(err, "");
    write(diary, "Dear diary, a secret.");
    const stdfs::path at = c.change();
    call("OpenProject", {at.string()}, &err);
    ASSERT_EQ(err, "");
    const std::string before = *fs::readFile(at / ".dravik_tts" / "files" / "diary.txt.json");
    EXPECT_EQ(statusOf("diary.txt"), std::make_pair(std::string(c.follows ? "included" : "orphaned"), c.follows));
    EXPECT_EQ(call("CheckFileChanged", {"diary.txt"}), c.follows);
    call("ReparseFile", {"diary.txt", "eng"}, &err);
    if (c.follows) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(cellsOf(json::parse(*fs::readFile(at / ".dravik_tts" / "files" / "diary.txt.json"))),
                (std::vector<StoredCell>{{"Dear diary, a secret.", "0"}}));
    } else {
      // A copy is a project of its own from its first opening.
      EXPECT_EQ(err, notFollowed("diary.txt", diary, otherProject));
      EXPECT_EQ(*fs::readFile(at / ".dravik_tts" / "files" / "diary.txt.json"), before);
    }
    if (at == first || at == copy) {
      // The project that chose it still follows it where it is now.
      err.clear();
      call("OpenProject", {(at == first ? moved : first).string()}, &err);
      ASSERT_EQ(err, "");
      EXPECT_EQ(statusOf("diary.txt"), std::make_pair(std::string("included"), true));
    }
  }
  for (const auto& p : {first, moved, via, copy}) stdfs::remove_all(p);
}

// The upgrade of an earlier version's list with 123 choices one project made
// and nine other recent projects: each bare path goes to the project whose
// documents name it only, so that project keeps all of them, its oldest too,
// once it opens (and adopts them with the identity it then keeps).
TEST_F(ImportTest, UpgradeGivesTheProjectThatChoseThemAllItsChoices) {
  const stdfs::path list = paths::appDataPath() / "chosen_sources.json";
  const stdfs::path own = tmp_.path() / "own";
  std::vector<std::string> bare;
  for (int i = 0; i < 123; ++i) bare.push_back((sources_ / ("s" + std::to_string(i) + ".txt")).string());
  documentsNaming(own, bare);
  json recent = json::array();
  for (int i = 0; i < 9; ++i) {
    const stdfs::path other = tmp_.path() / ("other" + std::to_string(i));
    stdfs::create_directories(other / ".dravik_tts" / "files");
    recent.push_back({{"name", other.filename().string()}, {"path", other.string()}});
  }
  recent.push_back({{"name", "own"}, {"path", own.string()}});
  write(recentPath(), recent.dump());
  write(list, json(bare).dump());
  const stdfs::path oldest = source("s122.txt", "The oldest choice.");

  attachEarlierChosenSources(&app_);
  const json entries = json::parse(*fs::readFile(list));
  EXPECT_EQ(entries.size(), 123u);
  for (const auto& e : entries) EXPECT_EQ(e["project"], own.string());
  std::string err;
  call("OpenProject", {own.string()}, &err);
  ASSERT_EQ(err, "");
  EXPECT_EQ(statusOf("doc122.txt"), std::make_pair(std::string("included"), false));
  for (const auto& e : json::parse(*fs::readFile(list))) EXPECT_EQ(e["id"], identityOf(own));
}

// How the start step rewrites an earlier version's list: each bare path in
// its place, once per project of the recent list, within the bound; a list
// that is damaged, no regular file or a link stays as it was.
TEST_F(ImportTest, EarlierVersionsListIsRewrittenInPlace) {
  const stdfs::path data = paths::appDataPath();
  const stdfs::path list = data / "chosen_sources.json";
  const std::string a = (tmp_.path() / "a").string(), c = (tmp_.path() / "c").string();
  auto entry = [](const std::string& project, const std::string& source) {
    return json{{"project", project}, {"source", source}};
  };
  const json recentAC = json::array({{{"name", "a"}, {"path", a}}, {{"name", "c"}, {"path", c + "/"}}});
  json manyBare = json::array(), boundedMany = json::array();
  for (int i = 0; i < 600; ++i) manyBare.push_back("/s/" + std::to_string(i));
  for (int i = 0; i < 500; ++i)
    for (const auto& p : {a, c}) boundedMany.push_back(entry(p, "/s/" + std::to_string(i)));
  const stdfs::path elsewhere = tmp_.path() / "elsewhere.json";

  struct Case {
    std::string label;
    std::optional<json> recent;   // nullopt: no recent list
    std::function<void()> setup;  // writes the list
    std::optional<json> after;    // nullopt: the list's bytes stay as they were
  } cases[] = {
      {"bare paths in their places, once per recent project naming them", recentAC,
       [&] {
         write(list, json::array({"/s/1", entry(a, "/s/0"), "/s/0", "/s/2", a + "/inside.txt"}).dump());
         documentsNaming(a, {"/s/1", "/s/0", "/s/2", a + "/inside.txt"});
         documentsNaming(c, {"/s/1", "/s/0", "/s/2", a + "/inside.txt"});
       },
       json::array({entry(a, "/s/1"), entry(c, "/s/1"), entry(a, "/s/0"), entry(c, "/s/0"), entry(a, "/s/2"),
                    entry(c, "/s/2"), entry(c, a + "/inside.txt")})},
      {"only to the projects whose documents name them", recentAC,
       [&] {
         write(list, json::array({"/s/1", "/s/0", "/s/2", "/s/3"}).dump());
         documentsNaming(a, {"/s/0", "/s/2"});
         documentsNaming(c, {"/s/1", "/s/2"});
       },
       json::array({entry(c, "/s/1"), entry(a, "/s/0"), entry(a, "/s/2"), entry(c, "/s/2")})},
      {"within the bound, newest first", recentAC,
       [&] {
         write(list, manyBare.dump());
         std::vector<std::string> all;
         for (const auto& v : manyBare) all.push_back(v.get<std::string>());
         documentsNaming(a, all);
         documentsNaming(c, all);
       },
       boundedMany},
      {"no recent list: no project to give them to", std::nullopt,
       [&] {
         write(list, json::array({"/s/1", entry(a, "/s/0")}).dump());
       },
       json::array({entry(a, "/s/0")})},
      {"no bare path", recentAC, [&] { write(list, json::array({entry(a, "/s/0")}).dump()); }, std::nullopt},
      {"an entry that is not a choice", recentAC, [&] { write(list, R"(["/s/1", 3])"); }, std::nullopt},
      {"not valid JSON", recentAC, [&] { write(list, R"(["/s/1",)"); }, std::nullopt},
      {"a FIFO", recentAC,
       [&] {
         stdfs::create_directories(data);
         ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
       },
       std::nullopt},
      {"a link", recentAC,
       [&] {
         write(elsewhere, json::array({"/s/1"}).dump());
         stdfs::create_directories(data);
         stdfs::create_symlink(elsewhere, list);
       },
       std::nullopt},
  };
  const std::string projectC = c;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(data);
    stdfs::remove_all(a);
    stdfs::remove_all(projectC);
    c.setup();
    if (c.recent) write(recentPath(), c.recent->dump());
    const stdfs::file_type type = stdfs::symlink_status(list).type();
    const auto before = type == stdfs::file_type::regular ? fs::readFile(list) : std::nullopt;
    attachEarlierChosenSources(&app_);
    if (c.after) {
      EXPECT_EQ(json::parse(*fs::readFile(list)), *c.after);
    } else {
      EXPECT_EQ(stdfs::symlink_status(list).type(), type);
      if (before) {
        EXPECT_EQ(fs::readFile(list), before);
      }
    }
    EXPECT_FALSE(stdfs::exists(list.string() + ".damaged"));
  }
  // The link's file is not written through either.
  EXPECT_EQ(*fs::readFile(elsewhere), json::array({"/s/1"}).dump());
  stdfs::remove_all(data);
}

// An import from outside the project whose source cannot be remembered (so
// its later changes could not be followed) says so, and writes nothing; a
// source remembered already stays followed.
TEST_F(ImportTest, ImportWhoseSourceCannotBeRememberedSaysSo) {
  const stdfs::path book = source("Book.txt", "First.");
  const stdfs::path data = paths::appDataPath();
  const stdfs::path list = data / "chosen_sources.json";
  const stdfs::path elsewhere = tmp_.path() / "elsewhere.json";
  auto linkTo = [&](const json& entries) {
    write(elsewhere, entries.dump());
    stdfs::create_directories(data);
    stdfs::create_symlink(elsewhere, list);
  };
  struct Case {
    std::string label;
    std::function<void()> setup;
    std::string reason;  // "" when the import goes through
  } cases[] = {
      {"a list that is a link", [&] { linkTo(json::array()); },
       "cannot save the list of chosen source documents: " + list.string() +
           " is a symbolic link, which is not written through"},
      {"a data folder that is a file", [&] { write(data, "not a folder"); }, "*"},
      {"a list that is a link and remembers it already",
       [&] {
         const std::string id = ensureProjectIdentity(&app_, project_);
         linkTo(json::array({{{"project", project_.string()}, {"id", id}, {"source", book.string()}}}));
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(data);
    stdfs::remove(dataFile("Book.txt"));
    c.setup();
    std::string err;
    call("ImportFileFromPath", {book.string(), ""}, &err);
    if (c.reason.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(statusOf("Book.txt"), std::make_pair(std::string("included"), false));
      continue;
    }
    const std::string head = "cannot import \"Book.txt\": its source " + book.string() +
                             " lies outside the project folder, and the list that lets the program follow it there "
                             "cannot be saved (";
    EXPECT_EQ(err.rfind(head, 0), 0u) << err;
    if (c.reason != "*") {
      EXPECT_EQ(err, head + c.reason + ")");
    }
    EXPECT_FALSE(stdfs::exists(dataFile("Book.txt")));
  }
  stdfs::remove_all(data);
}

// The page decides the script question after a reparse from these two
// answers; its tests read the same fixture, so both halves keep one contract:
// the reparse's answer says a script was found, the stored document does not.
TEST_F(ImportTest, ReparsedScriptAnswersAsThePageReadsThem) {
  const std::string first = "Alice: Hello, Bob.\nBob: Hello, Alice.\n";
  write(project_ / "play.txt", first);
  call("OpenFile", {"play.txt"});
  call("InitFileMode", {"play.txt", "script", "en"});
  write(project_ / "play.txt", first + "Alice: How are you?\nBob: Fine, thanks.\n");
  ASSERT_EQ(call("CheckFileChanged", {"play.txt"}), true);
  json got;
  got["ReparseFile"] = call("ReparseFile", {"play.txt", "eng"});
  json opened = call("OpenFile", {"play.txt"});
  // What differs from run to run: the project folder and the time of the save.
  EXPECT_EQ(opened["sourcePath"], (project_ / "play.txt").string());
  opened["sourcePath"] = "/p/play.txt";
  ASSERT_TRUE(opened["updatedAt"].is_string());
  opened["updatedAt"] = "2026-12-13T10:00:00+01:00";
  got["OpenFile"] = opened;
  EXPECT_EQ(got, json::parse(testing::readFixture("reparsed_script_answers.json"))) << got.dump(2);
}

TEST_F(ImportTest, ReparseRefusesAnEmptySource) {
  write(project_ / "Story.txt", "Once.\n\nTwice.");
  call("OpenFile", {"Story.txt"});
  const std::string before = *fs::readFile(dataFile("Story.txt"));
  for (const char* emptied : {"", " \n\n\t\r\n"}) {
    write(project_ / "Story.txt", emptied);
    std::string err;
    call("ReparseFile", {"Story.txt", "eng"}, &err);
    EXPECT_EQ(err, "the source file \"Story.txt\" is empty; the document was left as it was");
    EXPECT_EQ(*fs::readFile(dataFile("Story.txt")), before);
  }
  // A first import of an empty text still gives one empty cell.
  call("ImportFileFromPath", {source("Blank.txt", "").string(), ""});
  EXPECT_EQ(cellsOf(stored("Blank.txt")), (std::vector<StoredCell>{{"", "0"}}));
}

// No import that answers ok writes a data file that is not read back: a text
// whose cells would pass the bound is refused before they are made, and a
// save that would pass it leaves the earlier file as it was.
TEST_F(ImportTest, ImportWithinTheDataFileBound) {
  const uint64_t bound = 8192;
  struct Restore {
    uint64_t was = maxDataFileBytes();
    ~Restore() { maxDataFileBytes() = was; }
  } restore;
  maxDataFileBytes() = bound;
  std::string shortParagraphs, wideParagraphs, dialogueLines;
  for (int i = 0; i < 200; ++i) shortParagraphs += "a\n\n";
  // One paragraph by blank lines, but a dialogue makes a cell of each line.
  for (int i = 0; i < 100; ++i) dialogueLines += "Ann: Hi.\nBob: Yo.\n";
  for (int i = 0; i < 3; ++i) wideParagraphs += "x" + std::string(3000, ' ') + "y\n\n";
  struct Case {
    std::string label, text, error;
  } cases[] = {
      {"many short paragraphs", shortParagraphs,
       "cannot import \"Doc.txt\": its paragraphs would make a data file of over "},
      {"dialogue lines", dialogueLines, "cannot import \"Doc.txt\": its lines would make a data file of over "},
      {"wide paragraphs", wideParagraphs,
       "the document \"Doc.txt\" is too large to save: its data file would pass 8192 "},
      {"within the bound", "One.\n\nTwo.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    call("ImportFileFromPath", {source("Doc.txt", "Earlier.").string(), ""});
    const std::string earlier = *fs::readFile(dataFile("Doc.txt"));
    events_.events.clear();
    std::string err;
    call("ImportFileFromPath", {source("Doc.txt", c.text).string(), ""}, &err);
    if (!c.error.empty()) {
      EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
      EXPECT_EQ(*fs::readFile(dataFile("Doc.txt")), earlier);
      if (c.label == "many short paragraphs" || c.label == "dialogue lines") {
        const auto progress = progressOf(events_);
        EXPECT_EQ(progress.size(), 3u) << "refused right after the text was read";
      }
      continue;
    }
    EXPECT_EQ(err, "");
    // What was written reads back, as after a restart, within the bound.
    const std::string bytes = fs::readRegularFile(dataFile("Doc.txt"), bound);
    EXPECT_EQ(decodeFileData(bytes).cellCount(), 2u);
    // An edit that would pass the bound is refused; the file stays.
    FileData d = loadFileData(app_, "Doc.txt");
    d.cellList()[0].text = std::string(bound, 'z');
    EXPECT_THROW(saveFileData(app_, d), OpError);
    EXPECT_EQ(*fs::readFile(dataFile("Doc.txt")), bytes);
  }
}

// A data file that does not load is read once, not at every look at the
// document list or every open; a change to it is read again.
TEST_F(ImportTest, FailedDataFileIsReadOnce) {
  write(project_ / "Big.txt", "Text.");
  const std::string damaged = std::string(4 << 20, ' ') + "{broken";
  write(dataFile("Big.txt"), damaged);
  for (int round = 0; round < 2; ++round) {
    const uint64_t start = bytesRead();
    for (int i = 0; i < 3; ++i) {
      json statuses = call("GetFileStatuses", json::array());
      ASSERT_EQ(statuses.size(), 1u);
      EXPECT_EQ(statuses[0]["inProject"], false);
      std::string err;
      call("OpenFile", {"Big.txt"}, &err);
      EXPECT_NE(err.find("cannot be read"), std::string::npos) << err;
      EXPECT_EQ(call("CheckFileChanged", {"Big.txt"}), false);
    }
    EXPECT_LT(bytesRead() - start, damaged.size() * 2) << "round " << round;
    // Changed on disk: read anew.
    write(dataFile("Big.txt"), damaged + " ");
  }
  write(dataFile("Big.txt"), R"({"fileName": "Big.txt", "mode": "normal", "cells": null})");
  EXPECT_EQ(call("GetFileStatuses", json::array())[0]["inProject"], true);
}

TEST_F(ImportTest, DamagedDataFileKeptAsideIsAnnounced) {
  write(project_ / "Story.txt", "Once.");
  write(dataFile("Story.txt"), "{broken");
  call("ImportFileFromPath", {(project_ / "Story.txt").string(), ""});
  std::vector<json> notices;
  for (auto& [name, payload] : events_.snapshot())
    if (name == "file:damaged") notices.push_back(payload);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["file"], dataFile("Story.txt").string());
  EXPECT_EQ(notices[0]["keptAs"], dataFile("Story.txt").string() + ".damaged");
  EXPECT_NE(notices[0]["reason"].get<std::string>(), "");
  EXPECT_EQ(fs::readFile(dataFile("Story.txt").string() + ".damaged"), "{broken");
}

// A document imported from a folder outside the project is followed there
// when the user chose that file; a data file from elsewhere that names an
// outside file is not (the document counts as having no source).
TEST_F(ImportTest, StatusesFollowASourceTheUserChoseOutside) {
  const stdfs::path book = source("Book.txt", "First.");
  call("ImportFileFromPath", {book.string(), ""});
  FileData foreign;
  foreign.fileName = "Letter.txt";
  foreign.defaultVoiceParams = VoiceParams::neutral();
  foreign.sourcePath = source("Letter.txt", "Never imported.").string();
  foreign.originalMd5 = "0123456789abcdef0123456789abcdef";
  saveFileData(app_, foreign);

  auto status = [&](const std::string& name) {
    for (const auto& s : call("GetFileStatuses", json::array()))
      if (s["fileName"] == name) return std::make_pair(s["fileState"].get<std::string>(), s["changed"].get<bool>());
    return std::make_pair(std::string("absent"), false);
  };
  struct Case {
    std::string label, name, state;
    bool changed;
  } cases[] = {
      {"chosen, unchanged", "Book.txt", "included", false},
      {"named by a data file from elsewhere", "Letter.txt", "orphaned", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(status(c.name), std::make_pair(c.state, c.changed));
    EXPECT_EQ(call("CheckFileChanged", {c.name}), c.changed);
  }
  write(book, "First, revised.");
  EXPECT_EQ(status("Book.txt"), std::make_pair(std::string("included"), true));
  EXPECT_EQ(call("CheckFileChanged", {"Book.txt"}), true);
}

TEST(ImportTables, OcrLanguageAndFilters) {
  EXPECT_EQ(ocrLanguageCodes().size(), 20u);
  struct Ocr {
    std::string ui, want;
  } ocr[] = {{"zh-Hant", "chi_tra+eng"},
             {"zh", "chi_sim+eng"},
             {"en", "eng"},
             {"nb", "nor+eng"},
             {"xx", "eng"},
             {"", "eng"},
             {"EN", "eng"}};
  for (const auto& c : ocr) EXPECT_EQ(ocrLanguageFor(c.ui), c.want) << c.ui;

  struct Filter {
    std::string kind, name, pattern;
  } filters[] = {
      {"pdf", "PDF Files", "*.pdf"},
      {"docx", "Word Files", "*.doc;*.docx"},
      {"subtitle", "Subtitle Files", "*.srt;*.vtt;*.ass;*.ssa;*.lrc"},
      {"other", "All Files", "*.*"},
      {"PDF", "All Supported",
       "*.txt;*.md;*.pdf;*.doc;*.docx;*.epub;*.ppt;*.pptx;*.xls;*.xlsx;*.srt;*.vtt;*.ass;*.ssa;*.lrc"},
      {"", "All Supported",
       "*.txt;*.md;*.pdf;*.doc;*.docx;*.epub;*.ppt;*.pptx;*.xls;*.xlsx;*.srt;*.vtt;*.ass;*.ssa;*.lrc"},
  };
  for (const auto& f : filters) {
    FileFilter got = importFilter(f.kind);
    EXPECT_EQ(got.displayName, f.name) << f.kind;
    EXPECT_EQ(got.pattern, f.pattern) << f.kind;
  }
}

TEST_F(ImportTest, FileDialog) {
  auto scripted = std::make_shared<ScriptedDialogs>();
  setDialogService(scripted);
  scripted->queueFile("/home/u/book.pdf");
  scripted->queueFile(std::nullopt);
  scripted->queueFile("");
  EXPECT_EQ(call("ImportFileDialog", {"pdf"}), "/home/u/book.pdf");
  for (int i = 0; i < 2; ++i) {
    std::string err;
    call("ImportFileDialog", {""}, &err);
    EXPECT_EQ(err, "cancelled");
  }
  auto reqs = scripted->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].title, "Import pdf file");
  EXPECT_EQ(reqs[1].title, "Import  file");
  setDialogService(std::make_shared<ScriptedDialogs>());
}

TEST(ConversionProgress, TickTable) {
  struct Case {
    double bytes;
    int64_t ticks;
  } cases[] = {{0, 6}, {50 * 1024, 6}, {300 * 1024, 10}, {1024.0 * 1024, 34}, {100.0 * 1024 * 1024, 1000}};
  for (const auto& c : cases) EXPECT_EQ(conversionProgressTicks(c.bytes), c.ticks) << c.bytes;

  std::vector<int> six;
  for (int i = 1; i <= 6; ++i) six.push_back(conversionProgressValue(i, 6));
  EXPECT_EQ(six, (std::vector<int>{15, 30, 45, 60, 75, 90}));
  EXPECT_EQ(conversionProgressValue(11, 1000), 0);
  EXPECT_EQ(conversionProgressValue(12, 1000), 1);
  EXPECT_EQ(conversionProgressValue(1000, 1000), 90);
}

TEST_F(ImportTest, ProgressTickerSequence) {
  auto saved = conversionProgressTick();
  stdfs::path src = source("Big.txt", std::string(50 * 1024, 'a'));

  // Runs all six ticks and no more; the 100 comes with the stop alone. With
  // ticks at once, stopping (which joins the ticker) shows everything it sends.
  conversionProgressTick() = std::chrono::milliseconds(0);
  startConversionProgress(app_, src.string())();
  EXPECT_EQ(progressOf(events_), (std::vector<int>{15, 30, 45, 60, 75, 90, 100}));

  // Stopped after two ticks: nothing follows the 100.
  events_.events.clear();
  conversionProgressTick() = std::chrono::milliseconds(250);
  auto stop = startConversionProgress(app_, src.string());
  ASSERT_TRUE(waitUntil([&] { return progressOf(events_).size() >= 2; }, std::chrono::seconds(5)));
  stop();  // joins the ticker: nothing can follow
  EXPECT_EQ(progressOf(events_), (std::vector<int>{15, 30, 100}));

  // No status, no events at all.
  events_.events.clear();
  startConversionProgress(app_, (sources_ / "none.txt").string())();
  EXPECT_TRUE(progressOf(events_).empty());

  // A text file takes no estimate: each step of the import reports, the 100 after the save.
  conversionProgressTick() = std::chrono::milliseconds(300);
  call("ImportFileFromPath", {src.string(), ""});
  EXPECT_EQ(progressOf(events_), (std::vector<int>{0, 20, 35, 60, 70, 80, 100}));
  ASSERT_TRUE(stdfs::exists(dataFile("Big.txt")));
  // A dialogue script has no paragraph cutting; a file that is no text ends at once.
  events_.events.clear();
  call("ImportFileFromPath", {source("Play.txt", "Anna: Hello.\nBen: Hi there.\nAnna: Bye.\n").string(), ""});
  EXPECT_EQ(progressOf(events_), (std::vector<int>{0, 20, 35, 70, 80, 100}));
  events_.events.clear();
  std::string err;
  call("ImportFileFromPath", {source("Bin.txt", std::string(100, '\x01')).string(), ""}, &err);
  EXPECT_EQ(err, "not a text file");
  EXPECT_EQ(progressOf(events_), (std::vector<int>{0, 100}));
  conversionProgressTick() = saved;
}

}  // namespace
}  // namespace pell
