// Designed voices against a scripted speech server (an outside peer on
// loopback) with a real catalogue database and real files.
#include "voices/designed_voices.h"

#include <httplib.h>

#include "base/base64.h"
#include "core/app.h"
#include "core/bindings.h"
#include "support/catalogue_fixture.h"
#include "support/fake_log_service.h"
#include "support/loopback_http.h"
#include "support/speech_support.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using testing::CatalogueTest;
using testing::Rows;
using testing::writeText;

// Serves candidates: GET /tmp/{id}/qvz and /wav answer the set status and
// body; every request is recorded as "METHOD target", with the access token
// it showed.
class CandidateServer {
 public:
  CandidateServer() {
    // The second capture group (qvz or wav) is the key into answers_, while the candidate id in
    // the first group is visible only in the recorded target; a kind with no set answer gets 200
    // and "bytes of qvz" or "bytes of wav", which the save test reads back from disk.
    http_.server.Get(R"(/tmp/([^/]+)/(qvz|wav))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // record() takes and releases mu_ itself, so the lock here must come after that call,
      // because std::mutex is not recursive; handlers run on server threads while tests call
      // answer() from the test thread.
      std::lock_guard lk(mu_);
      auto it = answers_.find(std::string(req.matches[2]));
      res.status = it == answers_.end() ? 200 : it->second.first;
      res.set_content(it == answers_.end() ? "bytes of " + std::string(req.matches[2]) : it->second.second,
                      "application/octet-stream");
    });
    // A DELETE of a candidate always answers 200 with a small JSON body; tests only check whether
    // it was sent and in what order.
    http_.server.Delete(R"(/tmp/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("{\"ok\":true}", "application/json");
    });
    http_.start();
  }
  // An answer stays in effect for every later request of that kind until it is replaced, which is
  // why the failure test resets both kinds before each case.
  void answer(const std::string& what, int status, const std::string& body) {
    std::lock_guard lk(mu_);
    answers_[what] = {status, body};
  }
  // Returns a copy taken under the lock, so a test can index it while handler threads keep
  // appending.
  std::vector<std::string> log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  std::string url() const { return http_.url(); }
  // Parallel to log(): entry i is the X-TTS-Auth header of request i, or empty when that request
  // had none.
  std::vector<std::string> tokens() {
    std::lock_guard lk(mu_);
    return tokens_;
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lk(mu_);
    // req.target keeps the query string, so the tests can check the voice_key, lang and voice_type
    // parameters of the qvz download.
    log_.push_back(req.method + " " + req.target);
    tokens_.push_back(req.get_header_value("X-TTS-Auth"));
  }
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> log_;
  std::vector<std::string> tokens_;
  testing::LoopbackHttp http_;  // last: stops before the members its handlers use
};

// Cover bytes that begin with binary characters; the tests compare them byte for byte after the
// base64 round trip to disk.
const std::string kPng = "\x89PNG\r\n\x1a\nfake";

// For example, dataURL("image/webp", "W") gives "data:image/webp;base64,Vw==".
std::string dataURL(const std::string& type, const std::string& bytes) {
  return "data:" + type + ";base64," + base64::encode(bytes);
}

class DesignedVoicesTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    // Every request the saves make is later checked for this token, so it is set before any test
    // body runs.
    app.setTTSServerURL(server.url());
    app.setTTSAuthToken("design-token");
  }
  // The fields are voice type, candidate id, name, language, display text, prompt, cover, engine
  // and tags; the qwen3 tags are stored as "[]" in the row, so the "ignored" tag never reaches it.
  static DesignedVoiceRequest qwen(const std::string& id, const std::string& name) {
    return {"design", id, name, "zh-tw", "Chinese (Traditional)", "A warm voice", "👤", "qwen3", {"ignored"}};
  }
  static DesignedVoiceRequest ostrel(const std::string& id) {
    // Empty prompt and three tags, which an ostrel save keeps as a JSON array in the row.
    return {"design", id, "Elder", "en", "English", "", "👤", "ostrel", {"Female", "elderly", "british accent"}};
  }
  // The text the page receives: what() of whatever the operation throws.
  std::string errorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    // Empty when nothing throws, so an expected "" also matches a call that succeeds; an exception
    // not derived from std::exception escapes to the test.
    return "";
  }
  Rows row(const std::string& key) {
    // Columns come back in this order, so index 7 is cover, as used after the second Anna save.
    return sql(
        "SELECT type, name, lang, lang_display_text, default_voice, voice, preview, cover, engine, tags, "
        "styles, prompt FROM voices WHERE key = '" +
        key + "'");
  }
  stdfs::path voicesDir() const { return dataDir() / "voices"; }
  testing::EventLog events;  // before app: attached to it in the tests that watch events
  App app;
  // Declared last, so it is destroyed first, stopping the loopback server before app and events go
  // away.
  CandidateServer server;
};

TEST_F(DesignedVoicesTest, SavesAQwenCandidateThenDropsItOnTheServer) {
  auto r = qwen("c1", "Anna");
  r.cover = dataURL("image/png", kPng);
  // One save downloads qvz, then wav, into a folder named after the voice, writes the decoded
  // cover and inserts the row.
  saveDesignedVoice(app, r);
  const stdfs::path dir = voicesDir() / "design" / "Anna";
  // default_voice holds the qvz path, voice stays empty, preview holds the wav and cover holds the
  // written png; the tags sent as {"ignored"} are stored as "[]".
  EXPECT_EQ(row("design_c1"),
            (Rows{{"design", "Anna", "zh-tw", "Chinese (Traditional)", (dir / "voice.qvz").string(), "",
                   (dir / "voice.wav").string(), (dir / "cover.png").string(), "qwen3", "[]", "[]", "A warm voice"}}));
  EXPECT_EQ(*fs::readFile(dir / "voice.qvz"), "bytes of qvz");
  EXPECT_EQ(*fs::readFile(dir / "voice.wav"), "bytes of wav");
  EXPECT_EQ(*fs::readFile(dir / "cover.png"), kPng);
  // The drop comes last, after the row exists.
  EXPECT_EQ(server.log(), (std::vector<std::string>{"GET /tmp/c1/qvz?voice_key=design_c1&lang=zh-tw&voice_type=design",
                                                    "GET /tmp/c1/wav", "DELETE /tmp/c1"}));
  // Every request shows the token: the server's guard closes a connection
  // without it at its head deadline, even while its answer waits for a busy engine.
  EXPECT_EQ(server.tokens(), std::vector<std::string>(3, "design-token"));

  // The same name again gets a folder of its own; an empty name uses the id.
  saveDesignedVoice(app, qwen("c2", "Anna"));
  // A second "Anna" folder would collide, so the save picks "Anna_1".
  EXPECT_TRUE(stdfs::exists(voicesDir() / "design" / "Anna_1" / "voice.qvz"));
  // With no cover data the emoji from the request is stored unchanged.
  EXPECT_EQ(row("design_c2")[0][7], "👤");
  saveDesignedVoice(app, qwen("c3", ""));
  // An empty name falls back to the candidate id for the folder.
  EXPECT_TRUE(stdfs::exists(voicesDir() / "design" / "c3" / "voice.wav"));
}

TEST_F(DesignedVoicesTest, SavesAnOstrelCandidateWithItsTags) {
  // Goes through the binding table so the positional JSON argument order is checked as well.
  auto* h = allBindings().find("SaveDesignedVoice");
  ASSERT_NE(h, nullptr);
  const auto r = ostrel("c9");
  (*h)(app,
       json::array({r.voiceType, r.tmpId, r.name, r.lang, r.langDisplayText, r.prompt, r.cover, r.engine, r.tags}));
  // The ostrel layout nests by engine, type and language, and both the folder and the files take
  // the voice key.
  const stdfs::path dir = voicesDir() / "ostrel" / "design" / "en" / "design_c9";
  EXPECT_EQ(row("ostrel:design_c9"), (Rows{{"design", "Elder", "en", "English", (dir / "design_c9.qvz").string(), "",
                                            (dir / "design_c9.wav").string(), "👤", "ostrel",
                                            R"(["Female","elderly","british accent"])", "[]", ""}}));
  // The colon in "ostrel:design_c9" travels percent-encoded as %3A in the query.
  EXPECT_EQ(server.log().front(), "GET /tmp/c9/qvz?voice_key=ostrel%3Adesign_c9&lang=en&voice_type=design");
  EXPECT_EQ(server.log().back(), "DELETE /tmp/c9");
  // A second save of the same candidate is refused and keeps the first.
  EXPECT_EQ(errorOf([&] { saveDesignedVoice(app, r); }), "voice already saved: ostrel:design_c9");
  EXPECT_TRUE(stdfs::exists(dir / "design_c9.qvz"));
}

TEST_F(DesignedVoicesTest, RefusesNamesThatWouldLeaveTheVoicesFolder) {
  struct Case {
    const char* what;
    DesignedVoiceRequest r;
    std::string error;
  } cases[] = {
      {"engine",
       {"design", "c1", "A", "en", "", "", "", "kokoro", {}},
       R"(invalid design engine: "kokoro" (must be "qwen3" or "ostrel"))"},
      {"clone kind",
       {"clone", "c1", "A", "en", "", "", "", "qwen3", {}},
       R"(invalid voice type: "clone" (must be "design" or "custom"))"},
      {"kind as path",
       {"../../x", "c1", "A", "en", "", "", "", "ostrel", {}},
       R"(invalid voice type: "../../x" (must be "design" or "custom"))"},
      {"id with a slash",
       {"design", "../../etc", "A", "en", "", "", "", "qwen3", {}},
       R"(invalid candidate id: "../../etc")"},
      {"id with a query",
       {"design", "c1?x=1", "A", "en", "", "", "", "qwen3", {}},
       R"(invalid candidate id: "c1?x=1")"},
      {"empty id", {"design", "", "A", "en", "", "", "", "qwen3", {}}, R"(invalid candidate id: "")"},
      {"name up", {"design", "c1", "..", "en", "", "", "", "qwen3", {}}, R"(invalid voice name: "..")"},
      {"name with a slash",
       {"design", "c1", "a/../../b", "en", "", "", "", "qwen3", {}},
       R"(invalid voice name: "a/../../b")"},
      {"hidden name", {"design", "c1", ".cache", "en", "", "", "", "qwen3", {}}, R"(invalid voice name: ".cache")"},
      {"language as path",
       {"design", "c1", "A", "../../..", "", "", "", "ostrel", {}},
       R"(invalid language: "../../..")"},
      {"language with a query",
       {"design", "c1", "A", "en&voice_type=x", "", "", "", "qwen3", {}},
       R"(invalid language: "en&voice_type=x")"},
  };
  // Each case must be refused before any request, folder or row exists; the checks after the loop
  // cover all eleven cases together.
  for (auto& c : cases) {
    EXPECT_EQ(errorOf([&] { saveDesignedVoice(app, c.r); }), c.error) << c.what;
  }
  EXPECT_TRUE(server.log().empty());
  EXPECT_FALSE(stdfs::exists(voicesDir()));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM voices WHERE type IN ('design','custom')"), (Rows{{"0"}}));
}

TEST_F(DesignedVoicesTest, AFailedStepLeavesNoFolderAndKeepsTheCandidate) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"voice file", [&] { server.answer("qvz", 500, "boom"); }, "failed to download voice qvz: HTTP 500: boom"},
      {"audio", [&] { server.answer("wav", 404, "candidate not found: c1"); },
       "failed to download voice wav: HTTP 404: candidate not found: c1"},
      {"catalogue row",
       [&] { sql("CREATE TRIGGER boom BEFORE INSERT ON voices BEGIN SELECT RAISE(FAIL, 'disk is full'); END"); },
       "disk is full"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both kinds answer 200 and the trigger is dropped, so only the failure that c.arrange sets up
    // is in effect for this case.
    server.answer("qvz", 200, "q");
    server.answer("wav", 200, "w");
    sql("DROP TRIGGER IF EXISTS boom");
    c.arrange();
    // Each failure is tried for both engines with the same candidate id.
    for (const auto& r : {qwen("c1", "Anna"), ostrel("c1")}) {
      // Only requests made by this save are checked, and none may be a DELETE, so the server keeps
      // the candidate for a retry.
      const size_t before = server.log().size();
      EXPECT_NE(errorOf([&] { saveDesignedVoice(app, r); }).find(c.error), std::string::npos);
      auto log = server.log();
      // rfind with position 0 is a prefix test for "DELETE".
      for (size_t i = before; i < log.size(); ++i) EXPECT_EQ(log[i].rfind("DELETE", 0), std::string::npos) << log[i];
    }
    // In the catalogue row case the downloads succeed and the trigger fails the insert, yet no
    // folder may remain.
    EXPECT_FALSE(stdfs::exists(voicesDir() / "design" / "Anna"));
    EXPECT_FALSE(stdfs::exists(voicesDir() / "ostrel" / "design" / "en" / "design_c1"));
  }
  sql("DROP TRIGGER IF EXISTS boom");
  // No failed save may leave a row, for either engine.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM voices WHERE type = 'design'"), (Rows{{"0"}}));
}

TEST_F(DesignedVoicesTest, EachSaveReportsItsOutcomeToTelemetry) {
  testing::TelemetryCapture telemetry;
  saveDesignedVoice(app, qwen("c1", "Anna"));
  server.answer("qvz", 500, "boom");
  EXPECT_THROW(saveDesignedVoice(app, qwen("c2", "Bea")), OpError);
  server.answer("qvz", 200, "q");
  server.answer("wav", 404, "gone");
  EXPECT_THROW(saveDesignedVoice(app, ostrel("c3")), OpError);
  // Compared as multisets, so the order of the three reports does not matter; the ostrel failure
  // also reports designType "design", and the reasons name only the failed kind, not the HTTP
  // status or body.
  const auto got = telemetry.attributes(3, "SaveVoiceDesign");
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
            (std::multiset<std::string>{
                R"({"msg":{"designType":"design","result":"success","reason":""}})",
                R"({"msg":{"designType":"design","result":"failed","reason":"download qvz failed"}})",
                R"({"msg":{"designType":"design","result":"failed","reason":"download wav failed"}})"}));
}

TEST_F(DesignedVoicesTest, DeleteRemovesOnlyTheVoicesOwnFolder) {
  saveDesignedVoice(app, qwen("c1", "Anna"));
  const stdfs::path annaDir = voicesDir() / "design" / "Anna";
  ASSERT_TRUE(stdfs::exists(annaDir));
  // Only Anna's own folder goes; the shared "design" parent must survive.
  deleteDesignedVoice(app, "design_c1");
  EXPECT_FALSE(stdfs::exists(annaDir));
  EXPECT_TRUE(stdfs::exists(voicesDir() / "design"));
  EXPECT_TRUE(row("design_c1").empty());

  // Stored paths that name a shared or outside folder: the row goes, the files stay.
  const stdfs::path outside = tmp_ / "elsewhere";
  writeText(outside / "voice.qvz", "x");
  writeText(voicesDir() / "ostrel" / "design" / "shallow.qvz", "x");
  // Hand-made rows whose stored paths point outside the voices tree, climb out of it with "..", or
  // sit directly in a shared folder.
  sql("INSERT INTO voices (key, type, default_voice, voice) VALUES "
      "('design_out', 'design', '" +
      (outside / "voice.qvz").string() +
      "', ''),"
      "('design_up', 'custom', '" +
      (voicesDir() / "design" / ".." / ".." / "x.qvz").string() +
      "', ''),"
      "('clone_shallow', 'clone', '', '" +
      (voicesDir() / "ostrel" / "design" / "shallow.qvz").string() +
      "'),"
      "('sys', 'system', '', '')");
  for (const char* key : {"design_out", "design_up", "clone_shallow"}) {
    // Each delete must drop the row and leave these files untouched.
    deleteDesignedVoice(app, key);
    EXPECT_TRUE(row(key).empty()) << key;
  }
  EXPECT_TRUE(stdfs::exists(outside / "voice.qvz"));
  EXPECT_TRUE(stdfs::exists(voicesDir() / "ostrel" / "design" / "shallow.qvz"));
  // The database file must survive these deletes.
  EXPECT_TRUE(stdfs::exists(dbFile()));

  // System voices are refused, and an unknown key reports "voice not found".
  EXPECT_EQ(errorOf([&] { deleteDesignedVoice(app, "sys"); }), "cannot delete system voice");
  EXPECT_EQ(errorOf([&] { deleteDesignedVoice(app, "nope"); }), "voice not found: nope");
}

TEST_F(DesignedVoicesTest, UpdateRenamesWritesTheCoverFileAndTellsThePage) {
  // Attached before the saves, so every emit from here on is recorded.
  app.ctx = &events;
  saveDesignedVoice(app, qwen("c1", "Anna"));
  const stdfs::path dir = voicesDir() / "design" / "Anna";
  const auto cover = [&] { return sql("SELECT name, cover FROM voices WHERE key = 'design_c1'")[0]; };
  // Each step: the cover passed, then the stored name and cover; every success tells the page.
  struct Step {
    const char* what;
    std::string name, cover;
    Rows::value_type stored;
  } steps[] = {
      {"no cover: a rename", "Anne", "", {"Anne", "👤"}},
      {"an emoji: a rename", "Anja", "🙂", {"Anja", "👤"}},
      // An emoji cover has no file yet: the image becomes cover.jpg whatever its type.
      {"a first image", "Anja", dataURL("image/png", kPng), {"Anja", (dir / "cover.jpg").string()}},
      // Later images write over the same file, so the library's view of it must be refreshed.
      {"another type", "Ana", dataURL("image/webp", "RIFFwebp"), {"Ana", (dir / "cover.jpg").string()}},
      {"no image data", "Ann", "data:image/png;base64", {"Ann", (dir / "cover.jpg").string()}},
  };
  // Counts the events expected so far; each successful update must add exactly one "voices:updated
  // null".
  size_t emitted = 0;
  for (auto& st : steps) {
    SCOPED_TRACE(st.what);
    updateDesignedVoice(app, "design_c1", st.name, st.cover);
    EXPECT_EQ(cover(), st.stored);
    EXPECT_EQ(events.lines(), std::vector<std::string>(++emitted, "voices:updated null"));
  }
  // The webp bytes from the fourth step remain, because the last step has no data after "base64"
  // and writes nothing.
  EXPECT_EQ(*fs::readFile(dir / "cover.jpg"), "RIFFwebp");
  EXPECT_FALSE(stdfs::exists(dir / "cover.png"));
  EXPECT_FALSE(stdfs::exists(dir / "cover.webp"));

  // A voice saved with a png cover keeps writing to its cover.png.
  auto r = qwen("c2", "Bea");
  r.cover = dataURL("image/png", kPng);
  saveDesignedVoice(app, r);
  // The stored cover.png is reused, so jpeg bytes land in a file named .png.
  updateDesignedVoice(app, "design_c2", "Bea", dataURL("image/jpeg", "jpegbytes"));
  const stdfs::path bea = voicesDir() / "design" / "Bea";
  EXPECT_EQ(sql("SELECT cover FROM voices WHERE key = 'design_c2'"), (Rows{{(bea / "cover.png").string()}}));
  EXPECT_EQ(*fs::readFile(bea / "cover.png"), "jpegbytes");
  EXPECT_FALSE(stdfs::exists(bea / "cover.jpg"));
}

TEST_F(DesignedVoicesTest, UpdateNeverWritesOverAFileTheStoredCoverNames) {
  saveDesignedVoice(app, qwen("c1", "Anna"));
  const stdfs::path dir = voicesDir() / "design" / "Anna";
  const stdfs::path victim = tmp_ / "victim.jpg", otherCover = tmp_ / "cover.png";
  writeText(victim, "keep");
  writeText(otherCover, "keep");
  // Stored cover texts that name another file: the voice's own cover.jpg is written instead.
  for (const stdfs::path& named : {victim, otherCover, dir / "voice.qvz", dir / ".." / "Anna" / "voice.wav"}) {
    SCOPED_TRACE(named.string());
    sql("UPDATE voices SET cover = '" + named.string() + "' WHERE key = 'design_c1'");
    updateDesignedVoice(app, "design_c1", "Anne", dataURL("image/jpeg", "jpegbytes"));
    EXPECT_EQ(sql("SELECT cover FROM voices WHERE key = 'design_c1'"), (Rows{{(dir / "cover.jpg").string()}}));
    // Removed so each case starts without a cover.jpg.
    stdfs::remove(dir / "cover.jpg");
  }
  EXPECT_EQ(*fs::readFile(victim), "keep");
  EXPECT_EQ(*fs::readFile(otherCover), "keep");
  EXPECT_EQ(*fs::readFile(dir / "voice.qvz"), "bytes of qvz");
  EXPECT_EQ(*fs::readFile(dir / "voice.wav"), "bytes of wav");

  // Attached only now, so every refused update below must emit nothing.
  app.ctx = &events;
  // design_x has no stored voice path, so no folder can be found; design_out's path lies in /etc.
  sql("INSERT INTO voices (key, type, default_voice, preview) VALUES ('sys', 'system', '', ''),"
      "('design_x', 'design', '', ''), ('design_out', 'design', '/etc/voice.qvz', '')");
  struct Case {
    std::string key, cover, error;
  } cases[] = {
      {"sys", "", "cannot update system voice"},
      {"nope", "", "voice not found: nope"},
      {"design_x", dataURL("image/png", kPng), "cannot determine voice directory for new cover"},
      {"design_out", dataURL("image/png", kPng), "the voice's folder lies outside the voices folders"},
      {"design_c1", "data:image/png;base64,@@@", "failed to decode cover image"},
  };
  for (auto& c : cases) {
    // Matched as a prefix, so an error may carry more detail after the expected text.
    EXPECT_EQ(errorOf([&] { updateDesignedVoice(app, c.key, "N", c.cover); }).rfind(c.error, 0), 0u) << c.key;
  }
  // The refused outside update must not write a cover next to its stored path.
  EXPECT_FALSE(stdfs::exists("/etc/cover.jpg"));
  EXPECT_TRUE(events.lines().empty());
}

TEST_F(DesignedVoicesTest, CoverFileRules) {
  const stdfs::path dir = tmp_ / "c";
  stdfs::create_directories(dir);
  struct Case {
    std::string cover;
    // An empty answer means the cover must come back unchanged and no file is written.
    std::string answer;  // "" : the cover unchanged
    std::string bytes;
  } cases[] = {
      {"👤", "", ""},
      {"https://example.com/a.png", "", ""},
      {dataURL("image/png", kPng), "cover.png", kPng},
      {dataURL("image/webp", "W"), "cover.webp", "W"},
      {dataURL("image/jpeg", "J"), "cover.jpg", "J"},
      {dataURL("image/gif", "G"), "cover.jpg", "G"},
      {"data:image/png;base64", "", ""},
      {"data:image/png;base64,***", "", ""},
      {"data:text/plain;base64,QQ==", "", ""},
  };
  // png and webp keep their own extension, jpeg and gif are both written as cover.jpg, and an
  // emoji, a web link, data with no comma, bad base64 or a non-image type come back unchanged.
  for (auto& c : cases) {
    const std::string got = saveCoverFile(dir, c.cover);
    if (c.answer.empty()) {
      EXPECT_EQ(got, c.cover);
    } else {
      EXPECT_EQ(got, (dir / c.answer).string());
      EXPECT_EQ(*fs::readFile(dir / c.answer), c.bytes);
    }
  }
}

}  // namespace
}  // namespace pell
