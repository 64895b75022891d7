// Document modes and script roles on real cell data files, with the default
// voice chosen from a real catalogue; project voices and the project's
// default voice.
#include "documents/script_mode.h"

#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/file_digest.h"
#include "core/app.h"
#include "core/bindings.h"
#include "documents/cell_data.h"
#include "documents/import.h"
#include "documents/project.h"
#include "support/catalogue_fixture.h"
#include "support/doc_test_util.h"
#include "voices/project_voices.h"
#include "voices/voice_library.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using testing::CatalogueTest;
using testing::writeText;

// A shell context that records each emitted event as one string under a mutex, so worker threads
// may emit at the same time. The window and quit calls do nothing.
struct EventLog : ShellContext {
  std::mutex m;
  std::vector<std::string> events;
  void emit(const std::string& e, const json& p) override {
    std::lock_guard l(m);
    // Each entry is the event name, a space and the payload's JSON. For example,
    // emit("voices:updated", null) records "voices:updated null", the string ProjectVoiceList
    // expects.
    events.push_back(e + " " + p.dump());
  }
  void setWindowSize(int, int) override {}
  void centreWindow() override {}
  void quit() override {}
  void logError(const std::string&) override {}
  // Takes the same lock as emit, because the threaded tests may still be appending while the count
  // is read.
  size_t count() {
    std::lock_guard l(m);
    return events.size();
  }
};

// With the defaults, the cell is idle, has no role and has no voice of its own. InitFileMode later
// fills in the missing voice.
Cell cell(std::string id, std::string text, std::string status = "idle", std::string role = "",
          std::optional<VoiceParams> vp = std::nullopt) {
  Cell c;
  c.id = std::move(id);
  c.text = std::move(text);
  c.status = std::move(status);
  c.role = std::move(role);
  c.voiceParams = std::move(vp);
  return c;
}

// CatalogueTest supplies tmp_, sql() and the voice catalogue. SetUp opens a project in tmp_/proj,
// sends shell events to the log and adds three voices: two kokoro voices (en_US, fr) and one
// system voice (de) with a NULL engine.
class ScriptModeTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    project_ = tmp_ / "proj";
    stdfs::create_directories(project_);
    openProject(app, project_.string());
    // The context is attached after openProject, so events from opening the project are not
    // logged. TearDown detaches it before the base class tears down.
    app.ctx = &events;
    sql("INSERT INTO voices (key, type, name, lang, engine) VALUES "
        "('kok-en', 'kokoro', 'Kay', 'en_US', 'kokoro'), ('kok-fr', 'kokoro', 'Fleur', 'fr', 'kokoro'), "
        "('sys-de', 'system', 'Dieter', 'de', NULL)");
  }
  void TearDown() override {
    app.ctx = nullptr;
    CatalogueTest::TearDown();
  }

  // Writes a FileData record directly through saveFileData, without going through an import. The
  // source path and checksum are fixed values, so tests can check that operations leave them
  // alone.
  void store(const std::string& name, std::vector<Cell> cells, std::optional<std::vector<Role>> roles = std::nullopt,
             VoiceParams def = VoiceParams::neutral(), const std::string& mode = "") {
    FileData d;
    d.fileName = name;
    d.mode = mode;
    d.roles = std::move(roles);
    d.cells = std::move(cells);
    d.defaultVoiceParams = def;
    d.sourcePath = "/somewhere/" + name;
    d.originalMd5 = "0123456789abcdef0123456789abcdef";
    // saveFileData is called with the application mutex held.
    std::lock_guard lk(app.mu);
    saveFileData(app, d);
  }
  // The stored record as the file holds it.
  json stored(const std::string& name) {
    // Reads the record from .dravik_tts/files/<name>.json in the project. A missing file gives a
    // null json.
    auto text = fs::readFile(project_ / ".dravik_tts" / "files" / (name + ".json"));
    return text ? json::parse(*text) : json();
  }
  // The raw bytes let a test tell whether an operation rewrote the file at all. Even a fresh
  // updatedAt would change them.
  std::string rawFile(const std::string& name) {
    return fs::readFile(project_ / ".dravik_tts" / "files" / (name + ".json")).value_or("");
  }
  // Dispatches through the same binding table the page uses. A misspelt operation throws here
  // instead of passing silently.
  json call(const std::string& op, json args) {
    auto* h = allBindings().find(op);
    if (!h) throw std::runtime_error("no binding " + op);
    return (*h)(app, args);
  }
  // Returns the message of the exception the call threw, or "" when it succeeded. Tests compare it
  // whole or by prefix.
  std::string callError(const std::string& op, json args) {
    try {
      call(op, std::move(args));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // events is declared before app, so app is destroyed first and no longer holds a pointer into a
  // destroyed log.
  EventLog events;
  App app;
  stdfs::path project_;
};

// Gives the cells ids "c0", "c1" and so on in input order, all idle, with no role and no voice.
std::vector<Cell> textCells(const std::vector<std::string>& texts) {
  std::vector<Cell> out;
  for (size_t i = 0; i < texts.size(); ++i) out.push_back(cell("c" + std::to_string(i), texts[i]));
  return out;
}

// Each case stores a document without a mode, then calls InitFileMode with the file name, the mode
// asked for and the interface language. The stored record and the answer are then checked.
TEST_F(ScriptModeTest, InitFileModeDetectsScriptsAndFillsTheDefaultVoice) {
  struct Case {
    const char* label;
    std::vector<Cell> cells;
    VoiceParams def;
    // mode is the mode asked for. lang is the interface language that picks the default voice when
    // the document has none: "fr" gives kok-fr, while "ja" finds no voice and falls back to
    // kok-en.
    std::string mode, lang;
    // The resulting mode. Prose asked as "script" still ends in "normal".
    std::string wantMode;
    bool wantCapable;
    // These are the expected default voice key and the JSON dumps of roles and cells. In the
    // second case, cell "a" has an empty key, so it takes sys-de but keeps speed 1.5 and volume
    // 0.5, while cell "b" keeps "own". In script mode, cells are re-parsed into ids dialogue1_N
    // without voiceParams, and the default key stays empty.
    std::string wantDefaultKey, wantRoles, wantCells;
  } cases[] = {
      {"prose asked as script stays normal, with the language's voice",
       textCells({"It was a quiet night.", "The rain had stopped."}), VoiceParams::neutral(), "script", "fr", "normal",
       false, "kok-fr", "null",
       R"([{"id":"c0","text":"It was a quiet night.","voiceParams":{"voiceKey":"kok-fr","speed":1,"pitch":1,"volume":1},"status":"idle"},)"
       R"({"id":"c1","text":"The rain had stopped.","voiceParams":{"voiceKey":"kok-fr","speed":1,"pitch":1,"volume":1},"status":"idle"}])"},
      {"prose keeps its own default key and the cells' own factors",
       {cell("a", "One.", "done", "", VoiceParams{"", 1.5, 1, 0.5}),
        cell("b", "Two.", "idle", "", VoiceParams{"own", 1, 1, 1})},
       VoiceParams{"sys-de", 1, 1, 1},
       "normal",
       "en",
       "normal",
       false,
       "sys-de",
       "null",
       R"([{"id":"a","text":"One.","voiceParams":{"voiceKey":"sys-de","speed":1.5,"pitch":1,"volume":0.5},"status":"done"},)"
       R"({"id":"b","text":"Two.","voiceParams":{"voiceKey":"own","speed":1,"pitch":1,"volume":1},"status":"idle"}])"},
      {"prose without any voice in the catalogue's language falls back to the first list", textCells({"Hallo."}),
       VoiceParams::neutral(), "normal", "ja", "normal", false, "kok-en", "null",
       R"([{"id":"c0","text":"Hallo.","voiceParams":{"voiceKey":"kok-en","speed":1,"pitch":1,"volume":1},"status":"idle"}])"},
      {"single-line script in script mode", textCells({"Narrator: It was late.", "Alice: Hi", "Bob: (yawns) Night"}),
       VoiceParams::neutral(), "script", "en", "script", true, "",
       R"([{"name":"Narrator","voiceKey":"","speed":1,"pitch":1,"volume":1},{"name":"Alice","voiceKey":"","speed":1,"pitch":1,"volume":1},)"
       R"({"name":"Bob","voiceKey":"","speed":1,"pitch":1,"volume":1}])",
       R"([{"id":"dialogue1_0","text":"It was late.","status":"idle","role":"Narrator"},)"
       R"({"id":"dialogue1_1","text":"Hi","status":"idle","role":"Alice"},)"
       R"({"id":"dialogue1_2","text":"(yawns) Night","status":"idle","role":"Bob"}])"},
      // Normal mode keeps the cells whole, names included; the roles wait for script mode.
      {"multi-line script in normal mode keeps its cells and the roles",
       textCells({"Alice:\nHello there", "How are you", "Bob: Fine", "Alice: Good."}), VoiceParams::neutral(), "normal",
       "en", "normal", true, "kok-en",
       R"([{"name":"auto-narrator","voiceKey":"","speed":1,"pitch":1,"volume":1},{"name":"Alice","voiceKey":"","speed":1,"pitch":1,"volume":1},)"
       R"({"name":"Bob","voiceKey":"","speed":1,"pitch":1,"volume":1}])",
       R"([{"id":"c0","text":"Alice:\nHello there","voiceParams":{"voiceKey":"kok-en","speed":1,"pitch":1,"volume":1},"status":"idle"},)"
       R"({"id":"c1","text":"How are you","voiceParams":{"voiceKey":"kok-en","speed":1,"pitch":1,"volume":1},"status":"idle"},)"
       R"({"id":"c2","text":"Bob: Fine","voiceParams":{"voiceKey":"kok-en","speed":1,"pitch":1,"volume":1},"status":"idle"},)"
       R"({"id":"c3","text":"Alice: Good.","voiceParams":{"voiceKey":"kok-en","speed":1,"pitch":1,"volume":1},"status":"idle"}])"},
  };
  // n gives each case its own file name, doc0.txt to doc4.txt, so no case reads another's record.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "doc" + std::to_string(n++) + ".txt";
    store(name, c.cells, std::nullopt, c.def);
    json answer = call("InitFileMode", {name, c.mode, c.lang});
    json file = stored(name);
    EXPECT_EQ(file["mode"], c.wantMode);
    // scriptCapable is written only when it is true, so a missing field reads as false.
    EXPECT_EQ(file.value("scriptCapable", false), c.wantCapable);
    EXPECT_EQ(file["defaultVoiceParams"]["voiceKey"], c.wantDefaultKey);
    EXPECT_EQ(file["roles"].dump(), c.wantRoles);
    EXPECT_EQ(file["cells"].dump(), c.wantCells);
    // The source path that store() wrote survives the mode change unchanged.
    EXPECT_EQ(file["sourcePath"], "/somewhere/" + name);

    // The answer: the saved record without cells and without the source path.
    std::vector<std::string> keys;
    // Collects the keys in the answer's own order, so the comparison checks both the set of keys
    // and their order.
    for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> want = {"fileName",           "mode",        "roles",    "cells",
                                     "defaultVoiceParams", "originalMd5", "updatedAt"};
    // scriptCapable comes last, and only for documents that can be read as scripts.
    if (c.wantCapable) want.push_back("scriptCapable");
    EXPECT_EQ(keys, want);
    // The answer carries an empty cells array while the record keeps the cells. Its updatedAt and
    // roles equal the stored ones, so the answer reflects the saved state.
    EXPECT_EQ(answer["cells"], json::array());
    EXPECT_EQ(answer["updatedAt"], file["updatedAt"]);
    EXPECT_EQ(answer["roles"], file["roles"]);
  }
}

// The document is in script mode, with roles Alice (kok-en 1.2/0.9/1), Bob (empty key) and
// auto-narrator (sys-de, volume 0.7). Cell c4's role "Ghost" has no entry in the roles list.
TEST_F(ScriptModeTest, ToggleBothWaysTakesVoicesFromRoles) {
  const VoiceParams own{"own", 0.8, 1.1, 1};
  store(
      "play.txt",
      {cell("c1", "Hi", "done", "Alice", own), cell("c2", "Yo", "idle", "Bob", own),
       cell("c3", "Night fell.", "idle", "", std::nullopt), cell("c4", "Who?", "idle", "Ghost", own)},
      std::vector<Role>{{"Alice", "kok-en", 1.2, 0.9, 1}, {"Bob", "", 1, 1, 1}, {"auto-narrator", "sys-de", 1, 1, 0.7}},
      VoiceParams::neutral(), "script");

  // Like InitFileMode, the answer leaves out the cells (as an empty array) and the source path.
  json toNormal = call("ToggleScriptMode", {"play.txt", false});
  EXPECT_EQ(toNormal["mode"], "normal");
  EXPECT_EQ(toNormal["cells"], json::array());
  EXPECT_FALSE(toNormal.contains("sourcePath"));
  // Normal mode writes into each cell the voice its role gave it. c1 takes Alice's kok-en
  // 1.2/0.9/1. Bob's role has no key, so c2 keeps its own voice. c3 has no role and takes
  // auto-narrator's sys-de with volume 0.7. Ghost has no role entry, so c4 keeps its own voice.
  // Statuses and roles stay.
  const std::string normalCells =
      R"([{"id":"c1","text":"Hi","voiceParams":{"voiceKey":"kok-en","speed":1.2,"pitch":0.9,"volume":1},"status":"done","role":"Alice"},)"
      R"({"id":"c2","text":"Yo","voiceParams":{"voiceKey":"own","speed":0.8,"pitch":1.1,"volume":1},"status":"idle","role":"Bob"},)"
      R"({"id":"c3","text":"Night fell.","voiceParams":{"voiceKey":"sys-de","speed":1,"pitch":1,"volume":0.7},"status":"idle"},)"
      R"({"id":"c4","text":"Who?","voiceParams":{"voiceKey":"own","speed":0.8,"pitch":1.1,"volume":1},"status":"idle","role":"Ghost"}])";
  EXPECT_EQ(stored("play.txt")["mode"], "normal");
  EXPECT_EQ(stored("play.txt")["cells"].dump(), normalCells);

  // Back to script: the cells keep what normal mode gave them.
  json toScript = call("ToggleScriptMode", {"play.txt", true});
  // Going back to script mode changes nothing in the cells and adds no role for "Ghost", so three
  // roles remain.
  EXPECT_EQ(toScript["mode"], "script");
  EXPECT_EQ(stored("play.txt")["mode"], "script");
  EXPECT_EQ(stored("play.txt")["cells"].dump(), normalCells);
  EXPECT_EQ(stored("play.txt")["roles"].size(), 3u);

  // A missing file fails while loading. A name with ".." is refused as an invalid file name with
  // the same prefix, before anything is read.
  EXPECT_EQ(callError("ToggleScriptMode", {"missing.txt", true}).rfind("failed to load file data: ", 0), 0u);
  EXPECT_EQ(callError("ToggleScriptMode", {"../x", true}), "failed to load file data: invalid file name");
}

// A done cell stays done only while its audio speaks its present text in its
// present voice, whatever the page sends.
TEST_F(ScriptModeTest, ChangesToADoneCellLeaveItDoneOnlyWhileItsAudioStillFits) {
  // Alice and Eve share the voice kok-en at speed 1.2, Bob speaks sys-de and the narrator kok-fr.
  // A move from Alice to Eve keeps the same audio, while a move to Bob does not.
  const VoiceParams aliceVoice{"kok-en", 1.2, 1, 1};
  const std::vector<Role> roles{{"Alice", "kok-en", 1.2, 1, 1},
                                {"Eve", "kok-en", 1.2, 1, 1},
                                {"Bob", "sys-de", 1, 1, 1},
                                {"auto-narrator", "kok-fr", 1, 1, 1}};
  // Each case stores one done cell "Hello." with role Alice, the case's own voice and the case's
  // mode. It then runs one operation and checks the cell's status.
  struct Case {
    const char* label;
    std::string mode;
    VoiceParams own;  // the cell's own voice, the one normal mode speaks
    std::string op;
    json args;  // after the file name
    // The expected status. "stale" means the audio no longer fits. The page's own "error" or
    // "done" mark on a changed text does not override this.
    std::string status;
  } cases[] = {
      {"text changed with no status",
       "normal",
       aliceVoice,
       "SaveCellsDelta",
       {R"({"updated":[{"id":"c","text":"Hello again."}]})"},
       "stale"},
      {"text changed with the page's error mark",
       "normal",
       aliceVoice,
       "SaveCellsDelta",
       {R"({"updated":[{"id":"c","text":"Hello again.","status":"error"}]})"},
       "stale"},
      {"text changed, said done",
       "normal",
       aliceVoice,
       "SaveCellsDelta",
       {R"({"updated":[{"id":"c","text":"Hello again.","status":"done"}]})"},
       "stale"},
      {"own voice changed",
       "normal",
       aliceVoice,
       "SaveCellsDelta",
       {R"({"updated":[{"id":"c","voiceParams":{"voiceKey":"sys-de","speed":1,"pitch":1,"volume":1}}]})"},
       "stale"},
      {"role changed to one of another voice",
       "script",
       aliceVoice,
       "SaveCellsDelta",
       {R"({"updated":[{"id":"c","role":"Bob"}]})"},
       "stale"},
      {"script mode over a cell of another voice",
       "normal",
       VoiceParams{"sys-de", 1, 1, 1},
       "ToggleScriptMode",
       {true},
       "stale"},
      // controls
      {"the same text",
       "normal",
       aliceVoice,
       "SaveCellsDelta",
       {R"({"updated":[{"id":"c","text":"Hello."}]})"},
       "done"},
      {"role changed to one of the same voice",
       "script",
       aliceVoice,
       "SaveCellsDelta",
       {R"({"updated":[{"id":"c","role":"Eve"}]})"},
       "done"},
      {"role changed in normal mode",
       "normal",
       aliceVoice,
       "SaveCellsDelta",
       {R"({"updated":[{"id":"c","role":"Bob"}]})"},
       "done"},
      {"script mode over a cell of its role's voice", "normal", aliceVoice, "ToggleScriptMode", {true}, "done"},
      {"normal mode takes the role's voice",
       "script",
       VoiceParams{"sys-de", 1, 1, 1},
       "ToggleScriptMode",
       {false},
       "done"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "done" + std::to_string(n++) + ".txt";
    // In normal mode the cell's own voice speaks. In script mode, Alice's role voice speaks.
    store(name, {cell("c", "Hello.", "done", "Alice", c.own)}, roles, VoiceParams::neutral(), c.mode);
    json args = json::array({name});
    // The case's arguments follow the file name. For SaveCellsDelta that is the delta JSON text,
    // and for ToggleScriptMode the target bool.
    for (const auto& a : c.args) args.push_back(a);
    // Every case must succeed. Only the resulting status differs.
    ASSERT_EQ(callError(c.op, args), "");
    EXPECT_EQ(stored(name)["cells"][0]["status"], c.status);
  }
}

// InitFileMode on a document that already has a mode answers with the stored mode and roles. It
// leaves the file byte for byte as it was, whatever mode is asked.
TEST_F(ScriptModeTest, InitFileModeLeavesADocumentThatHasAModeAsItIs) {
  const std::vector<Role> roles{{"Alice", "kok-en", 1, 1, 1}, {"Bob", "", 1, 1, 1}};
  struct Case {
    const char* label;
    std::string mode, asked;
    std::vector<Cell> cells;
  } cases[] = {
      {"a script asked as normal",
       "script",
       "normal",
       {cell("x1", "Hi there", "done", "Alice"), cell("x2", "Hello", "idle", "Bob")}},
      {"a normal document whose text still has name lines",
       "normal",
       "script",
       {cell("y1", "Alice: Hi", "done", "", VoiceParams{"sys-de", 1, 1, 1}),
        cell("y2", "Bob: Hello", "stale", "", VoiceParams{"sys-de", 1, 1, 1})}},
      {"a normal document without a voice", "normal", "normal", {cell("z1", "Plain prose.", "idle")}},
  };
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "moded" + std::to_string(n++) + ".txt";
    // Gives the first cell an audio file path, part of the record that must come back unchanged.
    c.cells[0].audioFile = name + "/00001_x.wav";
    store(name, c.cells, roles, VoiceParams::neutral(), c.mode);
    const std::string before = rawFile(name);
    json answer = call("InitFileMode", {name, c.asked, "en"});
    EXPECT_EQ(answer["mode"], c.mode);
    EXPECT_EQ(answer["roles"], stored(name)["roles"]);
    // The raw text is unchanged, so not even updatedAt was rewritten, including for the normal
    // document with no voice at all.
    EXPECT_EQ(rawFile(name), before);
  }
}

// The document is in script mode. Alice's cells c1 and c4 are done and c3 is idle. Bob's c2 is
// done. c5 has no role, so the narrator speaks it.
TEST_F(ScriptModeTest, RolesAddUpdateRemoveAndErrors) {
  store("r.txt",
        {cell("c1", "Hi", "done", "Alice"), cell("c2", "Yo", "done", "Bob"), cell("c3", "Hey", "idle", "Alice"),
         cell("c4", "Hm", "done", "Alice"), cell("c5", "Quiet.", "done", "")},
        std::vector<Role>{{"Alice", "", 1, 1, 1}, {"Bob", "b", 1, 1, 1}, {"auto-narrator", "", 1, 1, 1}},
        VoiceParams::neutral(), "script");

  struct Failure {
    const char* op;
    json args;
    std::string error;  // a prefix when it ends with ": "
  } failures[] = {
      {"AddScriptRole", {"r.txt", "Bob"}, "role already exists: Bob"},
      {"AddScriptRole", {"r.txt", ""}, "role name is empty"},
      {"RemoveScriptRole", {"r.txt", "Carl"}, "role not found: Carl"},
      {"RemoveScriptRole", {"r.txt", "Alice"}, "role is in use by cell c1, reassign cells first"},
      {"RemoveScriptRole", {"r.txt", "auto-narrator"}, "role is in use by cell c5, reassign cells first"},
      {"UpdateRoleVoice", {"r.txt", "Carl", R"({"speed":2})"}, "role not found: Carl"},
      {"UpdateRoleVoice", {"r.txt", "alice", R"({"speed":2})"}, "role not found: alice"},
      {"UpdateRoleVoice", {"r.txt", "Alice", "{speed"}, "invalid patch JSON: "},
      {"UpdateRoleVoice", {"gone.txt", "Alice", "{}"}, "failed to load file data: "},
      {"AddScriptRole", {"gone.txt", "X"}, "failed to load file data: "},
      {"GetScriptRoles", {"gone.txt"}, "failed to load file data: "},
      {"InitFileMode", {"r.txt", "poem", "en"}, "invalid mode: poem"},
  };
  // Every failing call below must leave the file as this snapshot holds it.
  const std::string before = rawFile("r.txt");
  for (const auto& f : failures) {
    SCOPED_TRACE(std::string(f.op) + " " + f.args.dump());
    const std::string err = callError(f.op, f.args);
    // A prefix check via rfind at position 0. For example, "invalid patch JSON: " matches whatever
    // message the JSON parser adds.
    if (f.error.ends_with(": ")) EXPECT_EQ(err.rfind(f.error, 0), 0u) << err;
    else EXPECT_EQ(err, f.error);
  }
  EXPECT_EQ(rawFile("r.txt"), before) << "a failed operation wrote the file";

  // A zero factor is "not given": nothing changes, nothing goes stale.
  call("UpdateRoleVoice", {"r.txt", "Alice", R"({"speed":0})"});
  EXPECT_EQ(stored("r.txt")["cells"], json::parse(before)["cells"]);
  // Setting a value that the role already has changes nothing either.
  call("UpdateRoleVoice", {"r.txt", "Bob", R"({"voiceKey":"b","pitch":1})"});
  EXPECT_EQ(stored("r.txt")["cells"][1]["status"], "done");

  // Alice's key goes from "" to kok-en and her volume to 0.5, so her done cells c1 and c4 turn
  // stale while idle c3 stays idle. The narrator's new speed makes c5 stale. Bob's c2 stays done.
  call("UpdateRoleVoice", {"r.txt", "Alice", R"({"voiceKey":"kok-en","volume":0.5})"});
  call("UpdateRoleVoice", {"r.txt", "auto-narrator", R"({"speed":1.25})"});
  json file = stored("r.txt");
  // Fields the patch leaves out keep their values, so Alice's speed stays 1.
  EXPECT_EQ(file["roles"][0].dump(), R"({"name":"Alice","voiceKey":"kok-en","speed":1,"pitch":1,"volume":0.5})");
  EXPECT_EQ(file["roles"][2].dump(), R"({"name":"auto-narrator","voiceKey":"","speed":1.25,"pitch":1,"volume":1})");
  std::vector<std::string> statuses;
  for (const auto& c : file["cells"]) statuses.push_back(c["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"stale", "done", "idle", "stale", "stale"}));

  // Added roles go to the end of the list. A name with spaces around it is kept as given, and
  // removing a role no cell uses succeeds.
  call("AddScriptRole", {"r.txt", "Extra"});
  call("AddScriptRole", {"r.txt", " Old Tom "});
  call("RemoveScriptRole", {"r.txt", "Extra"});
  std::vector<std::string> names;
  for (const auto& r : call("GetScriptRoles", {"r.txt"})) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Alice", "Bob", "auto-narrator", " Old Tom "}));
  EXPECT_EQ(call("GetScriptRoles", {"r.txt"})[3].dump(),
            R"({"name":" Old Tom ","voiceKey":"","speed":1,"pitch":1,"volume":1})");

  // A document without roles lists null and gets its first role on request.
  store("plain.txt", textCells({"Text."}));
  // GetScriptRoles gives null rather than an empty array for a document with no roles.
  EXPECT_TRUE(call("GetScriptRoles", {"plain.txt"}).is_null());
  call("AddScriptRole", {"plain.txt", "Narrator"});
  // The first role added to such a document is the only one. No auto-narrator is created beside
  // it.
  EXPECT_EQ(stored("plain.txt")["roles"].dump(),
            R"([{"name":"Narrator","voiceKey":"","speed":1,"pitch":1,"volume":1}])");
}

TEST_F(ScriptModeTest, ProjectVoiceList) {
  // The project's voice list lives in .project_voices.json in the project's .dravik_tts folder.
  const stdfs::path list = project_ / ".dravik_tts" / ".project_voices.json";
  // With no list file, the answer is an empty array. Later, a list whose keys all miss the
  // catalogue gives null.
  EXPECT_EQ(call("GetProjectVoices", json::array()), json::array()) << "no list file";

  // Removing from a project without a list writes nothing and announces nothing.
  call("RemoveProjectVoice", {"kok-en"});
  // No list file is created, and no "voices:updated" event is emitted.
  EXPECT_FALSE(stdfs::exists(list));
  EXPECT_EQ(events.count(), 0u);

  // Additions go to the end in call order. "gone" is not in the catalogue but is stored anyway.
  // The repeated sys-de adds nothing, so exactly three events are emitted.
  call("AddProjectVoice", {"sys-de"});
  call("AddProjectVoice", {"gone"});
  call("AddProjectVoice", {"kok-en"});
  call("AddProjectVoice", {"sys-de"});  // already listed: no write, no event
  EXPECT_EQ(events.events, (std::vector<std::string>(3, "voices:updated null")));
  // The list is written with two-space indentation, as {"voices":[{"key":...},...]}.
  EXPECT_EQ(fs::readFile(list).value_or(""),
            "{\n  \"voices\": [\n    {\n      \"key\": \"sys-de\"\n    },\n    {\n      \"key\": \"gone\"\n    },\n"
            "    {\n      \"key\": \"kok-en\"\n    }\n  ]\n}");

  // Unknown keys are skipped; the rest keep the list's order, with preview fields.
  json voices = call("GetProjectVoices", json::array());
  // The stored keys are joined with the catalogue. "gone" is dropped, the others keep their list
  // order, and each entry gets has_preview and preview_exists fields.
  ASSERT_EQ(voices.size(), 2u);
  EXPECT_EQ(voices[0]["key"], "sys-de");
  EXPECT_EQ(voices[1]["key"], "kok-en");
  EXPECT_EQ(voices[1]["has_preview"], false);
  EXPECT_EQ(voices[1]["preview_exists"], false);

  // Removing an unlisted key still rewrites and announces.
  events.events.clear();
  // Unlike the case with no list file, removing a key the list lacks still rewrites the file and
  // emits one event.
  call("RemoveProjectVoice", {"nobody"});
  EXPECT_EQ(events.count(), 1u);
  call("RemoveProjectVoice", {"sys-de"});
  call("RemoveProjectVoice", {"kok-en"});
  EXPECT_TRUE(call("GetProjectVoices", json::array()).is_null()) << "only unknown keys left";
  call("RemoveProjectVoice", {"gone"});
  // The emptied list stays on disk as an empty array, and reading it gives null.
  EXPECT_EQ(fs::readFile(list).value_or(""), "{\n  \"voices\": []\n}");
  EXPECT_TRUE(call("GetProjectVoices", json::array()).is_null());

  // Other text fields of an entry survive a rewrite.
  writeText(list, R"({"voices":[{"key":"kok-fr","note":"for the French chapters"},{"key":"kok-en"}]})");
  call("RemoveProjectVoice", {"kok-en"});
  // An entry's extra fields, such as "note", are kept when another entry is removed.
  EXPECT_EQ(json::parse(*fs::readFile(list)).dump(),
            R"({"voices":[{"key":"kok-fr","note":"for the French chapters"}]})");

  // A broken list reads as empty and is replaced by the next addition.
  writeText(list, "{\"voices\": [");
  EXPECT_TRUE(call("GetProjectVoices", json::array()).is_null());
  // The unparsable list is replaced by a fresh one holding only the new key.
  call("AddProjectVoice", {"kok-en"});
  EXPECT_EQ(json::parse(*fs::readFile(list)).dump(), R"({"voices":[{"key":"kok-en"}]})");
}

// Twelve threads each add their own key k<t> and the shared key. Threads 0, 3, 6 and 9 then remove
// their own key again. A lost or doubled write shows up in the final list.
TEST_F(ScriptModeTest, ConcurrentVoiceListChangesLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t)
    threads.emplace_back([&, t] {
      call("AddProjectVoice", {"k" + std::to_string(t)});
      call("AddProjectVoice", {"shared"});
      if (t % 3 == 0) call("RemoveProjectVoice", {"k" + std::to_string(t)});
    });
  for (auto& th : threads) th.join();
  std::set<std::string> keys;
  size_t entries = 0;
  const json list = json::parse(*fs::readFile(project_ / ".dravik_tts" / ".project_voices.json"));
  for (const auto& e : list["voices"]) {
    keys.insert(e["key"].get<std::string>());
    ++entries;
  }
  // "shared" was added twelve times but must be listed once. Keys k0, k3, k6 and k9 are gone,
  // leaving eight own keys and "shared".
  EXPECT_EQ(entries, keys.size()) << "a key listed twice";
  EXPECT_EQ(keys, (std::set<std::string>{"k1", "k2", "k4", "k5", "k7", "k8", "k10", "k11", "shared"}));
}

TEST_F(ScriptModeTest, ProjectDefaultVoiceAndInfo) {
  // The project's default voice is stored on its own, in default_voice.json.
  const stdfs::path file = project_ / ".dravik_tts" / "default_voice.json";
  EXPECT_TRUE(call("GetProjectDefaultVoice", json::array()).is_null());
  // With no default set, the info carries an explicit null defaultVoice next to the open project's
  // path.
  EXPECT_EQ(call("GetProjectInfo", json::array()).dump(),
            R"({"projectOpen":true,"projectPath":")" + project_.string() + R"(","defaultVoice":null})");

  call("SetProjectDefaultVoice", {"kok-fr"});
  // Only the key is stored. The getter resolves it in the catalogue, which supplies the name
  // Fleur.
  EXPECT_EQ(fs::readFile(file).value_or(""), R"({"key":"kok-fr"})");
  EXPECT_EQ(call("GetProjectDefaultVoice", json::array())["name"], "Fleur");
  EXPECT_EQ(call("GetProjectInfo", json::array())["defaultVoice"]["key"], "kok-fr");

  // A key unknown to the catalogue is stored, but the getter and the info report null for it.
  call("SetProjectDefaultVoice", {"retired"});
  EXPECT_TRUE(call("GetProjectDefaultVoice", json::array()).is_null());
  EXPECT_TRUE(call("GetProjectInfo", json::array())["defaultVoice"].is_null());
  // An unparsable file, an array, and a key that is not a string all read as no default voice.
  for (const char* broken : {"{", "[]", R"({"key":5})"}) {
    writeText(file, broken);
    EXPECT_TRUE(call("GetProjectDefaultVoice", json::array()).is_null()) << broken;
  }

  // Clearing deletes the file. A second clear has nothing to remove and does not fail. None of the
  // default-voice calls emits an event.
  call("ClearProjectDefaultVoice", json::array());
  EXPECT_FALSE(stdfs::exists(file));
  call("ClearProjectDefaultVoice", json::array());  // nothing to remove is no error
  EXPECT_EQ(events.count(), 0u) << "the default voice is not announced";

  // An App with no project open. Writers throw "no project is currently open". Readers answer with
  // an empty list, null, or info with projectOpen false and no defaultVoice key.
  App none;
  struct Case {
    const char* op;
    json args;
  } refused[] = {{"AddProjectVoice", {"k"}},
                 {"RemoveProjectVoice", {"k"}},
                 {"SetProjectDefaultVoice", {"k"}},
                 {"ClearProjectDefaultVoice", json::array()}};
  for (const auto& c : refused) {
    try {
      (*allBindings().find(c.op))(none, c.args);
      ADD_FAILURE() << c.op << " succeeded without a project";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "no project is currently open") << c.op;
    }
  }
  EXPECT_EQ((*allBindings().find("GetProjectVoices"))(none, json::array()), json::array());
  EXPECT_TRUE((*allBindings().find("GetProjectDefaultVoice"))(none, json::array()).is_null());
  EXPECT_EQ((*allBindings().find("GetProjectInfo"))(none, json::array()).dump(),
            R"({"projectOpen":false,"projectPath":""})");
}

TEST_F(ScriptModeTest, RolesAndVoicesSurviveReopeningTheProject) {
  store("s.txt", textCells({"Alice: Hi", "Bob: Yo", "Alice: Bye"}));
  // The script has no narrator line, so InitFileMode puts "auto-narrator" first among its roles.
  call("InitFileMode", {"s.txt", "script", "en"});
  call("UpdateRoleVoice", {"s.txt", "Alice", R"({"voiceKey":"kok-en","speed":1.1})"});
  call("UpdateRoleVoice", {"s.txt", "Bob", R"({"voiceKey":"sys-de","pitch":0.9})"});
  call("AddScriptRole", {"s.txt", "Carol"});
  call("AddProjectVoice", {"kok-fr"});
  call("AddProjectVoice", {"sys-de"});
  call("SetProjectDefaultVoice", {"kok-en"});
  const json roles = call("GetScriptRoles", {"s.txt"});

  // Another project in between, then the program "restarts" with a new App.
  const stdfs::path other = tmp_ / "other";
  stdfs::create_directories(other);
  // The same App switched to another project sees neither this project's voice list nor its
  // documents.
  openProject(app, other.string());
  EXPECT_EQ(call("GetProjectVoices", json::array()), json::array());
  EXPECT_EQ(callError("GetScriptRoles", {"s.txt"}).rfind("failed to load file data: ", 0), 0u);

  // A new App opening the project stands for a restart. Everything checked below has to come from
  // the files on disk.
  App again;
  openProject(again, project_.string());
  auto run = [&](const std::string& op, json args) { return (*allBindings().find(op))(again, args); };
  // The roles read back equal those before. Carol, added last, keeps her place at the end.
  EXPECT_EQ(run("GetScriptRoles", {"s.txt"}), roles);
  EXPECT_EQ(roles.dump(), R"([{"name":"auto-narrator","voiceKey":"","speed":1,"pitch":1,"volume":1},)"
                          R"({"name":"Alice","voiceKey":"kok-en","speed":1.1,"pitch":1,"volume":1},)"
                          R"({"name":"Bob","voiceKey":"sys-de","speed":1,"pitch":0.9,"volume":1},)"
                          R"({"name":"Carol","voiceKey":"","speed":1,"pitch":1,"volume":1}])");
  json voices = run("GetProjectVoices", json::array());
  ASSERT_EQ(voices.size(), 2u);
  EXPECT_EQ(voices[0]["key"], "kok-fr");
  EXPECT_EQ(voices[1]["key"], "sys-de");
  EXPECT_EQ(run("GetProjectDefaultVoice", json::array())["key"], "kok-en");
  // The project's voice list now leads the default-voice choice.
  EXPECT_EQ(run("GetDefaultVoiceKey", {"de"}), "sys-de");
  // With no language given, the first project voice, kok-fr, is chosen over the project's default
  // voice kok-en. With "de", the listed sys-de matches the language.
  EXPECT_EQ(run("GetDefaultVoiceKey", {""}), "kok-fr");

  // Back in normal mode, Bob's cell takes Bob's role voice, sys-de with pitch 0.9.
  json back = run("ToggleScriptMode", {"s.txt", false});
  EXPECT_EQ(back["mode"], "normal");
  EXPECT_EQ(stored("s.txt")["cells"][1]["voiceParams"].dump(),
            R"({"voiceKey":"sys-de","speed":1,"pitch":0.9,"volume":1})");
}

// Twelve lines spoken by Narrator, Alice and Bob. The "(laughs)" at the start of a cue stays part
// of its text.
const char* kEnglishScript =
    "Narrator: The station was empty when the last train pulled in.\n"
    "Alice: Is this the right platform?\n"
    "Bob: It is, if you are going north.\n"
    "Alice: I was told the train left an hour ago.\n"
    "Bob: (laughs) Trains here never leave on time.\n"
    "Narrator: A bell rang somewhere in the dark.\n"
    "Alice: Then I still have a chance.\n"
    "Bob: You do. Do you have a ticket?\n"
    "Alice: Only this old one from my grandmother.\n"
    "Bob: That will do. Nobody checks anymore.\n"
    "Narrator: They climbed aboard together.\n"
    "Alice: Thank you, Bob.\n";

// Times and web addresses at the start of lines make no script: the import
// asks no question, and either answer keeps every line's whole text. Real
// scripts keep their roles.
TEST_F(ScriptModeTest, TimesAndAddressesAreNoSpeakersUnderEitherAnswer) {
  // Each text is imported twice, once answered "normal" and once "script". roles is empty when the
  // text is no script.
  struct Case {
    const char* label;
    std::string text;
    bool script;
    std::string roles;  // the role names, in order, when it is a script
  } cases[] = {
      {"itinerary", "09:00 Breakfast at the hotel.\n10:30 Walk to the old harbour.\n12:00 Lunch by the water.\n", false,
       ""},
      {"links", "https://example.com/maps\nhttp://example.org/tickets\nmailto:info@example.com\n", false, ""},
      {"paragraph with an address", "See https://example.com for a map.\n", false, ""},
      {"dialogue", "Alice: Good morning.\nBob: Morning, Alice.\nAlice: Coffee?\n", true, "auto-narrator Alice Bob"},
      {"script with a narrator", "Narrator: It was late.\nAlice: Meet me at\n10:30 by the harbour.\nBob: Fine.\n", true,
       "Narrator Alice Bob"},
  };
  const stdfs::path outside = tmp_ / "incoming";
  int n = 0;
  for (const Case& c : cases) {
    // n runs over both answers, so case k gets doc(2k) and doc(2k+1). The fifth case answered
    // "script" is therefore doc9, checked at the end.
    for (const std::string answer : {"normal", "script"}) {
      SCOPED_TRACE(std::string(c.label) + " answered " + answer);
      const std::string name = "doc" + std::to_string(n++) + ".txt";
      writeText(outside / name, c.text);
      // An ordinary import. Its detectedScript flag says whether the page would ask the script
      // question, and a missing flag counts as false.
      json imported = call("ImportFileFromPath", {(outside / name).string(), ""});
      EXPECT_EQ(imported.value("detectedScript", false), c.script);
      call("InitFileMode", {name, answer, "en"});
      json file = stored(name);
      std::string texts, roles;
      for (const auto& cell : file["cells"]) texts += cell["text"].get<std::string>() + "\n";
      // A document with null roles contributes no names.
      for (const auto& r : file["roles"].is_array() ? file["roles"] : json::array())
        roles += (roles.empty() ? "" : " ") + r["name"].get<std::string>();
      // Text that is no script ends in normal mode under either answer, without scriptCapable or
      // roles. Cell texts joined with newlines rebuild the input line for line.
      if (!c.script) {
        EXPECT_EQ(file["mode"], "normal");
        EXPECT_FALSE(file.contains("scriptCapable"));
        EXPECT_EQ(texts, c.text);
        EXPECT_EQ(roles, "");
        continue;
      }
      EXPECT_EQ(file["mode"], answer);
      EXPECT_EQ(file["scriptCapable"], true);
      // A dialogue without a narrator line gets "auto-narrator" before the speakers. A named
      // Narrator takes that place instead.
      EXPECT_EQ(roles, c.roles);
    }
  }
  // The time inside the script is the narrator's, whole.
  EXPECT_EQ(stored("doc9.txt")["cells"][2].dump(),
            R"({"id":"dialogue1_2","text":"10:30 by the harbour.","status":"idle","role":"Narrator"})");
}

// Texts whose lines begin with a label once each (itineraries, prose with
// speech verbs, a contact page, a list of labelled links) are no scripts:
// the import asks no question, and either answer keeps every word. Speakers
// that recur make a script, with the names as roles.
TEST_F(ScriptModeTest, LabelsOnceEachAreNoSpeakersUnderEitherAnswer) {
  struct Case {
    const char* label;
    std::string text;
    std::string roles;  // the role names, in order, when it is a script
  } cases[] = {
      {"German itinerary",
       "Reiseplan\nMontag: Ankunft in Wien und Stadtrundgang.\n9.00 Uhr: Frühstück im Hotel.\n"
       "14.00 Uhr: Museum der Stadt.\nDienstag: Ausflug in die Wachau.\n9.00 Uhr: Abfahrt am Bahnhof.\n",
       ""},
      {"French itinerary",
       "Lundi : arrivée à Lyon.\n9 h 30 : visite du vieux quartier.\n12 h : déjeuner.\n"
       "Mardi : excursion à Annecy.\n9 h 30 : départ en car.\n",
       ""},
      {"German prose with speech verbs",
       "Es war ein kalter Morgen, als wir das Haus verließen.\nEr sagte: „Wir müssen uns beeilen.“\n"
       "Sie rief: „Warte auf mich!“\nDer Weg zum Bahnhof war lang und dunkel.\n"
       "Ich dachte: Hoffentlich fährt der Zug noch.\n",
       ""},
      {"Polish prose", "Był późny wieczór.\nRzekł: „Idziemy.”\nUwaga: drzwi zamykają się o północy.\n", ""},
      {"Spanish prose",
       "Llegamos tarde a la estación.\nÉl dijo: «Ya se fue el tren».\nNota: el último sale a las once.\n", ""},
      {"contact page",
       "Kontakt\nAdresse: Hauptstraße 5, 10115 Berlin\nTelefon: 030 1234567\nE-Mail: info@example.de\n"
       "Web: www.example.de\n",
       ""},
      {"labelled links",
       "Useful links\nMaps: https://example.com/maps\nTrains: https://example.com/trains\n"
       "The trains leave every hour from the main station.\nTickets can be bought on board.\n",
       ""},
      {"play with recurring speakers",
       "ANNA: Wo warst du?\nPETER: Im Garten.\nANNA: Den ganzen Tag?\nPETER: (lacht) Fast.\nBOTE: Ein Brief!\n",
       "auto-narrator ANNA PETER BOTE"},
      {"interview",
       "Q: When did you start writing?\nA: When I was twelve.\nQ: And why?\nA: Nobody else told the stories I "
       "wanted.\n",
       "auto-narrator Q A"},
  };
  const stdfs::path outside = tmp_ / "incoming";
  int n = 0;
  for (const Case& c : cases) {
    // A case is a script exactly when it lists roles.
    const bool script = !c.roles.empty();
    for (const std::string answer : {"normal", "script"}) {
      SCOPED_TRACE(std::string(c.label) + " answered " + answer);
      const std::string name = "labels" + std::to_string(n++) + ".txt";
      writeText(outside / name, c.text);
      json imported = call("ImportFileFromPath", {(outside / name).string(), ""});
      EXPECT_EQ(imported.value("detectedScript", false), script);
      call("InitFileMode", {name, answer, "en"});
      json file = stored(name);
      std::string texts, roles;
      for (const auto& cell : file["cells"]) texts += cell["text"].get<std::string>() + "\n";
      for (const auto& r : file["roles"].is_array() ? file["roles"] : json::array())
        roles += (roles.empty() ? "" : " ") + r["name"].get<std::string>();
      // Roles are compared under both answers. A script answered "normal" still stores its roles
      // for later.
      EXPECT_EQ(roles, c.roles);
      if (!script) {
        // Every word, in its paragraphs as the import made them.
        std::string words;
        // Newlines become spaces on both sides, so the import may group lines into cells as it
        // likes. Every character must still be kept in order.
        for (char ch : c.text) words += ch == '\n' ? ' ' : ch;
        std::string kept;
        for (char ch : texts) kept += ch == '\n' ? ' ' : ch;
        EXPECT_EQ(kept, words);
        EXPECT_EQ(file["mode"], "normal");
        EXPECT_FALSE(file.contains("scriptCapable"));
        continue;
      }
      EXPECT_EQ(file["mode"], answer);
      // One cue per line: in script mode without its speaker's name, in normal mode whole.
      const bool interview = c.label == std::string("interview");
      // One cell per line: the interview has 4 lines and the play 5.
      EXPECT_EQ(file["cells"].size(), interview ? 4u : 5u);
      if (answer == "normal") {
        EXPECT_EQ(texts, c.text);
        continue;
      }
      // In script mode, the second cue has lost its speaker prefix, and the speaker has become its
      // role.
      EXPECT_EQ(file["cells"][1]["text"], interview ? "When I was twelve." : "Im Garten.");
      EXPECT_EQ(file["cells"][1]["role"], interview ? "A" : "PETER");
    }
  }
}

// The words of a text, or of a document's cells with their role names (the
// role for unprefixed text is no word), colons taken for blanks; sorted.
std::vector<std::string> wordsOf(const std::string& text) {
  std::string t = text;
  // Both colon forms are replaced with a space, each occurrence in turn, using the matched form's
  // own byte length.
  for (std::string_view colon : {"：", ":"})
    for (size_t at; (at = t.find(colon)) != std::string::npos;) t.replace(at, colon.size(), " ");
  std::vector<std::string> out;
  std::istringstream in(t);
  for (std::string w; in >> w;) out.push_back(w);
  // Sorting makes the comparison ignore order. For example, "Alice: Hi there" gives "Alice", "Hi",
  // "there".
  std::sort(out.begin(), out.end());
  return out;
}
// A speaker name stripped from a cue is added back from its role, so the words match the source
// text. For example, a cell with role "Zutaten" and text "200 g Mehl" gives "Zutaten 200 g Mehl".
// Text spoken by "auto-narrator" adds no name.
std::vector<std::string> wordsOfCells(const json& file) {
  std::string all;
  for (const auto& c : file["cells"]) {
    const std::string role = c.value("role", "");
    if (!role.empty() && role != "auto-narrator") all += role + " ";
    all += c["text"].get<std::string>() + "\n";
  }
  return wordsOf(all);
}

// Texts whose labels recur are asked the script question. "Normal mode"
// keeps every line whole in its cell, labels included, and keeps the roles
// for script mode, which a later switch parses into cues; "Script mode"
// gives the cues at once. Under either answer every word is in a cell (its
// text or its role) and no cell is empty; a parenthesis that opens a cue
// stays in its text.
TEST_F(ScriptModeTest, RecurringLabelsKeepEveryWordUnderEitherAnswer) {
  struct Case {
    const char* label;
    std::string text;
    // The roles in order. "Er sagte" shows that a role name may contain a space. A line with no
    // speaker, like "(Pause.)", brings "auto-narrator" after the speakers found before it.
    std::string roles;  // the role names, in order
  } cases[] = {
      {"German recipes",
       "Pfannkuchen\nZutaten: 200 g Mehl, 2 Eier, 300 ml Milch\nZubereitung: Alles verrühren und ausbacken.\n"
       "Tipp: Mit Zucker servieren.\nKartoffelsuppe\nZutaten: 500 g Kartoffeln, 1 Zwiebel\n"
       "Zubereitung: Kochen und pürieren.\nTipp: Mit Petersilie bestreuen.\n",
       "auto-narrator Zutaten Tipp"},  // "Zubereitung" is longer than a speaker's name
      {"minutes",
       "Minutes of the board\nPresent: Anna, Ben, Carla\nDecision: The roof is repaired in June.\n"
       "Decision: The garden stays.\nAction: Ben asks for quotes.\nAction: Anna writes to the owners.\n"
       "Action: Carla books the hall.\n",
       "auto-narrator Present Decision Action"},
      {"Japanese itinerary",
       "旅程\n午前：寺を見学する。\n午後：市場で昼食。\n夜：温泉。\n二日目\n午前：城へ行く。\n午後：美術館。\n",
       "auto-narrator 午前 午後 夜"},
      {"release notes",
       "Version 2.1\nAdded: Dark mode.\nFixed: Crash on start.\nVersion 2.0\nAdded: Export to PDF.\nFixed: Slow "
       "search.\n",
       "auto-narrator Added Fixed"},
      {"novel excerpt", "Es war spät.\nEr sagte: Wir gehen jetzt.\nSie schwieg.\nEr sagte: Dann eben allein.\n",
       "auto-narrator Er sagte"},
      {"play with directions",
       "JONAS: (schaut auf die Uhr) Vor zehn Minuten.\nMARIE: Und jetzt?\n(Pause.)\nJONAS: Jetzt gehen wir.\n"
       "MARIE: (1) der Preis, (2) der Garten\nJONAS: (In 2019 gab es eine Flut.) Also auch der Keller.\n",
       "JONAS MARIE auto-narrator"},
  };
  const stdfs::path outside = tmp_ / "incoming";
  int n = 0;
  for (const Case& c : cases) {
    std::string lines;
    std::istringstream in(c.text);
    for (std::string line; std::getline(in, line);) lines += line + "\n";
    for (const std::string answer : {"normal", "script"}) {
      SCOPED_TRACE(std::string(c.label) + " answered " + answer);
      const std::string name = "recurring" + std::to_string(n++) + ".txt";
      writeText(outside / name, c.text);
      json imported = call("ImportFileFromPath", {(outside / name).string(), ""});
      // Every case must be detected, so each answer has to keep every word.
      ASSERT_EQ(imported.value("detectedScript", false), true);
      call("InitFileMode", {name, answer, "en"});
      json file = stored(name);
      EXPECT_EQ(file["mode"], answer);
      EXPECT_EQ(file["scriptCapable"], true);
      std::string roles;
      for (const auto& r : file["roles"]) roles += (roles.empty() ? "" : " ") + r["name"].get<std::string>();
      EXPECT_EQ(roles, c.roles);
      // No cell is left empty under either answer.
      for (const auto& cell : file["cells"]) EXPECT_NE(cell["text"], "") << cell.dump();
      if (answer == "normal") {
        // Each line whole in its own cell, spoken in the document's voice.
        std::string texts;
        for (const auto& cell : file["cells"]) {
          texts += cell["text"].get<std::string>() + "\n";
          EXPECT_FALSE(cell.contains("role")) << cell.dump();
          // Normal-mode cells carry no role and speak the default "en" voice, kok-en.
          EXPECT_EQ(cell["voiceParams"]["voiceKey"], "kok-en");
        }
        EXPECT_EQ(texts, c.text);
        // Script mode chosen later gives the roles.
        EXPECT_EQ(call("ToggleScriptMode", {name, true})["mode"], "script");
        file = stored(name);
        for (const auto& cell : file["cells"]) {
          EXPECT_NE(cell["text"], "") << cell.dump();
          EXPECT_NE(cell.value("role", ""), "") << cell.dump();
        }
        roles.clear();
        for (const auto& r : file["roles"]) roles += (roles.empty() ? "" : " ") + r["name"].get<std::string>();
        EXPECT_EQ(roles, c.roles);
      }
      // Whether words sit in the text or in the role, the sorted words equal those of the source.
      EXPECT_EQ(wordsOfCells(file), wordsOf(c.text));
    }
  }
  // A switch back and forth parses no more: the cues stay as they are.
  const json cues = stored("recurring0.txt")["cells"];
  // recurring0 is the German recipes answered "normal" and already switched once. Another round
  // trip must give the same cues.
  call("ToggleScriptMode", {"recurring0.txt", false});
  call("ToggleScriptMode", {"recurring0.txt", true});
  json again = stored("recurring0.txt")["cells"];
  // voiceParams are dropped before comparing, because normal mode writes role voices into the
  // cells. The ids, texts, statuses and roles must match.
  for (auto& c : again) c.erase("voiceParams");
  json want = cues;
  for (auto& c : want) c.erase("voiceParams");
  EXPECT_EQ(again, want);
  EXPECT_EQ(stored("recurring0.txt")["cells"][1]["text"], "200 g Mehl, 2 Eier, 300 ml Milch");
  EXPECT_EQ(stored("recurring0.txt")["cells"][1]["role"], "Zutaten");
}

// A script whose narrator has a name has no role for unprefixed text; a line
// the page adds there with nothing selected has the role "auto-narrator" and
// speaks as the narrator. The documents as the page reads them are kept in a
// fixture that the page's tests read too (PELL_UPDATE_GOLDEN=1 rewrites it).
TEST_F(ScriptModeTest, AnAddedLineSpeaksAsTheNamedNarrator) {
  const stdfs::path outside = tmp_ / "incoming";
  // Imports the text as an outside file, then sets script mode with the "en" interface language.
  auto importScript = [&](const std::string& name, const std::string& text) {
    writeText(outside / name, text);
    call("ImportFileFromPath", {(outside / name).string(), ""});
    call("InitFileMode", {name, "script", "en"});
  };
  json golden;
  // Each word stands as the first speaker's name. GetScriptRoles shows whether that name takes the
  // narrator's place. The results go into the golden fixture.
  for (const char* word : {"Narrator", "Erzähler", "Narrador", "Рассказчик", "ナレーター", "旁白", "NARRATOR"}) {
    const std::string name = std::string(word) + ".txt";
    importScript(name, std::string(word) + ": It was late.\nAlice: Good night.\n");
    golden["narratorRoles"][word] = call("GetScriptRoles", {name});
  }
  // With no narrator line, the roles come out with "auto-narrator" for comparison in the fixture.
  importScript("unnamed.txt", "Alice: Good night.\nBob: Sleep well.\nAlice: Sweet dreams.\n");
  golden["narratorRoles"]["(none)"] = call("GetScriptRoles", {"unnamed.txt"});

  // The play: voices for both roles, then a line added at the end as the page adds it.
  importScript("Play.txt", "Erzähler: It was late.\nAlice: Good night.\n");
  call("UpdateRoleVoice", {"Play.txt", "Erzähler", R"({"voiceKey":"system:en_US:English","speed":1.5})"});
  call("UpdateRoleVoice", {"Play.txt", "Alice", R"({"voiceKey":"system:en_US:English"})"});
  // Inserts an empty, stale cell with role "auto-narrator" after the last cue, as the page does,
  // then gives it text in a second delta.
  call("SaveCellsDelta",
       {"Play.txt", R"({"updated":[],"inserted":[{"cell":{"id":"1700000000000","text":"","status":"stale",)"
                    R"("role":"auto-narrator"},"afterId":"dialogue1_1"}],"deleted":[]})"});
  call("SaveCellsDelta", {"Play.txt", R"({"updated":[{"id":"1700000000000","text":"And then it rained.",)"
                                      R"("status":"stale"}],"inserted":[],"deleted":[]})"});
  json open = call("OpenFile", {"Play.txt"});
  // updatedAt and sourcePath are overwritten with fixed values, so the fixture does not depend on
  // the time of the run or on the scratch path.
  open["updatedAt"] = "2026-01-01T00:00:00Z";
  open["sourcePath"] = "/source/Play.txt";
  // The open answer and the first chunk of up to 50 cells go into the fixture. The chunk has the
  // two imported cues plus the added line.
  golden["play"] = {{"open", open}, {"chunk", call("GetFileChunk", {"Play.txt", 0, 50})}};
  ASSERT_EQ(golden["play"]["chunk"]["cells"].size(), 3u);

  const stdfs::path fixture = testing::fixturePath("script_named_narrator.json");
  // With PELL_UPDATE_GOLDEN=1 the fixture is rewritten before the comparison, so that run passes
  // and the new file can be checked in.
  if (const char* up = std::getenv("PELL_UPDATE_GOLDEN"); up && std::string(up) == "1")
    writeText(fixture, golden.dump(2) + "\n");
  EXPECT_EQ(golden.dump(2) + "\n", testing::readFixture("script_named_narrator.json"));

  // Re-voicing the narrator makes the added line's audio out of date.
  call("SaveCellsDelta", {"Play.txt", R"({"updated":[{"id":"1700000000000","status":"done"}],)"
                                      R"("inserted":[],"deleted":[]})"});
  // The added line speaks as the narrator Erzähler, so a change to Alice's voice leaves it done.
  call("UpdateRoleVoice", {"Play.txt", "Alice", R"({"speed":1.2})"});
  EXPECT_EQ(stored("Play.txt")["cells"][2]["status"], "done");
  call("UpdateRoleVoice", {"Play.txt", "Erzähler", R"({"speed":1.25})"});
  EXPECT_EQ(stored("Play.txt")["cells"][2]["status"], "stale");
  // In normal mode it keeps the narrator's voice.
  call("ToggleScriptMode", {"Play.txt", false});
  // In normal mode the added line takes the narrator's voice, including the new speed 1.25.
  EXPECT_EQ(stored("Play.txt")["cells"][2]["voiceParams"].dump(),
            R"({"voiceKey":"system:en_US:English","speed":1.25,"pitch":1,"volume":1})");
}

TEST_F(ScriptModeTest, ImportAsScript) {
  // With "fr" as the interface language, prose gets kok-fr as its default voice.
  writeText(dataDir() / "settings.json", R"({"language":"fr"})");
  const stdfs::path outside = tmp_ / "incoming";
  writeText(outside / "Station.txt", kEnglishScript);
  writeText(outside / "Prose.txt", "It rained all day.\n\nIn the evening the sky cleared.\n");

  json answer = call("ImportAsScript", {(outside / "Station.txt").string()});
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  // Same key order as InitFileMode's answer, with scriptCapable last.
  EXPECT_EQ(keys, (std::vector<std::string>{"fileName", "mode", "roles", "cells", "defaultVoiceParams", "originalMd5",
                                            "updatedAt", "scriptCapable"}));
  EXPECT_EQ(answer["fileName"], "Station.txt");
  EXPECT_EQ(answer["mode"], "script");
  EXPECT_EQ(answer["cells"], json::array());
  // originalMd5 is the MD5 of the source file as it lay outside the project.
  EXPECT_EQ(answer["originalMd5"], digest::fileMd5(outside / "Station.txt"));
  EXPECT_EQ(answer["roles"].dump(), R"([{"name":"Narrator","voiceKey":"","speed":1,"pitch":1,"volume":1},)"
                                    R"({"name":"Alice","voiceKey":"","speed":1,"pitch":1,"volume":1},)"
                                    R"({"name":"Bob","voiceKey":"","speed":1,"pitch":1,"volume":1}])");

  json file = stored("Station.txt");
  EXPECT_EQ(file["mode"], "script");
  EXPECT_EQ(file["sourcePath"], (outside / "Station.txt").string());
  EXPECT_EQ(file["scriptCapable"], true);
  // detectedScript belongs to the import's answer only and is not stored with the record.
  EXPECT_FALSE(file.contains("detectedScript"));
  ASSERT_EQ(file["cells"].size(), 12u);
  // Cue ids are dialogue1_<index>. The speaker prefix is stripped into the role, and "(laughs)"
  // stays in the text.
  EXPECT_EQ(
      file["cells"][0].dump(),
      R"({"id":"dialogue1_0","text":"The station was empty when the last train pulled in.","status":"idle","role":"Narrator"})");
  EXPECT_EQ(file["cells"][4].dump(),
            R"({"id":"dialogue1_4","text":"(laughs) Trains here never leave on time.","status":"idle","role":"Bob"})");
  EXPECT_EQ(file["cells"][11].dump(),
            R"({"id":"dialogue1_11","text":"Thank you, Bob.","status":"idle","role":"Alice"})");
  EXPECT_FALSE(stdfs::exists(project_ / "Station.txt")) << "the source is not copied";

  // Prose ends in normal mode with the interface language's voice.
  json prose = call("ImportAsScript", {(outside / "Prose.txt").string()});
  // ImportAsScript on prose still gives a normal document, with kok-fr on the default voice and on
  // every cell.
  EXPECT_EQ(prose["mode"], "normal");
  EXPECT_EQ(prose["defaultVoiceParams"].dump(), R"({"voiceKey":"kok-fr","speed":1,"pitch":1,"volume":1})");
  EXPECT_FALSE(prose.contains("scriptCapable"));
  const json proseFile = stored("Prose.txt");
  for (const auto& c : proseFile["cells"]) EXPECT_EQ(c["voiceParams"]["voiceKey"], "kok-fr");

  // A missing path fails, with the path in the message. An empty path leaves nothing after the
  // prefix.
  EXPECT_EQ(callError("ImportAsScript", {(outside / "none.txt").string()}),
            "source file not found: " + (outside / "none.txt").string());
  EXPECT_EQ(callError("ImportAsScript", {""}), "source file not found: ");
  App none;
  try {
    // Called directly, not through the bindings, with a project-less App. Its message, "no project
    // open", differs from that of the project-voice bindings.
    importAsScript(none, (outside / "Prose.txt").string());
    ADD_FAILURE() << "imported without a project";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "no project open");
  }
}

// The script import is the user's word that the text is a script: verse and
// hard-wrapped speeches, whose speakers' lines are fewer than the share an
// ordinary import asks, open in script mode with their roles.
TEST_F(ScriptModeTest, ImportAsScriptReadsSpeechesOverSeveralLines) {
  struct Case {
    const char* label;
    std::string text;
    std::string roles;
    // The expected cue count: one per speech, however many lines the speech spans.
    size_t cells;
  } cases[] = {
      {"verse",
       "ROMEO:\nBut soft, what light through yonder window breaks?\nIt is the east, and Juliet is the sun.\n"
       "Arise, fair sun, and kill the envious moon,\nWho is already sick and pale with grief.\n\n"
       "JULIET:\nO Romeo, Romeo, wherefore art thou Romeo?\nDeny thy father and refuse thy name,\n"
       "Or if thou wilt not, be but sworn my love,\nAnd I'll no longer be a Capulet.\n\n"
       "ROMEO:\nShall I hear more, or shall I speak at this?\nTis but thy name that is my enemy;\n"
       "Thou art thyself, though not a Montague.\nWhat's Montague? It is nor hand, nor foot,\n\n"
       "JULIET:\nGood night, good night!\n",
       "auto-narrator ROMEO JULIET", 4},
      {"hard-wrapped",
       "HAMLET: To be, or not to be, that is the question:\nWhether 'tis nobler in the mind to suffer\n"
       "The slings and arrows of outrageous fortune,\nOr to take arms against a sea of troubles\n"
       "OPHELIA: Good my lord,\nHow does your honour for this many a day?\nI have remembrances of yours,\n"
       "That I have longed long to re-deliver;\nI pray you, now receive them.\nHAMLET: No, not I;\n"
       "I never gave you aught.\nOPHELIA: My honoured lord, you know right well you did,\n"
       "And with them words of so sweet breath composed\nAs made the things more rich. Their perfume lost,\n"
       "Take these again; for to the noble mind\nRich gifts wax poor when givers prove unkind.\n"
       "There, my lord.\nHAMLET: Ha, ha! Are you honest?\n",
       "auto-narrator HAMLET OPHELIA", 5},
  };
  const stdfs::path outside = tmp_ / "incoming";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = std::string(c.label) + ".txt";
    writeText(outside / name, c.text);
    // An ordinary import asks no question.
    writeText(outside / ("plain-" + name), c.text);
    // The copy under "plain-" goes through an ordinary import, which must not flag these texts as
    // scripts.
    EXPECT_FALSE(
        call("ImportFileFromPath", {(outside / ("plain-" + name)).string(), ""}).value("detectedScript", false));

    json answer = call("ImportAsScript", {(outside / name).string()});
    EXPECT_EQ(answer["mode"], "script");
    EXPECT_EQ(answer["scriptCapable"], true);
    json file = stored(name);
    std::string roles;
    for (const auto& r : file["roles"]) roles += (roles.empty() ? "" : " ") + r["name"].get<std::string>();
    EXPECT_EQ(roles, c.roles);
    EXPECT_EQ(file["cells"].size(), c.cells);
    for (const auto& cell : file["cells"]) EXPECT_NE(cell["text"], "") << cell.dump();
    // Joining a speech's lines into one cue must drop no word. The dumped cells show the
    // difference when it fails.
    EXPECT_EQ(wordsOfCells(file), wordsOf(c.text)) << file["cells"].dump(1);
  }
  // The last JULIET speech is a single line and forms cue 3. The ids of this parse start with
  // "dialogue2_".
  EXPECT_EQ(stored("verse.txt")["cells"][3].dump(),
            R"({"id":"dialogue2_3","text":"Good night, good night!","status":"idle","role":"JULIET"})");
}

TEST_F(ScriptModeTest, ImportAsScriptUnderConcurrentCallsFinishes) {
  const stdfs::path outside = tmp_ / "incoming";
  for (int i = 0; i < 4; ++i) {
    writeText(outside / ("Script" + std::to_string(i) + ".txt"), kEnglishScript);
    writeText(outside / ("Prose" + std::to_string(i) + ".txt"), "Plain prose, line one.\n\nAnd a second paragraph.\n");
  }
  // Every operation that takes the application mutex or reads the project,
  // run against the imports from many threads at once.
  auto work = [&](int t) {
    for (int round = 0; round < 3; ++round) {
      const std::string n = std::to_string((t + round) % 4);
      call("ImportAsScript", {(outside / ("Script" + n + ".txt")).string()});
      call("ImportAsScript", {(outside / ("Prose" + n + ".txt")).string()});
      call("GetScriptRoles", {"Script" + n + ".txt"});
      call("GetDefaultVoiceKey", {"en"});
      call("AddProjectVoice", {t % 2 ? "kok-en" : "sys-de"});
      call("GetProjectInfo", json::array());
      call("ToggleScriptMode", {"Script" + n + ".txt", round % 2 == 0});
      call("InitFileMode", {"Prose" + n + ".txt", "normal", ""});
      call("GetProjectVoices", json::array());
      // Reopens the same project while other threads are still working on its documents.
      call("OpenProject", {project_.string()});
    }
  };
  // The threads run inside an async task, so the test can stop waiting for them after a time
  // limit.
  auto all = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back(work, t);
    for (auto& th : threads) th.join();
  });
  // After 60 seconds the run counts as deadlocked. Output is flushed and the process ends with
  // _Exit, since destroying the joinable threads would otherwise terminate or hang.
  if (all.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "concurrent calls did not finish: a lock is held twice";
    std::fflush(nullptr);
    std::_Exit(1);  // the stuck threads cannot be joined
  }
  all.get();
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    // Whatever toggles interleaved, each script document keeps its 12 cues, and each prose
    // document ends in normal mode.
    EXPECT_EQ(stored("Script" + n + ".txt")["cells"].size(), 12u);
    EXPECT_EQ(stored("Prose" + n + ".txt")["mode"], "normal");
  }
}

TEST_F(ScriptModeTest, ImportWaitsForAnAnnouncedVoiceImportWithoutHoldingTheProject) {
  // The speech server has just started: its voices are announced but not yet
  // in the catalogue. The import waits for them, and meanwhile other document
  // operations (which take the application mutex) go on.
  sql("DELETE FROM voices");
  const stdfs::path outside = tmp_ / "incoming";
  writeText(outside / "Prose.txt", "It rained all day.\n");
  // While this object exists, the import has not finished within 300 ms, as checked below.
  auto announced = std::make_unique<VoiceImportAnnounced>();
  auto import = std::async(std::launch::async, [&] { return importAsScript(app, (outside / "Prose.txt").string()); });
  // The import is waiting for the voices: the mutex stays free meanwhile.
  ASSERT_EQ(import.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  {
    // try_to_lock succeeds only if no other thread holds app.mu, so the waiting import is not
    // holding it.
    std::unique_lock lk(app.mu, std::try_to_lock);
    EXPECT_TRUE(lk.owns_lock()) << "the import holds the application mutex while it waits for the voices";
  }
  // The voice is inserted before the announcement object is destroyed, so the import finds sys-en
  // once it stops waiting.
  sql("INSERT INTO voices (key, type, name, lang, engine) VALUES ('sys-en', 'system', 'S', 'en', NULL)");
  announced.reset();
  const FileData d = import.get();
  EXPECT_EQ(d.defaultVoiceParams.voiceKey, "sys-en");
}

// A document stored without any voice while the catalogue could not name one
// gets its voice when it is opened later: after a quit or a project switch
// that came before the voices did (the run's list of documents waiting for
// them is gone), and, opened again before the voices of the next run arrive,
// by their import. What the user set up, and what does not speak in normal
// mode, is left as it is.
TEST_F(ScriptModeTest, OpeningADocumentLeftWithoutAnyVoiceGivesItTheDefaultVoice) {
  // A first run: the catalogue is empty and the server's voices are to come.
  sql("DELETE FROM voices");
  store("Early.txt", textCells({"It rained.", "All day."}));
  {
    // InitFileMode runs while this object lives and the catalogue is empty, and it stores an empty
    // default key.
    VoiceImportExpected expected;
    call("InitFileMode", {"Early.txt", "normal", "en"});
  }
  ASSERT_EQ(stored("Early.txt")["defaultVoiceParams"]["voiceKey"], "");
  // The user had chosen, or has no normal-mode voice to get.
  const VoiceParams chosen{"kok-fr", 1.2, 1, 1};
  store("Chosen.txt", textCells({"One.", "Two."}), std::nullopt, chosen, "normal");
  store("OneCell.txt", {cell("c0", "One.", "idle", "", chosen), cell("c1", "Two.")}, std::nullopt,
        VoiceParams::neutral(), "normal");
  store("Script.txt", {cell("c0", "Hi.", "idle", "Ann"), cell("c1", "Bye.", "idle", "Bob")},
        std::vector<Role>{{"Ann", "", 1, 1, 1}, {"Bob", "", 1, 1, 1}}, VoiceParams::neutral(), "script");
  store("NoMode.txt", textCells({"Not yet opened."}));
  // With no voice at all, and none to come, opening changes nothing.
  const json early = call("OpenFile", {"Early.txt"});
  // With no voice in the catalogue and no import expected, opening leaves the key empty.
  EXPECT_EQ(early["defaultVoiceParams"]["voiceKey"], "");

  // The project switched away and back (a relaunch looks the same to the
  // document), and a later run imported the voices.
  const stdfs::path other = tmp_ / "other";
  stdfs::create_directories(other);
  // Switching to another project and back stands for a relaunch.
  openProject(app, other.string());
  openProject(app, project_.string());
  sql("INSERT INTO voices (key, type, name, lang, engine) VALUES ('kok-en', 'kokoro', 'Kay', 'en_US', 'kokoro')");
  std::map<std::string, std::string> before;
  // The raw files are taken after the voices exist and before any is opened, so each reopening can
  // be compared byte for byte.
  for (const char* name : {"Chosen.txt", "OneCell.txt", "Script.txt", "NoMode.txt"}) before[name] = rawFile(name);

  // Opening Early.txt now fills in kok-en on the document and on each of its cells, and stores the
  // result.
  const json opened = call("OpenFile", {"Early.txt"});
  EXPECT_EQ(opened["defaultVoiceParams"]["voiceKey"], "kok-en");
  const json early2 = stored("Early.txt");
  EXPECT_EQ(early2["defaultVoiceParams"]["voiceKey"], "kok-en");
  for (const json& c : early2["cells"]) EXPECT_EQ(c["voiceParams"]["voiceKey"], "kok-en") << c.dump();
  for (const auto& [name, raw] : before) {
    SCOPED_TRACE(name);
    call("OpenFile", {name});
    EXPECT_EQ(rawFile(name), raw);
  }

  // Opened in a run whose voices are still to come: their import fills it.
  store("Later.txt", textCells({"Snow."}), std::nullopt, VoiceParams::neutral(), "normal");
  // The catalogue is emptied again for a run whose voices are still to come.
  sql("DELETE FROM voices");
  {
    VoiceImportExpected expected;
    // Opened while an import is expected, the document still answers with an empty key.
    EXPECT_EQ(call("OpenFile", {"Later.txt"})["defaultVoiceParams"]["voiceKey"], "");
    sql("INSERT INTO voices (key, type, name, lang, engine) VALUES ('kok-en', 'kokoro', 'Kay', 'en_US', 'kokoro')");
    const size_t sent = events.count();
    // fillAwaitingDefaultVoices gives the waiting document its voice and emits at least one event.
    fillAwaitingDefaultVoices(app);
    EXPECT_GT(events.count(), sent) << "the page was not told";
  }
  // Both the default voice and the cell's voice hold kok-en once the expected import is over.
  EXPECT_EQ(stored("Later.txt")["defaultVoiceParams"]["voiceKey"], "kok-en");
  EXPECT_EQ(stored("Later.txt")["cells"][0]["voiceParams"]["voiceKey"], "kok-en");
}

}  // namespace
}  // namespace pell
