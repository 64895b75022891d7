// The page's operations on a document's cells: pages, deltas, saves, voice patches, task facts.
#include "documents/cell_data_ops.h"

#include <gtest/gtest.h>

#include "core/project_layout.h"
#include "core/resource_server.h"
#include "documents/cell_data_json.h"
#include "support/cell_data_fixture.h"

using namespace pell;
using namespace pell::testing;

// ---- edits through the page's operations ----------------------------------

TEST_F(ProjectFixture, SaveCellsDeltaThroughTheBinding) {
  // makeDoc numbers cell ids c0, c1, c2, as the expected ids below show.
  FileData d = makeDoc("doc.txt", 3);
  saveFileData(app, d);
  // The delta deletes by id and patches the named fields of existing cells. Removing c1 leaves c0
  // and c2 in their order.
  callOp(app, "SaveCellsDelta", {"doc.txt", R"({"deleted":["c1"],"updated":[{"id":"c0","status":"stale"}]})"});
  FileData back = loadFileData(app, "doc.txt");
  EXPECT_EQ(ids(back), (std::vector<std::string>{"c0", "c2"}));
  EXPECT_EQ(back.cells->at(0).status, "stale");

  // The bytes are saved before the bad call to prove that a refused delta leaves the file
  // untouched.
  std::string before = *fs::readFile(fileDataPath(app, "doc.txt"));
  // rfind(prefix, 0) == 0 checks that the message starts with that prefix.
  EXPECT_EQ(callError(app, "SaveCellsDelta", {"doc.txt", "{\"deleted\": 5}"}).rfind("invalid delta JSON: ", 0), 0u);
  EXPECT_EQ(*fs::readFile(fileDataPath(app, "doc.txt")), before);
  EXPECT_EQ(callError(app, "SaveCellsDelta", {"nope.txt", "{}"}).rfind("failed to load file data: open ", 0), 0u);
}

TEST_F(ProjectFixture, SaveFileDataAnswersTheStampedRecord) {
  FileData d = makeDoc("whole.txt", 2);
  d.detectedScript = true;
  d.dialogueType = "normal";
  // SaveFileData takes the whole encoded record and answers it after saving, with updatedAt
  // stamped so it is no longer the zero time.
  json answer = callOp(app, "SaveFileData", {encodeFileData(d)});
  EXPECT_EQ(answer["fileName"], "whole.txt");
  EXPECT_EQ(answer["detectedScript"], true);
  EXPECT_EQ(answer["dialogueType"], "normal");
  EXPECT_NE(answer["updatedAt"], "0001-01-01T00:00:00Z");
  // An unset default voice comes back with an empty key and speed, pitch and volume of 1.
  EXPECT_EQ(answer["defaultVoiceParams"].dump(), R"({"voiceKey":"","speed":1,"pitch":1,"volume":1})");
  EXPECT_EQ(loadFileData(app, "whole.txt").cellCount(), 2u);
  EXPECT_FALSE(callError(app, "SaveFileData", {"{not json"}).empty());
}

TEST_F(ProjectFixture, SetFileVoicePatches) {
  // The document is rebuilt before each patch so that results never carry over. Cells 0 and 1 are
  // done, with audio and the alpha voice. Cell 2 is idle with no params of its own.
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
  // A speed patch updates the default and every cell. Cells with their own params keep their key
  // and take the new speed. Done cells become stale but keep their audio file, and cell 2 takes
  // the whole default.
  callOp(app, "SetFileVoice", {"v.txt", R"({"speed": 1.2})"});
  FileData d = loadFileData(app, "v.txt");
  EXPECT_EQ(d.defaultVoiceParams, (VoiceParams{"", 1.2, 1, 1}));
  EXPECT_EQ(d.cells->at(0).status, "stale");
  EXPECT_EQ(d.cells->at(0).audioFile, "v.txt/x.wav");
  EXPECT_EQ(*d.cells->at(0).voiceParams, (VoiceParams{"alpha", 1.2, 1, 1}));
  EXPECT_EQ(*d.cells->at(2).voiceParams, (VoiceParams{"", 1.2, 1, 1}));

  setup();
  // Cell 0 already uses alpha, so it stays done. Cell 2 takes the new default key.
  callOp(app, "SetFileVoice", {"v.txt", R"({"voiceKey": "alpha"})"});
  d = loadFileData(app, "v.txt");
  EXPECT_EQ(d.cells->at(0).status, "done");
  EXPECT_EQ(d.defaultVoiceParams.voiceKey, "alpha");
  EXPECT_EQ(*d.cells->at(2).voiceParams, (VoiceParams{"alpha", 1, 1, 1}));

  setup();
  // After a speed of 0, cell 0 stays done and cell 2 ends with VoiceParams::neutral() rather than
  // a speed of 0.
  callOp(app, "SetFileVoice", {"v.txt", R"({"speed": 0})"});
  d = loadFileData(app, "v.txt");
  EXPECT_EQ(d.cells->at(0).status, "done");
  EXPECT_EQ(*d.cells->at(2).voiceParams, VoiceParams::neutral());

  // A patch must be a JSON object, so an array is refused.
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
  // Offset 100 with limit 50 gives the 20 remaining cells. An offset at or past 120 gives none and
  // nothing more. Limit 0 at offset 10 gives none but hasMore, since cells remain. INT64_MAX as
  // the limit returns all 120.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    ChunkResponse r = getFileChunk(app, "long.txt", c.offset, c.limit);
    EXPECT_EQ(r.total, 120);
    EXPECT_EQ(r.cells.size(), c.count);
    EXPECT_EQ(r.hasMore, c.hasMore);
    // The answer echoes the requested offset and limit as given, even past the end.
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(r.limit, c.limit);
    if (c.first) {
      EXPECT_EQ(r.cells.front().id, c.first);
    }
  }
  // The bound operation answers a fixed key order, with empty maps for the audio entries.
  json empty = callOp(app, "GetFileChunk", {"long.txt", 120, 50});
  EXPECT_EQ(empty.dump(),
            R"({"cells":[],"total":120,"hasMore":false,"offset":120,"limit":50,"audioUrls":{},"audioExists":{}})");
  // A negative offset and a negative limit are refused with the same text.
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
  // Only done or stale cells that name an audio file get an audioExists entry. c1 is idle and c3
  // has no file, so neither is listed.
  EXPECT_EQ(r.audioExists.size(), 2u);
  EXPECT_EQ(r.audioExists.at("c0"), false);
  EXPECT_EQ(r.audioExists.at("c2"), false);
  // Without a resource server, no URL is given even for a listed cell.
  EXPECT_EQ(r.audioUrls.count("c0"), 0u);
  EXPECT_EQ(r.audioExists.count("c1"), 0u);
  EXPECT_EQ(r.audioExists.count("c3"), 0u);

  // With the project published on the resource server, a present file gets a URL.
  app.resource = std::make_shared<ResourceServer>();
  // The number given here appears in the URL path as /resource/project/7/.
  app.resource->setProject(audioBasePath(app).string(), 7);
  std::filesystem::create_directories(fileAudioDir(app, "audio.txt"));
  fs::writeFileAtomic(audioBasePath(app) / "audio.txt/00001_gone.wav", "RIFF");
  fs::writeFileAtomic(audioBasePath(app) / "audio.txt/00002_x.wav", "RIFF");
  // A zero-byte file counts as no audio, so c2 stays false and gets no URL.
  fs::writeFileAtomic(audioBasePath(app) / "audio.txt/00003_gone.mp3", "");  // emptied: no audio
  r = getFileChunk(app, "audio.txt", 0, 50);
  EXPECT_EQ(r.audioExists.at("c0"), true);
  ASSERT_EQ(r.audioUrls.count("c0"), 1u);
  EXPECT_NE(r.audioUrls.at("c0").find("/resource/project/7/"), std::string::npos) << r.audioUrls.at("c0");
  EXPECT_EQ(r.audioExists.at("c2"), false);
  EXPECT_EQ(r.audioUrls.count("c2"), 0u);
  // c1's file exists, but an idle cell still gets neither entry.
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
  // totalChars sums UTF-8 byte lengths: 2 + 6 + 2 = 10.
  EXPECT_EQ(m.totalChars, 10);
  EXPECT_EQ(m.totalCells, 3);
  EXPECT_EQ(m.generatedCells, 2);
  EXPECT_TRUE(m.hasVoice);
  // The default key "ignored" does not appear because every cell has its own params. Cell 1's
  // empty key is not counted.
  EXPECT_EQ(m.voiceKeys, std::vector<std::string>{"alpha"});
  EXPECT_EQ(m.voiceKeyCount.at("alpha"), 2);

  // In script mode the voices come from the roles. Bob has no key, so hasVoice is false and the
  // per-key fields are left out of the JSON.
  d.mode = "script";
  d.roles = std::vector<Role>{{"Alice", "k1", 1, 1, 1}, {"Bob", "", 1, 1, 1}};
  saveFileData(app, d);
  json j = callOp(app, "GetFileTaskMeta", {"meta.txt"});
  EXPECT_EQ(j["hasVoice"], false);
  EXPECT_FALSE(j.contains("voiceKeys"));
  EXPECT_FALSE(j.contains("voiceKeyCount"));
  EXPECT_EQ(j["totalChars"], 10);

  // Once every role has a key, hasVoice becomes true.
  d.roles->at(1).voiceKey = "k2";
  saveFileData(app, d);
  EXPECT_TRUE(getFileTaskMeta(app, "meta.txt").hasVoice);

  FileData none = makeDoc("plain.txt", 2);
  none.defaultVoiceParams.voiceKey = "default";
  saveFileData(app, none);
  // A default key alone does not give hasVoice here, and a document without roles answers roles as
  // null.
  json p = callOp(app, "GetFileTaskMeta", {"plain.txt"});
  EXPECT_EQ(p["hasVoice"], false);
  EXPECT_EQ(p["roles"], nullptr);
}
