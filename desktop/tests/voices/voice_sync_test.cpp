// Voice imports from a fake speech server on loopback and from an Ostrel pack
// on disk, and the engine-load request.
#include <httplib.h>

#include <atomic>
#include <thread>

#include "core/app.h"
#include "core/bindings.h"
#include "core/endpoint.h"
#include "support/catalogue_fixture.h"
#include "support/loopback_http.h"
#include "voices/voice_library.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using testing::CatalogueTest;
using testing::dbFailure;
using testing::Rows;
using testing::writeText;

// A scripted speech server: each path answers with a settable status and body.
class FakeSpeechServer {
 public:
  // One handler serves every GET and POST path. It counts the request, records body, content type
  // and the auth header for that path, then answers the scripted status and body, or an empty 404
  // when the path was never scripted.
  FakeSpeechServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before taking the lock; the atomic lets tests compare counts across calls.
      ++requests;
      // The handler runs on the server's thread while tests call answer() on theirs, so both go
      // through mu_.
      std::lock_guard lk(mu_);
      lastBody = req.body;
      lastContentType = req.get_header_value("Content-Type");
      // Keyed by path; a request without the header records "".
      tokens[req.path] = req.get_header_value("X-TTS-Auth");
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    };
    // The regex matches any path, so one handler takes every route.
    http_.server.Get(R"(/.*)", handler);
    http_.server.Post(R"(/.*)", handler);
    http_.start();
  }
  // Replaces any earlier script for the path, so a test can change an answer between calls.
  void answer(const std::string& path, int status, const std::string& body) {
    std::lock_guard lk(mu_);
    answers_[path] = {status, body};
  }
  std::string url() const { return http_.url(); }

  std::atomic<int> requests{0};
  std::string lastBody, lastContentType;
  std::map<std::string, std::string> tokens;  // X-TTS-Auth of the last request per path

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  testing::LoopbackHttp http_;  // last: stops before the members its handlers use
};

// server is declared before app, so its URL exists when SetUp hands it to the App.
class VoiceSyncTest : public CatalogueTest {
 protected:
  // Every request the App makes must carry "sync-token", which tests read back from server.tokens.
  void SetUp() override {
    CatalogueTest::SetUp();
    app.setTTSServerURL(server.url());
    app.setTTSAuthToken("sync-token");
  }
  FakeSpeechServer server;
  App app;
};

// Runs both imports twice against the same answers: the second round must neither add nor change
// rows. Each gender becomes a one-element tags array, and a missing gender gives [""].
// lang_display_text copies language. Native rows get engine "system" even when an entry sends its
// own engine. An entry with no voice_key is still stored, under the key "".
TEST_F(VoiceSyncTest, NativeAndKokoroImportsAreIdempotent) {
  server.answer("/voices/native", 200,
                R"({"total":2,"data":[{"voice_key":"system:Alex","name":"Alex","language":"en-US","gender":"male"},)"
                R"({"voice_key":"system:Ting","name":"Ting","language":"zh-CN","engine":"x","description":"y"}]})");
  server.answer("/voices/kokoro", 200,
                R"({"total":3,"data":[{"voice_key":"af_bella","name":"Bella","language":"en","gender":"fe\"male"},)"
                R"({"voice_key":"jm_kumo","name":"Kumo","language":"ja"},{"name":"no key"}]})");
  // Round 0 ends by rescripting native voices with Alex renamed and Ting gone. Round 1 still
  // expects "Alex" and Ting's row, so an existing key keeps its stored name and voices missing
  // from an answer stay.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_THROW(syncNativeVoices(app));
    ASSERT_NO_THROW(syncKokoroVoices(app));
    EXPECT_EQ(sql("SELECT key, type, engine, name, lang, lang_display_text, tags, styles, default_voice "
                  "FROM voices ORDER BY id"),
              (Rows{{"system:Alex", "native", "system", "Alex", "en-US", "en-US", "[]", "[]", "NULL"},
                    {"system:Ting", "native", "system", "Ting", "zh-CN", "zh-CN", "[]", "[]", "NULL"},
                    {"af_bella", "kokoro", "kokoro", "Bella", "en", "en", R"(["fe\"male"])", "[]", "NULL"},
                    {"jm_kumo", "kokoro", "kokoro", "Kumo", "ja", "ja", R"([""])", "[]", "NULL"},
                    {"", "kokoro", "kokoro", "no key", "", "", R"([""])", "[]", "NULL"}}));
    // Map equality also shows that exactly these two paths were requested.
    EXPECT_EQ(server.tokens,
              (std::map<std::string, std::string>{{"/voices/native", "sync-token"}, {"/voices/kokoro", "sync-token"}}));
    // A renamed voice on the server keeps its catalogue name.
    server.answer("/voices/native", 200,
                  R"({"total":1,"data":[{"voice_key":"system:Alex","name":"Renamed","language":"en-US"}]})");
  }
  auto kokoro = getKokoroVoiceList(app);
  // The escaped quote from the server's JSON survives storage in the tags column and reading back
  // as a list.
  EXPECT_EQ(kokoro.data[1].tags, (std::vector<std::string>{"fe\"male"}));
}

TEST_F(VoiceSyncTest, BadAnswersChangeNothing) {
  // The 'keep' row must be the only row after every case, failing or not.
  sql("INSERT INTO voices (key, type, engine) VALUES ('keep', 'native', 'system')");
  struct Case {
    const char* label;
    int status;
    std::string body;
    std::string error;  // "" for success; a prefix otherwise
  };
  // The last three cases succeed yet import nothing: a zero or missing total, or an empty data
  // array, adds no rows and raises no error.
  const Case cases[] = {
      {"server error", 500, R"({"total":1,"data":[{"voice_key":"x"}]})", "native voices endpoint returned 500"},
      {"bad JSON", 200, "{not json", "failed to decode native voices: "},
      {"wrong shape", 200, R"({"total":"many","data":[]})", "failed to decode native voices: "},
      {"total 0 with entries", 200, R"({"total":0,"data":[{"voice_key":"x"}]})", ""},
      {"entries without total", 200, R"({"data":[{"voice_key":"x"}]})", ""},
      {"total 5 with no entries", 200, R"({"total":5,"data":[]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server.answer("/voices/native", c.status, c.body);
    // dbFailure runs the call and hands back its error text, "" when it succeeded.
    std::string err = dbFailure([&] { syncNativeVoices(app); });
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
    } else {
      // rfind at position 0 is a starts-with test; decode errors continue with the parser's own
      // text, which is not pinned.
      EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    }
    // Checked after every case, so even the 500 answer carrying an entry must import nothing.
    EXPECT_EQ(sql("SELECT key FROM voices"), (Rows{{"keep"}}));
  }
  server.answer("/voices/kokoro", 503, "");
  EXPECT_EQ(dbFailure([&] { syncKokoroVoices(app); }), "kokoro voices endpoint returned 503");

  // A server that is gone.
  app.setTTSServerURL("http://127.0.0.1:1");
  // An unreachable server gives a "failed to fetch" prefix, distinct from the "endpoint returned"
  // status errors.
  EXPECT_EQ(dbFailure([&] { syncNativeVoices(app); }).rfind("failed to fetch native voices: ", 0), 0u);
  EXPECT_EQ(dbFailure([&] { syncKokoroVoices(app); }).rfind("failed to fetch kokoro voices: ", 0), 0u);

  // The bound operation passes the error on.
  auto* h = allBindings().find("SyncNativeVoicesFromServer");
  ASSERT_NE(h, nullptr);
  // The registered binding, called with an empty argument array, must surface the same error text
  // as the direct call.
  EXPECT_EQ(dbFailure([&] { (*h)(app, json::array()); }).rfind("failed to fetch native voices: ", 0), 0u);

  // Without a database no request is made.
  app.setTTSServerURL(server.url());
  closeDB();
  // After closeDB both syncs must fail on the closed database before sending anything; the
  // unchanged count proves no request was made.
  const int before = server.requests;
  EXPECT_EQ(dbFailure([&] { syncNativeVoices(app); }), "database is closed");
  EXPECT_EQ(dbFailure([&] { syncKokoroVoices(app); }), "database is closed");
  EXPECT_EQ(server.requests, before);
}

TEST_F(VoiceSyncTest, OstrelPackImportResolvesPreviewsAndDefaultVoices) {
  const auto root = tmp_ / "ostrel-download";
  const auto V = root / "voices";
  ASSERT_NO_THROW(saveModelDownloadPath("ostrel", root.string()));
  // Expected outcomes: "both" keeps every field and resolves "./ref.wav" inside its folder.
  // "wavonly" loses its missing default voice. "none" has no preview file, "escape" climbs out
  // with "..", and "nopreview" lacks a preview, so these three are not imported. "folder" has
  // string tags.
  json data = json::array({
      {{"key", "both"},
       {"lang", "en"},
       {"preview", "a.wav"},
       {"default_voice", "./ref.wav"},
       {"name", "Both"},
       {"tags", {"bright"}},
       {"ms_tts_key", "ms"},
       {"cover", "c.png"},
       {"lang_display_text", "English"}},
      {{"key", "wavonly"}, {"lang", "en"}, {"preview", "a.mp3"}, {"default_voice", "gone.wav"}},
      {{"key", "none"}, {"lang", "en"}, {"preview", "a.wav"}},
      {{"key", "folder"}, {"lang", "fr"}, {"preview", "samples/a.ogg"}, {"tags", "text"}},
      {{"key", "escape"}, {"lang", "en"}, {"preview", "../../outside.wav"}},
      {{"key", "nopreview"}, {"lang", "en"}},
  });
  writeText(V / "data_ostrel" / "ostrel_tts_voice_list.json", json{{"data", data}}.dump());
  for (const char* f : {"data_ostrel/en/both/a.mp3", "data_ostrel/en/both/a.wav", "data_ostrel/en/both/ref.wav",
                        "data_ostrel/en/wavonly/a.wav", "samples/a.wav"})
    writeText(V / f, "x");
  writeText(root / "outside.wav", "x");

  ASSERT_NO_THROW(syncOstrelVoices());
  // Traced from the files: "both" lists a.wav but gets a.mp3 because both exist. "wavonly" lists
  // a.mp3 but only a.wav exists. "folder" lists samples/a.ogg and gets samples/a.wav under voices.
  // Non-array tags become [] and voice stays NULL.
  const Rows expected = {
      {"ostrel:both", "ostrel", "ostrel", "ms", "Both", "en", "English", "data_ostrel/en/both/ref.wav",
       "data_ostrel/en/both/a.mp3", "c.png", "NULL", R"(["bright"])", "[]"},
      {"ostrel:wavonly", "ostrel", "ostrel", "", "", "en", "", "", "data_ostrel/en/wavonly/a.wav", "", "NULL", "[]",
       "[]"},
      {"ostrel:folder", "ostrel", "ostrel", "", "", "fr", "", "", "samples/a.wav", "", "NULL", "[]", "[]"},
  };
  const char* query =
      "SELECT key, type, engine, ms_tts_key, name, lang, lang_display_text, default_voice, preview, cover, voice, "
      "tags, styles FROM voices ORDER BY id";
  EXPECT_EQ(sql(query), expected);
  // The sync records the pack root as the ostrel support folder.
  EXPECT_EQ(getSupportDirRecord(kAssetOstrel), root.string());

  // A second run adds nothing and keeps the favourite mark.
  ASSERT_NO_THROW(updateVoiceUsually("ostrel:both", true));
  ASSERT_NO_THROW(syncOstrelVoices());
  EXPECT_EQ(sql(query), expected);
  EXPECT_EQ(sql("SELECT is_usually FROM voices WHERE key = 'ostrel:both'"), (Rows{{"1"}}));

  // Pack removal deletes only the pack's rows.
  DesignedVoiceRecord mine{"clone", "ostrel:clone_1", "C", "en", "", "", "", "", "", "", "ostrel", {}};
  ASSERT_NO_THROW(saveDesignedVoice(mine));
  ASSERT_NO_THROW(deleteOstrelPackVoices());
  EXPECT_EQ(sql("SELECT key FROM voices"), (Rows{{"ostrel:clone_1"}}));

  // A broken list fails; a missing pack is no error.
  writeText(V / "data_ostrel" / "ostrel_tts_voice_list.json", "[");
  EXPECT_EQ(dbFailure([] { syncOstrelVoices(); }).rfind("failed to parse ostrel voice list JSON: ", 0), 0u);
  stdfs::remove_all(root);
  EXPECT_NO_THROW(syncOstrelVoices());
}

// A pack's covers are files inside the pack (or a short text): a web address
// would have the page fetch it from that host whenever the library shows
// the voice.
TEST_F(VoiceSyncTest, OstrelPackCoversStayInsideThePack) {
  const auto root = tmp_ / "ostrel-download";
  const auto V = root / "voices";
  ASSERT_NO_THROW(saveModelDownloadPath("ostrel", root.string()));
  // Relative covers and plain text are kept. http, https and scheme-relative addresses, absolute
  // paths and ".." climbs are stored as "".
  struct Case {
    const char* cover;
    const char* stored;
  } cases[] = {
      {"covers/c.png", "covers/c.png"},
      {"c.png", "c.png"},
      {"\xF0\x9F\x99\x82", "\xF0\x9F\x99\x82"},
      {"https://tracker.example/c.png", ""},
      {"http://tracker.example/c.png", ""},
      {"//tracker.example/c.png", ""},
      {"/etc/c.png", ""},
      {"../../c.png", ""},
  };
  json data = json::array();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string key = "v" + std::to_string(i);
    data.push_back({{"key", key}, {"lang", "en"}, {"preview", "a.wav"}, {"cover", cases[i].cover}});
    writeText(V / "data_ostrel" / "en" / key / "a.wav", "x");
  }
  writeText(V / "data_ostrel" / "ostrel_tts_voice_list.json", json{{"data", data}}.dump());
  // A row imported earlier with the web address as its cover.
  ASSERT_NO_THROW(
      sql("INSERT INTO voices (key, type, name, lang, preview, cover, engine, tags, styles) VALUES "
          "('ostrel:v3', 'ostrel', '', 'en', 'data_ostrel/en/v3/a.wav', "
          "'https://tracker.example/c.png', 'ostrel', '[]', '[]')"));
  // ostrel:v3 already holds a web address; the sync must clear it, so an existing row's cover is
  // overwritten, not kept.
  ASSERT_NO_THROW(syncOstrelVoices());
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(sql("SELECT cover FROM voices WHERE key = 'ostrel:v" + std::to_string(i) + "'"),
              (Rows{{cases[i].stored}}))
        << cases[i].cover;
}

TEST_F(VoiceSyncTest, NoRequestWithoutATrustedServer) {
  // Neither named (VOCALD_URL) nor launched and verified: nothing is asked.
  App fresh;
  EXPECT_EQ(dbFailure([&] { syncNativeVoices(fresh); }),
            "failed to fetch native voices: the speech server is not running");
  EXPECT_THROW(loadEngine(fresh, "design"), OpError);
  fresh.setTTSServerVerified(true);  // what the supervisor does once its server is ready
  // Once verified, the fresh App answers its own loopback base; the zero count shows the fake
  // server was never contacted.
  ASSERT_TRUE(trustedSpeechServer(fresh));
  EXPECT_EQ(trustedSpeechServer(fresh)->base, "http://127.0.0.1:9876");
  EXPECT_EQ(server.requests.load(), 0);
}

TEST_F(VoiceSyncTest, LoadEngineRequest) {
  // A 200 with a non-JSON body still counts as success, so the reply body is not parsed.
  server.answer("/engine/load", 200, "ignored");
  loadEngine(app, "design");
  EXPECT_EQ(server.lastBody, R"({"type":"design"})");
  EXPECT_EQ(server.lastContentType, "application/json");
  EXPECT_EQ(server.tokens["/engine/load"], "sync-token");
  // A quote in the engine type must arrive as valid escaped JSON, checked by parsing rather than
  // comparing text.
  loadEngine(app, "cu\"stom");
  EXPECT_EQ(json::parse(server.lastBody)["type"], "cu\"stom");

  // A non-2xx answer throws with the status and the server's body in the message.
  server.answer("/engine/load", 503, "engine busy");
  try {
    loadEngine(app, "custom");
    ADD_FAILURE() << "expected an error";
  } catch (const OpError& e) {
    EXPECT_STREQ(e.what(), "engine load failed (HTTP 503): engine busy");
  }
  // With nothing listening, the error carries the "request failed" prefix instead of a status.
  app.setTTSServerURL("http://127.0.0.1:1");
  try {
    loadEngine(app, "custom");
    ADD_FAILURE() << "expected an error";
  } catch (const OpError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("engine load request failed: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace pell
