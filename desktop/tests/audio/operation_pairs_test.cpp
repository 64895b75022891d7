// Every operation on a document's cells and audio, followed by every other,
// on a small project with real files and real ffmpeg, through the bound
// operations as the page calls them; after each step the project's audio
// must still be each cell's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "audio/merge.h"
#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "core/app.h"
#include "core/audio_formats.h"
#include "core/resource_server.h"
#include "documents/audio_folders.h"
#include "documents/cell_data.h"
#include "documents/cell_data_json.h"
#include "documents/cell_edits.h"
#include "documents/roles.h"
#include "support/cell_data_fixture.h"
#include "support/speech_wav.h"

namespace sfs = std::filesystem;
using namespace pell;
using pell::testing::callOp;
using pell::testing::makeCell;
using pell::testing::speechWav;

namespace {

constexpr size_t kSpeechSamples = 480;

// The sample value a save of this speech writes: a hash of the text and the
// voice it was spoken with, never 0 (merge pauses are 0).
int16_t speechMark(const std::string& text, const VoiceParams& v) {
  const size_t h = std::hash<std::string>{}(text + "\n" + v.voiceKey + "\n" + std::to_string(v.speed));
  return static_cast<int16_t>(0x4000 | (h & 0x3fff));
}

// The speech marks of a WAV file in order: its runs of one non-zero sample value.
std::vector<int16_t> marksOf(const std::string& wav) {
  std::vector<int16_t> out;
  const auto info = audio::parseWav(wav);
  if (!info) return {-1};
  int16_t last = 0;
  for (size_t i = info->dataOffset; i + 1 < info->dataOffset + info->dataSize; i += 2) {
    const int16_t s = static_cast<int16_t>(static_cast<uint8_t>(wav[i]) | (static_cast<uint8_t>(wav[i + 1]) << 8));
    if (s != 0 && s != last) out.push_back(s);
    last = s;
  }
  return out;
}

struct Project {
  sfs::path dir;
  App* app = nullptr;
  std::string main = "draft.txt";  // the document most operations act on
  std::vector<std::string> docs = {"draft.txt", "notes.txt"};
  std::vector<std::pair<Cell, std::string>> deleted;  // deleted cells and the cell above each
  int inserted = 0;
  bool cleaned = false;  // a clean-up after a merge removed cell files

  sfs::path audioRoot() const { return dir / "dravik_audio"; }
  FileData load(const std::string& doc) const { return loadFileData(*app, doc); }
  void delta(const std::string& doc, const json& d) const { callOp(*app, "SaveCellsDelta", {doc, d.dump()}); }

  // The page's save of a cell's audio: the mark of what it says now, with or
  // without the spoken argument.
  void speak(const std::string& doc, const std::string& id, bool withSpoken) const {
    const FileData d = load(doc);
    const auto it = std::find_if(d.cells->begin(), d.cells->end(), [&](const Cell& c) { return c.id == id; });
    ASSERT_NE(it, d.cells->end()) << id;
    const VoiceParams v = spokenVoice(d, *it);
    json args = {doc,     id,      base64::encode(speechWav(speechMark(it->text, v), kSpeechSamples)), "wav", v.speed,
                 v.pitch, v.volume};
    if (withSpoken) args.push_back(json{{"text", it->text}, {"voiceKey", v.voiceKey}});
    callOp(*app, "SaveRawAudio", args);
  }
  void speakAllNotDone(const std::string& doc) const {
    const FileData d = load(doc);
    for (const Cell& c : d.cells.value_or(std::vector<Cell>{}))
      if (c.status != "done") speak(doc, c.id, true);
  }
  std::string sourceText(const std::vector<std::string>& lines) const {
    std::string s;
    for (const auto& l : lines) s += l + "\n\n";
    return s;
  }
};

// The invariants of the project's audio after any step.
void checkProject(const Project& p) {
  std::map<std::string, std::string> fileOwner;    // audio file -> "doc#cell"
  std::map<std::string, std::string> folderOwner;  // audio folder -> doc
  for (const std::string& doc : p.docs) {
    SCOPED_TRACE(doc);
    const FileData d = p.load(doc);
    const std::string own = documentAudioDirName(*p.app, doc);
    if (!own.empty()) {
      EXPECT_TRUE(folderOwner.emplace(own, doc).second) << own << " is the folder of " << folderOwner[own];
    }
    for (const Cell& c : d.cells.value_or(std::vector<Cell>{})) {
      if (c.audioFile.empty()) continue;
      EXPECT_TRUE(fileOwner.emplace(c.audioFile, doc + "#" + c.id).second)
          << c.audioFile << " named by " << doc << "#" << c.id << " and " << fileOwner[c.audioFile];
      const std::string folder = sfs::path(c.audioFile).parent_path().string();
      if (auto [it, fresh] = folderOwner.emplace(folder, doc); !fresh) {
        EXPECT_EQ(it->second, doc) << "folder " << folder << " used by two documents";
      }
      if (c.status != "done") continue;
      EXPECT_EQ(folder, own) << c.id << " " << c.audioFile;
      const auto bytes = fs::readFile(p.audioRoot() / c.audioFile);
      if (!bytes) {
        EXPECT_TRUE(p.cleaned) << "done cell " << c.id << " without its file " << c.audioFile;
        continue;
      }
      EXPECT_EQ(marksOf(*bytes), std::vector<int16_t>{speechMark(c.text, spokenVoice(d, c))})
          << "cell " << c.id << " \"" << c.text << "\" file " << c.audioFile;
    }
  }
}

// Merges the document into WAV and checks that the file holds each done
// cell's speech once, in order.
void mergeAndCheck(const Project& p, const std::string& doc) {
  const FileData d = p.load(doc);
  std::vector<int16_t> expected;
  for (const Cell& c : d.cells.value_or(std::vector<Cell>{}))
    if (c.status == "done" && fs::readFile(p.audioRoot() / c.audioFile))
      expected.push_back(speechMark(c.text, spokenVoice(d, c)));
  if (expected.empty()) return;
  const std::string merged = callOp(*p.app, "MergeFileAudio", {doc, "wav"}).get<std::string>();
  EXPECT_EQ(merged, documentAudioDirName(*p.app, doc) + "/" + documentAudioDirName(*p.app, doc) + ".wav");
  EXPECT_EQ(marksOf(fs::readFile(p.audioRoot() / merged).value_or("")), expected) << "merge of " << doc;
}

// A merge in another format; a document without a done cell that has its
// file has nothing to merge, which the page takes as no failure.
void mergeAs(const Project& p, const std::string& format) {
  try {
    callOp(*p.app, "MergeFileAudio", {p.main, format});
  } catch (const std::exception& e) {
    const FileData d = p.load(p.main);
    const bool spoken = std::any_of(d.cells->begin(), d.cells->end(), [&](const Cell& c) {
      return c.status == "done" && fs::readFile(p.audioRoot() / c.audioFile).has_value();
    });
    if (spoken || std::string(e.what()) != "no audio to merge") throw;
  }
}

// The cell as the page holds it (an undo sends it back as it was).
json cellJson(const Cell& c) {
  FileData d;
  d.cellList().push_back(c);
  return json::parse(encodeFileData(d, false))["cells"][0];
}

struct Op {
  const char* name;
  std::function<void(Project&)> run;
};

const std::vector<Op>& operations() {
  static const std::vector<Op> ops = {
      {"save with what was spoken", [](Project& p) { p.speakAllNotDone(p.main); }},
      {"save without what was spoken", [](Project& p) { p.speak(p.main, p.load(p.main).cellList()[1].id, false); }},
      {"edit text",
       [](Project& p) {
         const Cell c = p.load(p.main).cellList()[0];
         p.delta(p.main, {{"updated", json::array({{{"id", c.id}, {"text", c.text + " Edited."}}})}});
       }},
      {"change voice",
       [](Project& p) {
         const Cell c = p.load(p.main).cellList()[1];
         p.delta(
             p.main,
             {{"updated",
               json::array({{{"id", c.id},
                             {"voiceParams", {{"voiceKey", "other"}, {"speed", 1}, {"pitch", 1}, {"volume", 1}}}}})}});
       }},
      {"delete a cell above",
       [](Project& p) {
         const Cell c = p.load(p.main).cellList()[0];
         p.deleted.push_back({c, ""});
         p.delta(p.main, {{"deleted", json::array({c.id})}});
       }},
      {"insert a cell above",
       [](Project& p) {
         const std::string id = "new" + std::to_string(++p.inserted);
         p.delta(p.main, {{"inserted",
                           json::array({{{"cell", {{"id", id}, {"text", "Alpha starts again."}, {"status", "idle"}}},
                                         {"afterId", ""}}})}});
       }},
      {"undo a deletion",
       [](Project& p) {
         if (p.deleted.empty()) {
           const auto cells = p.load(p.main).cellList();
           p.deleted.push_back({cells[1], cells[0].id});
           p.delta(p.main, {{"deleted", json::array({cells[1].id})}});
         }
         const auto [c, above] = p.deleted.back();
         p.deleted.pop_back();
         p.delta(p.main, {{"inserted", json::array({{{"cell", cellJson(c)}, {"afterId", above}}})}});
       }},
      {"rename",
       [](Project& p) {
         const std::string renamed = callOp(*p.app, "RenameFile", {p.main, "story"})["fileName"].get<std::string>();
         std::replace(p.docs.begin(), p.docs.end(), p.main, renamed);
         p.main = renamed;
       }},
      {"merge wav", [](Project& p) { mergeAndCheck(p, p.main); }},
      {"merge mp3", [](Project& p) { mergeAs(p, "mp3"); }},
      {"merge m4b", [](Project& p) { mergeAs(p, "m4b"); }},
      {"merge and discard the cell files",
       [](Project& p) {
         mergeAndCheck(p, p.main);
         callOp(*p.app, "CleanCellAudio", {p.main, "wav"});
         p.cleaned = true;
       }},
      {"delete another document with its audio",
       [](Project& p) {
         // The one whose folder name is the main document's when there is one.
         if (p.docs.size() < 2) return;
         const std::string doc = p.docs.back();
         callOp(*p.app, "DeleteFile", {doc});
         callOp(*p.app, "DeleteFileAudio", {doc});
         p.docs.pop_back();
       }},
      {"toggle script mode",
       [](Project& p) {
         const bool script = p.load(p.main).mode == "script";
         callOp(*p.app, "ToggleScriptMode", {p.main, !script});
       }},
      {"a document whose name gives the same folder",
       [](Project& p) {
         const std::string doc = "_draft.txt";
         fs::writeFileAtomic(p.dir / doc, p.sourceText({"The keeper climbed once more.", "The keeper slept."}));
         callOp(*p.app, "ImportFileFromPath", {(p.dir / doc).string(), ""});
         if (std::find(p.docs.begin(), p.docs.end(), doc) == p.docs.end()) p.docs.push_back(doc);
         p.speakAllNotDone(doc);
       }},
      {"reparse",
       [](Project& p) {
         try {
           callOp(*p.app, "ReparseFile", {p.main, ""});
         } catch (const std::exception& e) {
           // A renamed document's old name is another document's file, never
           // read for it: the document stays as it was.
           if (std::string(e.what()).find("is not read again") == std::string::npos) throw;
         }
       }},
  };
  return ops;
}

class OperationPairs : public ::testing::Test {
 protected:
  void SetUp() override { base = sfs::temp_directory_path() / ("pairs-" + std::to_string(::getpid())); }
  void TearDown() override { sfs::remove_all(base); }

  // A fresh project: draft.txt of four spoken cells (two of one text head)
  // and notes.txt of two, each with its source beside it.
  Project fresh(int n) {
    Project p;
    p.app = &app;
    p.dir = base / std::to_string(n);
    sfs::create_directories(p.dir / ".dravik_tts" / "files");
    sfs::create_directories(p.dir / "dravik_audio");
    app.projectPath = p.dir.string();
    app.projectEpoch = n + 1;
    app.resource->setProject((p.dir / "dravik_audio").string(), n + 1);
    const std::map<std::string, std::vector<std::string>> docs = {
        {"draft.txt",
         {"Alpha starts the story.", "The keeper climbed the stairs.", "The keeper lit the lamp.", "Zulu ends it."}},
        {"notes.txt", {"A note.", "Another note."}}};
    for (const auto& [doc, lines] : docs) {
      fs::writeFileAtomic(p.dir / doc, p.sourceText(lines));
      FileData d;
      d.fileName = doc;
      d.mode = "normal";
      d.defaultVoiceParams = {"narrator", 1, 1, 1};
      d.sourcePath = (p.dir / doc).string();
      // Roles for script mode: the narrator's voice is not the cells' own.
      d.roles = {{kAutoNarrator, "narrator", 1, 1, 1}, {"Keeper", "keeper", 1, 1, 1}};
      int i = 0;
      for (const auto& l : lines) {
        Cell& c = d.cellList().emplace_back(makeCell(doc.substr(0, 1) + std::to_string(i++), l));
        c.voiceParams = VoiceParams{"own", 1, 1, 1};
        if (l.starts_with("The keeper")) c.role = "Keeper";
      }
      saveFileData(app, d);
      p.speakAllNotDone(doc);
    }
    return p;
  }

  sfs::path base;
  App app;
};

TEST_F(OperationPairs, EveryOperationAfterEveryOtherKeepsEachCellsOwnAudio) {
  const auto& ops = operations();
  int n = 0;
  for (const Op& first : ops) {
    for (const Op& second : ops) {
      SCOPED_TRACE(std::string(first.name) + ", then " + second.name);
      Project p = fresh(n++);
      checkProject(p);
      for (const Op* op : {&first, &second}) {
        SCOPED_TRACE(std::string("after ") + op->name);
        try {
          op->run(p);
        } catch (const std::exception& e) {
          ADD_FAILURE() << op->name << " failed: " << e.what();
          break;
        }
        checkProject(p);
      }
      // Speaking what is left, and a merge of every document.
      SCOPED_TRACE("at the end");
      try {
        p.speakAllNotDone(p.main);
        checkProject(p);
        for (const std::string& doc : p.docs) mergeAndCheck(p, doc);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the end failed: " << e.what();
      }
      sfs::remove_all(p.dir);
    }
  }
}

}  // namespace
