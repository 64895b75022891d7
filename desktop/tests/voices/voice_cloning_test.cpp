// Clone execution against a scripted speech server (an outside peer) with the
// real catalogue and real files: recordings, the integrity gate, one engine
// or both, streamed progress and the partial answers.
#include "voices/voice_cloning.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/file_digest.h"
#include "core/app.h"
#include "support/catalogue_fixture.h"
#include "support/loopback_http.h"
#include "support/speech_support.h"
#include "voices/recording_verification.h"

namespace pell {
namespace {

using testing::CatalogueTest;
using testing::EventLog;
using testing::Rows;
namespace stdfs = std::filesystem;

// The clone endpoint per engine: the lines it streams, or a status and body.
struct Script {
  Script() = default;
  // Lets the test tables write {{lines}} or {{}, 503, "body"} directly; status defaults to 200, so
  // a streamed script only needs its lines.
  Script(std::vector<std::string> l, int s = 200, std::string b = "")
      : lines(std::move(l)), status(s), body(std::move(b)) {}
  std::vector<std::string> lines;
  int status = 200;
  std::string body;
};

// Serves three routes on a loopback HTTP server: the clone POST, answered per engine from scripts,
// GETs of temporary voice files, and DELETEs of temporary ids. Every body, auth header, fetch and
// delete is appended under mu_ so a test can check them once executeClone has returned.
class FakeCloneServer {
 public:
  FakeCloneServer() {
    http_.server.Post("/voice/clone-from-wav", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = json::parse(req.body);
      Script s;
      {
        std::lock_guard lk(mu_);
        // Body and token are recorded before the engine lookup, so even a request for an
        // unscripted engine is counted in bodies.
        bodies.push_back(req.body);
        tokens.push_back(req.get_header_value("X-TTS-Auth"));
        // operator[] inserts a default Script for an engine with no entry, which answers status
        // 200 with an empty stream. The script is copied under the lock so streaming it does not
        // hold mu_.
        s = scripts[body.value("engine", "")];
      }
      // A non-200 script sends its body as plain text with no stream; the tests expect it as
      // "clone failed (status N): body".
      if (s.status != 200) {
        res.status = s.status;
        res.set_content(s.body, "text/plain");
        return;
      }
      // Odd-sized pieces: the reader must join lines across them.
      std::string all;
      // Every scripted line gets a newline, so an empty string becomes a blank line and "not json"
      // a line that is not JSON.
      for (auto& l : s.lines) all += l + "\n";
      // all is captured by value so the provider still has its bytes after the handler returns;
      // httplib calls it again with a growing offset.
      res.set_chunked_content_provider("application/x-ndjson", [all](size_t offset, httplib::DataSink& sink) {
        if (offset < all.size()) {
          // At most 7 bytes per call: the 17-byte first line {"progress": 10} plus newline arrives
          // as 7, 7 and 3 bytes, and the third piece already holds the next line's start.
          sink.write(all.data() + offset, std::min<size_t>(7, all.size() - offset));
        } else {
          // Once offset reaches the end, done() closes the chunked body; returning true on every
          // call keeps the transfer going until then.
          sink.done();
        }
        return true;
      });
    });
    // matches[1] is the temporary id (letters, digits, "_" and "-" only) and matches[2] the file
    // kind.
    http_.server.Get(R"(/tmp/([A-Za-z0-9_-]+)/(qvz|wav))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      fetchTokens.push_back(req.get_header_value("X-TTS-Auth"));
      // The query is rebuilt in a fixed order and only when parameters were sent, so the qvz fetch
      // with voice_key, lang and voice_type reads differently from the plain wav fetch.
      fetches.push_back(req.path + (req.params.empty() ? ""
                                                       : "?voice_key=" + req.get_param_value("voice_key") +
                                                             "&lang=" + req.get_param_value("lang") +
                                                             "&voice_type=" + req.get_param_value("voice_type")));
      // missing holds "id/kind" keys such as "q1/wav", so just that one file answers 404.
      if (missing.count(req.matches[1].str() + "/" + req.matches[2].str())) {
        res.status = 404;
        return;
      }
      // The body is "kind:id", e.g. "qvz:q1", so a test can tell which download landed in which
      // file.
      res.set_content(req.matches[2].str() + ":" + req.matches[1].str(), "application/octet-stream");
    });
    http_.server.Delete(R"(/tmp/([A-Za-z0-9_-]+))", [this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lk(mu_);
      deleted.push_back(req.matches[1].str());
      deleteTokens.push_back(req.get_header_value("X-TTS-Auth"));
    });
    // Started only after all routes are registered, so no request can reach an unrouted server.
    http_.start();
  }
  std::string url() const { return http_.url(); }

  // Guards the public fields below while the handlers write them from the server's threads.
  std::mutex mu_;
  std::map<std::string, Script> scripts;
  std::set<std::string> missing;
  std::vector<std::string> bodies, tokens, fetches, fetchTokens, deleted, deleteTokens;

 private:
  testing::LoopbackHttp http_;  // last: stops before the members its handlers use
};

// Points the app at the fake server with a fixed token, routes app events into an EventLog and
// gives both engines a default successful script.
class Cloning : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    app.setTTSServerURL(server.url());
    app.setTTSAuthToken("secret-token");
    // Emitted events such as "clone:progress" and "voices:updated" land in events; TearDown clears
    // the pointer before the fixture's members go away.
    app.ctx = &events;
    // Progress 10, a blank line, progress 55.5, a non-JSON line, then candidate q1; the tests
    // expect progress events only for 0, 10 and 55.5, so the blank and non-JSON lines yield none.
    server.scripts["qwen3"] = {
        {R"({"progress": 10})", "", R"({"progress": 55.5})", "not json", R"({"tmp_id": "q1", "duration": 2.5})"}};
    server.scripts["ostrel"] = {{R"({"progress": 20})", R"({"tmp_id": "o7", "duration": 1.0})"}};
  }
  void TearDown() override {
    app.ctx = nullptr;
    CatalogueTest::TearDown();
  }

  // A saved recording that passed verification: its path and fingerprint.
  std::pair<std::string, std::string> verifiedRecording(const std::string& bytes = "RIFF....WAVEdata") {
    // saveCloneRecording decodes the base64 into a new file in cloneTmpDir() and returns its path
    // in data.
    CloneAnswer saved = saveCloneRecording(base64::encode(bytes));
    EXPECT_EQ(saved.errorCode, "");
    // The canonical path is what gets remembered and also what the tests hand to executeClone.
    const std::string path = stdfs::canonical(saved.data).string();
    const std::string hash = digest::fileSha256(path);
    // Only a remembered path with this exact hash passes the integrity gate; the test below shows
    // the pair works for one clone attempt.
    verifiedRecordings().remember(path, hash);
    return {path, hash};
  }

  CloneAnswer clone(const std::string& engine, const std::string& name = "Lisa", const std::string& lang = "en") {
    // A fresh recording per call, so each clone has its own file and lastRecording tells whether
    // that file was removed.
    auto [path, hash] = verifiedRecording();
    lastRecording = path;
    // Fields in order: recording path, voice name, language, reference text, cover, fingerprint,
    // per-engine preview texts as JSON, engine; the tests see them as wav_path, name, ref_text,
    // cover and preview_text/prompt.
    return executeClone(app, {path, name, lang, "the text I read", "🙂", hash,
                              R"({"qwen3": "Qwen preview.", "ostrel": "Ostrel preview."})", engine});
  }

  // Keeps only "clone:progress" payloads, dumped as JSON text in the order they were emitted.
  std::vector<std::string> progressEvents() {
    std::vector<std::string> out;
    for (auto& [e, p] : events.snapshot())
      if (e == "clone:progress") out.push_back(p.dump());
    return out;
  }

  FakeCloneServer server;
  EventLog events;
  App app;
  std::string lastRecording;
};

// Empty input is refused before any decoding, and undecodable text fails as internal with the
// decoder's message after a fixed prefix. Each saved recording gets its own "clone_rec_" file in
// cloneTmpDir(), even for different bytes saved in a row.
TEST_F(Cloning, SavesRecordings) {
  EXPECT_EQ(json(saveCloneRecording("")).dump(), R"({"error":"empty audio data","errorCode":"ERR_CLONE_EMPTY_AUDIO"})");
  CloneAnswer bad = saveCloneRecording("not base64!");
  EXPECT_EQ(bad.errorCode, "ERR_CLONE_INTERNAL");
  EXPECT_EQ(bad.error.rfind("failed to decode audio base64: ", 0), 0u) << bad.error;
  CloneAnswer a = saveCloneRecording(base64::encode("RIFFbytes"));
  CloneAnswer b = saveCloneRecording(base64::encode("other"));
  EXPECT_NE(a.data, b.data);
  EXPECT_EQ(stdfs::path(a.data).parent_path(), cloneTmpDir());
  EXPECT_EQ(stdfs::path(a.data).filename().string().rfind("clone_rec_", 0), 0u);
  EXPECT_EQ(*fs::readFile(a.data), "RIFFbytes");
}

TEST_F(Cloning, OnlyTheVerifiedRecordingUnchangedAndOnce) {
  auto [path, hash] = verifiedRecording();
  const std::string outside = (tmp_ / "elsewhere.wav").string();
  testing::writeText(outside, "RIFF....WAVEdata");
  // Cover is empty and preview texts "{}", since these cases stop before any answer uses them.
  auto run = [&](const std::string& p, const std::string& h, const std::string& engine = "qwen3") {
    return executeClone(app, {p, "Me", "en", "text", "", h, "{}", engine});
  };
  struct Case {
    const char* what;
    std::function<CloneAnswer()> call;
    const char* code;
    std::string error;
  } cases[] = {
      {"engine", [&] { return run(path, hash, "kokoro"); }, "ERR_CLONE_ENGINE",
       R"(invalid clone engine: "kokoro" (must be "qwen3", "ostrel" or "both"))"},
      {"empty path", [&] { return run("", hash); }, "ERR_CLONE_EMPTY_PATH", "empty WAV path"},
      {"missing", [&] { return run(path + ".gone", hash); }, "ERR_CLONE_WAV_MISSING",
       "WAV file not found: " + path + ".gone"},
      {"outside the recordings folder", [&] { return run(outside, hash); }, "ERR_CLONE_INTEGRITY", ""},
      {"no fingerprint", [&] { return run(path, ""); }, "ERR_CLONE_INTEGRITY", ""},
      {"another fingerprint", [&] { return run(path, std::string(64, 'a')); }, "ERR_CLONE_INTEGRITY", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    CloneAnswer a = c.call();
    EXPECT_EQ(a.errorCode, c.code);
    if (!c.error.empty()) {
      EXPECT_EQ(a.error, c.error);
    }
  }
  // All six refusals happen before the server is contacted.
  EXPECT_TRUE(server.bodies.empty());

  // One changed byte after verification.
  testing::writeText(path, "RIFF....WAVEdatA");
  // One changed byte gives a different SHA-256, so the remembered hash no longer matches.
  CloneAnswer changed = run(path, hash);
  EXPECT_EQ(
      json(changed).dump(),
      R"({"error":"recording integrity check failed — file was modified after verification","errorCode":"ERR_CLONE_INTEGRITY"})");

  // A recording is cloned once.
  auto [p2, h2] = verifiedRecording("second");
  server.scripts["qwen3"].status = 500;
  server.scripts["qwen3"].body = "boom";
  EXPECT_EQ(run(p2, h2).errorCode, "ERR_CLONE_SERVER");
  EXPECT_TRUE(stdfs::exists(p2));  // a failed clone keeps the recording
  // Even a clone that failed at the server used up the verification, so the same path and hash are
  // refused afterwards.
  EXPECT_EQ(run(p2, h2).errorCode, "ERR_CLONE_INTEGRITY");
}

TEST_F(Cloning, Qwen3CloneWithProgressFolderRowAndCleanup) {
  // "zh-Hant" is sent to the server as language "zh", while the fetch query and the catalogue row
  // keep "zh-Hant".
  CloneAnswer a = clone("qwen3", "Lisa", "zh-Hant");
  EXPECT_EQ(json(a).dump(), R"({"data":"clone_q1"})");
  // The 0 is emitted at the start, before any streamed line is read.
  EXPECT_EQ(progressEvents(),
            (std::vector<std::string>{R"({"engine":"qwen3","pct":0})", R"({"engine":"qwen3","pct":10})",
                                      R"({"engine":"qwen3","pct":55.5})"}));
  ASSERT_EQ(server.bodies.size(), 1u);
  EXPECT_EQ(server.bodies[0], json({{"wav_path", lastRecording},
                                    {"ref_text", "the text I read"},
                                    {"preview_text", "Qwen preview."},
                                    {"language", "zh"},
                                    {"name", "Lisa"},
                                    {"engine", "qwen3"}})
                                  .dump());
  EXPECT_EQ(server.tokens[0], "secret-token");
  // qvz is fetched with the voice key, language and type in its query, then the wav without one,
  // and only after both does q1 get deleted.
  EXPECT_EQ(server.fetches,
            (std::vector<std::string>{"/tmp/q1/qvz?voice_key=clone_q1&lang=zh-Hant&voice_type=clone", "/tmp/q1/wav"}));
  EXPECT_EQ(server.deleted, std::vector<std::string>{"q1"});
  EXPECT_EQ(server.deleteTokens, std::vector<std::string>{"secret-token"});
  EXPECT_EQ(server.fetchTokens, std::vector<std::string>(2, "secret-token"));
  const stdfs::path folder = cloneVoicesDir() / "Lisa";
  EXPECT_EQ(*fs::readFile(folder / "voice.qvz"), "qvz:q1");
  EXPECT_EQ(*fs::readFile(folder / "voice.wav"), "wav:q1");
  // default_voice is the qvz file, preview the wav, prompt the Qwen3 preview text, cover the
  // emoji; tags and styles are stored as "[]".
  EXPECT_EQ(sql("SELECT key, type, name, lang, lang_display_text, default_voice, voice, preview, prompt, cover, "
                "engine, tags, styles FROM voices WHERE key = 'clone_q1'"),
            (Rows{{"clone_q1", "clone", "Lisa", "zh-Hant", "zh-Hant", (folder / "voice.qvz").string(), "",
                   (folder / "voice.wav").string(), "Qwen preview.", "🙂", "qwen3", "[]", "[]"}}));
  EXPECT_FALSE(stdfs::exists(lastRecording));
  auto lines = events.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "voices:updated null"), lines.end());

  // The same name again gets its own folder.
  server.scripts["qwen3"].lines.back() = R"({"tmp_id": "q2"})";
  EXPECT_EQ(clone("qwen3", "Lisa").data, "clone_q2");
  EXPECT_TRUE(stdfs::exists(cloneVoicesDir() / "Lisa_1" / "voice.qvz"));
}

TEST_F(Cloning, OstrelCloneFolderAndNames) {
  // With an empty name the voice is named after its key, clone_o7. The key gains the "ostrel:"
  // prefix, and the files sit in ostrel/clone/<lang>/<name> named after it.
  CloneAnswer a = clone("ostrel", "", "de");
  EXPECT_EQ(a.data, "ostrel:clone_o7");
  const stdfs::path folder = dataDir() / "voices" / "ostrel" / "clone" / "de" / "clone_o7";
  EXPECT_EQ(*fs::readFile(folder / "clone_o7.qvz"), "qvz:o7");
  EXPECT_EQ(*fs::readFile(folder / "clone_o7.wav"), "wav:o7");
  EXPECT_EQ(server.fetches.front(), "/tmp/o7/qvz?voice_key=ostrel:clone_o7&lang=de&voice_type=clone");
  // The file fetches show the token too: without it the server's guard
  // closes the connection at its head deadline, even mid-answer.
  EXPECT_EQ(server.fetchTokens, std::vector<std::string>(2, "secret-token"));
  // "de" is shown as "Deutsch", taken from cloneLanguageDisplay.
  EXPECT_EQ(sql("SELECT name, lang_display_text, engine, prompt FROM voices WHERE key = 'ostrel:clone_o7'"),
            (Rows{{"clone_o7", "Deutsch", "ostrel", "Ostrel preview."}}));
}

TEST_F(Cloning, BothEnginesAndPartialAnswers) {
  // One recording feeds both engines; the Ostrel voice is keyed from the Qwen3 id
  // ("ostrel:clone_q1") although Ostrel answered o7, and the answer carries the Qwen3 key.
  CloneAnswer both = clone("both");
  EXPECT_EQ(json(both).dump(), R"({"data":"clone_q1"})");
  EXPECT_EQ(sql("SELECT key, engine FROM voices WHERE type = 'clone' ORDER BY key"),
            (Rows{{"clone_q1", "qwen3"}, {"ostrel:clone_q1", "ostrel"}}));
  EXPECT_FALSE(stdfs::exists(lastRecording));

  // The Ostrel step fails: the Qwen3 voice stays and the answer says so.
  server.scripts["qwen3"].lines.back() = R"({"tmp_id": "q9"})";
  // After the error line, the later tmp_id "never" is not used.
  server.scripts["ostrel"] = {{R"({"progress": 5})", R"({"error": "engine exploded"})", R"({"tmp_id": "never"})"}};
  CloneAnswer partial = clone("both", "Solo");
  EXPECT_EQ(json(partial).dump(), R"({"data":"clone_q9","partial":"ostrel","partialReason":"ERR_CLONE_SERVER"})");
  // Only the Qwen3 row exists; the answer names the failed engine and its error code instead of
  // failing outright.
  EXPECT_EQ(sql("SELECT count(*) FROM voices WHERE key IN ('clone_q9', 'ostrel:clone_q9')"), (Rows{{"1"}}));
  EXPECT_FALSE(stdfs::exists(lastRecording));

  // The Ostrel voice file cannot be fetched: partial with the download code.
  server.scripts["qwen3"].lines.back() = R"({"tmp_id": "q10"})";
  server.scripts["ostrel"] = {{R"({"tmp_id": "o10"})"}};
  server.missing.insert("o10/qvz");
  EXPECT_EQ(json(clone("both", "Third")).dump(),
            R"({"data":"clone_q10","partial":"ostrel","partialReason":"ERR_CLONE_DOWNLOAD"})");
  // The failed Ostrel download leaves no folder for the Ostrel voice, which would have been named
  // after the Qwen3 key.
  EXPECT_FALSE(stdfs::exists(dataDir() / "voices" / "ostrel" / "clone" / "en" / "clone_q10"));
}

TEST_F(Cloning, ServerAnswersThatEndAClone) {
  // A stream without tmp_id, an error line after progress, a non-200 status, a tmp_id that is no
  // plain name and a candidate on a line longer than the reader accepts (so the line is dropped)
  // all end the clone.
  struct Case {
    const char* what;
    Script script;
    const char* code;
    std::string error;
  } cases[] = {
      {"no candidate",
       {{R"({"progress": 50})", R"({"duration": 3})"}},
       "ERR_CLONE_INTERNAL",
       "empty tmp_id from clone response"},
      {"error after progress",
       {{R"({"progress": 50})", R"({"error": "bad voice"})", R"({"tmp_id": "x"})"}},
       "ERR_CLONE_SERVER",
       "clone failed: bad voice"},
      {"status",
       {{}, 503, "Qwen3 engine is not available on this system"},
       "ERR_CLONE_SERVER",
       "clone failed (status 503): Qwen3 engine is not available on this system"},
      {"id that is no name", {{R"({"tmp_id": "../etc"})"}}, "ERR_CLONE_INTERNAL", "invalid tmp_id from clone response"},
      {"line past the limit",
       {{std::string(70000, ' ') + R"({"tmp_id": "late"})"}},
       "ERR_CLONE_INTERNAL",
       "empty tmp_id from clone response"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case replaces the Qwen3 script, and clone() saves a new recording for it.
    server.scripts["qwen3"] = c.script;
    CloneAnswer a = clone("qwen3");
    EXPECT_EQ(a.errorCode, c.code);
    EXPECT_EQ(a.error, c.error);
    // Every failing answer keeps the recording.
    EXPECT_TRUE(stdfs::exists(lastRecording));
  }
  // No failing case creates even the clone voices folder.
  EXPECT_FALSE(stdfs::exists(cloneVoicesDir()));
}

TEST_F(Cloning, DownloadFailureLeavesNoFolder) {
  server.missing.insert("q1/wav");
  CloneAnswer a = clone("qwen3", "Gone");
  EXPECT_EQ(a.errorCode, "ERR_CLONE_DOWNLOAD");
  EXPECT_EQ(a.error.rfind("failed to download voice wav: ", 0), 0u) << a.error;
  EXPECT_FALSE(stdfs::exists(cloneVoicesDir() / "Gone"));
  // The temporary id is not deleted when a download fails.
  EXPECT_TRUE(server.deleted.empty());
  EXPECT_TRUE(stdfs::exists(lastRecording));
}

TEST_F(Cloning, NamesThatWouldLeaveTheFolderAreRefused) {
  // Separators, a leading dot and ".." are refused before any request, since the name becomes a
  // folder.
  for (const char* name : {"../up", "a/b", ".hidden", ".."}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(clone("qwen3", name).errorCode, "ERR_CLONE_SAVE");
  }
  // For Ostrel the language is a folder level too, so "../x" is refused the same way.
  EXPECT_EQ(clone("ostrel", "ok", "../x").errorCode, "ERR_CLONE_SAVE");
  EXPECT_TRUE(server.bodies.empty());
}

TEST(CloneLanguages, DisplayNames) {
  // Known codes map to native names; "zh-Hant" and differently cased "EN" come back unchanged.
  EXPECT_EQ(cloneLanguageDisplay("ja"), "日本語");
  EXPECT_EQ(cloneLanguageDisplay("id"), "Bahasa Indonesia");
  EXPECT_EQ(cloneLanguageDisplay("zh-Hant"), "zh-Hant");
  EXPECT_EQ(cloneLanguageDisplay("EN"), "EN");
}

}  // namespace
}  // namespace pell
