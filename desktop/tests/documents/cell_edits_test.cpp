// Merging cell deltas into a document.
#include "documents/cell_edits.h"

#include <gtest/gtest.h>

#include "documents/cell_data_json.h"
#include "support/cell_data_fixture.h"

using namespace pell;
using namespace pell::testing;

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

// The page sends whole cells it held: a link among them that names another
// folder (the one the document had before a rename, now another's) never
// replaces the stored one, nor gives a cell without audio one.
TEST(CellEdits, AnUpdateNeverSetsTheAudioLink) {
  FileData d;
  d.cells = std::vector<Cell>{makeCell("a", "A", "done"), makeCell("b", "B")};
  (*d.cells)[0].audioFile = "tale.txt/00001_A.wav";
  applyDelta(d, decodeCellDelta(R"({"updated":[
      {"id":"a","text":"A","status":"done","audioFile":"story.txt/00001_A.wav","voiceParams":{"voiceKey":"v","speed":2}},
      {"id":"b","audioFile":"story.txt/00002_B.wav"}]})"));
  EXPECT_EQ((*d.cells)[0].audioFile, "tale.txt/00001_A.wav");
  EXPECT_EQ((*d.cells)[0].voiceParams->speed, 2);
  EXPECT_EQ((*d.cells)[1].audioFile, "");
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
      {R"({"updated":[{"id":"a","text":"edited","status":"error"}]})", "edited", "stale"},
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
