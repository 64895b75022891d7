// Tests of speech-server start, restart, engine configuration and status.
#include "speech/server_control.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/fs.h"
#include "base/http_client.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/endpoint.h"
#include "core/hardware.h"
#include "documents/cell_data.h"
#include "documents/import.h"
#include "documents/project.h"
#include "models/model_store.h"
#include "speech/supervisor.h"
#include "support/catalogue_fixture.h"
#include "support/speech_support.h"
#include "voices/catalog_db.h"
#include "voices/voice_library.h"

namespace pell {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using testing::EventLog;
using testing::TempDir;
using testing::waitUntil;

// Records events; at "ready" it also notes which models are still applied.
struct ReadyProbe : EventLog {
  std::vector<std::string> appliedAtReady;
  void emit(const std::string& e, const json& p) override {
    if (e == "tts:status" && p.value("status", "") == "ready") {
      try {
        const auto applied = getAppliedModelPaths();
        std::lock_guard l(m);
        for (const auto& a : applied) appliedAtReady.push_back(a.modelId);
      } catch (const DbError&) {
        // a test whose catalogue cannot be read notes nothing
      }
    }
    EventLog::emit(e, p);
  }
};

class SpeechStart : public ::testing::Test {
 protected:
  TempDir data;
  TempDir srv;
  int port = testing::freePort();
  ReadyProbe events;
  App app;
  std::unique_ptr<TTSProcess> sup;

  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data.path.c_str(), 1);
    ::setenv("VOCALD_BIN", testing::fakeVocaldPath().c_str(), 1);
    // A server folder whose Ostrel engine files exist, so bin and lib are known.
    stdfs::create_directories(srv.path / "ostrel" / "bin");
    std::ofstream(srv.path / "ostrel" / "bin" / "vocald") << "";
    std::ofstream(srv.path / "ostrel" / "bin" / "libostrel.so") << "";
    ::setenv("VOCALD_DIR", srv.path.c_str(), 1);
    ::unsetenv("VOCALD_URL");
    ::unsetenv("FAKE_VOCALD_SCRIPT");
    stdfs::create_directories(data.path / "DravikTTS");
    closeDB();
    ASSERT_NO_THROW(initDB());
    testing::fastSupervisor(port);
    app.ctx = &events;
    app.setTTSServerURL("http://127.0.0.1:" + std::to_string(port));
    sup = std::make_unique<TTSProcess>();
  }
  void TearDown() override {
    sup.reset();
    closeDB();
    ttsTelemetry() = {};
    ttsTimings() = {};
    ::unsetenv("VOCALD_DIR");
    ::unsetenv("VOCALD_URL");
  }
  void script(const json& s) { testing::scriptFakeVocald(s); }
  std::string ostrelBin() { return (srv.path / "ostrel" / "bin" / "vocald").string(); }
  std::string ostrelLib() { return (srv.path / "ostrel" / "bin" / "libostrel.so").string(); }
  std::string models() { return (data.path / "DravikTTS" / "models").string(); }
};

TEST_F(SpeechStart, EngineConfigurationPerAppliedCombination) {
  ASSERT_NO_THROW(saveModelDownloadPath("kokoro-82M", "/dl/k"));
  struct Case {
    const char* name;
    std::vector<AppliedModelInfo> applied;
    std::string expected;
  };
  const std::string B = models();
  const Case cases[] = {
      {"none", {}, "{}"},
      {"kokoro and ostrel",
       {{"kokoro-82M", "/K", "standard", ""}, {"ostrel", "/O/", "standard", ""}},
       R"({"kokoro":{"dict":"/dl/k/kokoro/dicts","model":"/K/kokoro-v1.0.onnx","modelName":"kokoro-82M","voices":"/K/voices-v1.0.bin"},)"
       R"("ostrel":{"bin":")" +
           ostrelBin() + R"(","codec":"/O/ostrel-tokenizer-Q8_0.gguf","lib":")" + ostrelLib() +
           R"(","model":"/O/ostrel-base-Q8_0.gguf","modelName":"ostrel"}})"},
      {"qwen 0.6b has no design variant",
       {{"qwen3-tts-0.6b", "/Q/a/../b", "lite", ""}},
       R"({"qwen3":{"base":"/Q/a/../b","custom":")" + B +
           R"(/qwen3-tts-0.6b-custom","model":"qwen3-tts-0.6b","tier":"lite"}})"},
      {"both qwen: the later id stays",
       {{"qwen3-tts-0.6b", "/Q6", "hq", ""}, {"qwen3-tts-1.7b", "/Q17", "standard", ""}},
       R"({"qwen3":{"base":"/Q17","custom":")" + B + R"(/qwen3-tts-1.7b-custom","design":")" + B +
           R"(/qwen3-tts-1.7b-design","model":"qwen3-tts-1.7b","tier":"standard"}})"},
      {"an id without an engine", {{"native", "/N", "standard", ""}}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildEnginesConfig(c.applied).dump(), c.expected);
  }
}

TEST_F(SpeechStart, SpeedEstimatesFollowTheDeviceClass) {
  // The manifest's factors for this machine's class (the program only picks CPU classes here).
  const std::map<std::string, std::vector<std::string>> expected = {
      // 0.6b hq, 1.7b standard, kokoro standard, ostrel standard
      {"cpu_fast", {"2.5", "3.5", "0.6", "3.21"}},
      {"cpu_mid", {"3.5", "5", "0.77", "4.58"}},
      {"cpu_slow", {"4", "6", "1", "5.5"}},
  };
  const std::string cls = detectDeviceClass();
  ASSERT_TRUE(expected.count(cls)) << cls;
  const auto& e = expected.at(cls);
  std::vector<AppliedModelInfo> applied = {
      {"kokoro-82M", "/K", "standard", ""},     {"native", "/N", "standard", ""},
      {"ostrel", "/O", "standard", ""},         {"qwen3-tts-0.6b", "/Q", "hq", ""},
      {"qwen3-tts-1.7b", "/Q", "standard", ""}, {"qwen3-tts-1.7b", "/Q", "no-such-tier", ""}};
  EXPECT_EQ(buildRTFEnv(applied), (std::vector<std::string>{"KOKORO_RTF=" + e[2], "OSTREL_RTF=" + e[3],
                                                            "QWEN3_RTF=" + e[0], "QWEN3_RTF=" + e[1], "QWEN3_RTF=3"}));
  EXPECT_EQ(getRTFEstimate("no-such-model", "standard"), 3.0);
}

std::map<std::string, std::string> envDump(const std::string& path) {
  std::map<std::string, std::string> out;
  if (auto text = fs::readFile(path)) {
    const json j = json::parse(*text);
    for (auto& [k, v] : j.items()) out[k] = v.get<std::string>();
  }
  return out;
}

TEST_F(SpeechStart, MissingModelFilesStartTheServerWithoutModels) {
  ASSERT_NO_THROW(saveModelAppliedPath("ostrel", models() + "/ostrel", "standard", ""));
  ASSERT_NO_THROW(saveModelAppliedPath("kokoro-82M", models() + "/kokoro", "standard", ""));
  const std::string dump = (data.path / "env.json").string();
  script({{"readyAfterMs", 0}, {"dumpEnv", dump}});
  ASSERT_NO_THROW(startTTSServerOn(app, *sup));
  ASSERT_TRUE(waitUntil([&] { return stdfs::exists(dump); }, 30s));
  auto env = envDump(dump);
  EXPECT_EQ(env["TTS_ENGINES"], "{}");
  EXPECT_EQ(env.count("KOKORO_RTF") + env.count("OSTREL_RTF"), 0u);
  EXPECT_EQ(getAppliedModelPaths().size(), 2u);  // the marks themselves are kept
  sup->stop(nullptr);
}

TEST_F(SpeechStart, FailedEnginesLoseTheirAppliedMarkBeforeReady) {
  ASSERT_NO_THROW(saveModelAppliedPath("qwen3-tts-1.7b", "/q", "standard", ""));
  ASSERT_NO_THROW(saveModelAppliedPath("kokoro-82M", "/k", "standard", ""));
  script({{"readyAfterMs", 0}, {"failedEngines", {"qwen3-tts-1.7b", "no-such-model"}}});
  ASSERT_NO_THROW(startTTSServerOn(app, *sup));
  ASSERT_TRUE(waitUntil([&] { return events.lines().size() >= 2; }, 30s));
  std::lock_guard l(events.m);
  EXPECT_EQ(events.appliedAtReady, std::vector<std::string>{"kokoro-82M"});
}

TEST_F(SpeechStart, RestartWaitsForThePortThenLaunchesAnyway) {
  script({{"readyAfterMs", 0}});
  ASSERT_NO_THROW(startTTSServerOn(app, *sup));
  ASSERT_TRUE(waitUntil([&] { return events.lines().size() >= 2; }, 30s));
  const pid_t first = sup->currentPID();
  // A foreign program takes the port as soon as the server is gone.
  std::unique_ptr<testing::Listener> foreign;
  ttsTimings().stopGrace = 2s;
  sup->stop(nullptr);
  events.events.clear();
  foreign = std::make_unique<testing::Listener>(port);
  ASSERT_GE(foreign->fd, 0);
  ASSERT_EQ(::kill(first, 0), -1);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_NO_THROW(restartTTSServerOn(app, *sup, "frontend"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 10 * ttsTimings().restartPortPause);
  ASSERT_TRUE(waitUntil([&] { return events.lines().size() >= 3; }, 30s));
  const std::string portMsg =
      "Port " + std::to_string(port) + " is already in use by another process. Please close it and retry.";
  EXPECT_EQ(events.lines(),
            (std::vector<std::string>{"tts:status starting", "tts:error " + portMsg, "tts:status error"}));
}

TEST_F(SpeechStart, RestartSendsStoppedBeforeTheNewStarting) {
  script({{"readyAfterMs", 0}});
  ASSERT_NO_THROW(startTTSServerOn(app, *sup));
  ASSERT_TRUE(waitUntil([&] { return events.lines().size() >= 2; }, 30s));
  ASSERT_NO_THROW(restartTTSServerOn(app, *sup, "frontend"));
  ASSERT_TRUE(waitUntil([&] { return events.lines().size() >= 5; }, 30s));
  auto lines = events.lines();
  EXPECT_EQ(lines[2], "tts:status stopped");
  EXPECT_EQ(lines[3], "tts:status starting");
  EXPECT_EQ(lines[4].rfind("tts:status ready", 0), 0u);
  sup->markClosing();
  EXPECT_THROW(
      {
        try {
          restartTTSServerOn(app, *sup, "frontend");
        } catch (const OpError& e) {
          EXPECT_STREQ(e.what(), "tts: app is shutting down");
          throw;
        }
      },
      OpError);
}

// The applied models are recorded in the catalogue: when it cannot be read the
// server still starts, with its built-in engine.
TEST_F(SpeechStart, AnUnreadableCatalogueStartsTheBuiltInEngine) {
  ASSERT_NO_THROW(saveModelAppliedPath("kokoro-82M", "/k", "standard", ""));
  closeDB();
  const std::string dump = (data.path / "env.json").string();
  script({{"readyAfterMs", 0}, {"dumpEnv", dump}});
  ASSERT_NO_THROW(startTTSServerOn(app, *sup));
  ASSERT_TRUE(waitUntil([&] { return events.lines().size() >= 2; }, 30s));
  EXPECT_EQ(events.lines()[1].rfind("tts:status ready", 0), 0u) << events.lines()[1];
  EXPECT_EQ(envDump(dump)["TTS_ENGINES"], "{}");
  sup->stop(nullptr);
}

TEST_F(SpeechStart, StatusQueryAnswers) {
  // No outside server and nothing running.
  EXPECT_EQ(getTTSServerStatusOf(app, *sup).dump(),
            R"({"status":"stopped","engines":null,"failedEngines":null,"version":""})");
  // Our server running but not answering yet.
  script({{"noListen", true}});
  ASSERT_NO_THROW(startTTSServerOn(app, *sup));
  EXPECT_EQ(getTTSServerStatusOf(app, *sup).dump(),
            R"({"status":"starting","engines":null,"failedEngines":null,"version":""})");
  sup->stop(nullptr);
  events.events.clear();
  // Loading is shown as starting with its engine map.
  script({});
  ASSERT_NO_THROW(startTTSServerOn(app, *sup));
  ASSERT_TRUE(waitUntil([&] { return http::tcpConnects("127.0.0.1", port, 100ms); }, 30s));
  EXPECT_EQ(getTTSServerStatusOf(app, *sup).dump(),
            R"({"status":"starting","engines":{"system":"loading"},"failedEngines":null,"version":""})");
  // An outside server: its health in every state, "error" included.
  ::setenv("VOCALD_URL", app.ttsServerURL().c_str(), 1);
  EXPECT_EQ(getTTSServerStatusOf(app, *sup)["status"], "starting");
  sup->stop(nullptr);
  EXPECT_EQ(getTTSServerStatusOf(app, *sup)["status"], "error");
}

// A page can hear that the server is ready from its status query before the
// supervisor's own probe, and so before the voice import is announced.
// Documents opened then, while the import is held and just after it, with the
// page's catalogue reads going on beside them, all end with the voice the
// import brings, in the order the calls really come; a voice looked up while
// the import is held is answered once it is there.
TEST_F(SpeechStart, DocumentsOpenedBeforeTheVoicesArriveGetTheirDefaultVoice) {
  // An app that does not name its server: it trusts the one it starts only
  // once the supervisor's probe has verified it.
  App own;
  own.ctx = &events;
  TempDir project;
  openProject(own, project.path.string());
  for (const char* name : {"early.txt", "pending.txt", "after.txt"}) {
    FileData d;
    d.fileName = name;
    d.cells = std::vector<Cell>(2);
    (*d.cells)[0].id = "c1";
    (*d.cells)[0].text = "It rained.";
    (*d.cells)[1].id = "c2";
    (*d.cells)[1].text = "All day.";
    std::lock_guard lock(own.mu);
    saveFileData(own, d);
  }
  auto call = [&own](const std::string& op, const json& args) { return (*allBindings().find(op))(own, args); };

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const stdfs::path db = data.path / "DravikTTS" / "dravik_tts.db";
  ttsTelemetry().syncVoices = [released, db](App&) {
    released.wait();
    testing::sqlRows(db,
                     "INSERT INTO voices (key, type, name, lang, engine) VALUES ('sys:en', 'native', 'Sam', "
                     "'en_US', 'system')");
  };
  // The supervisor's first probe comes late: the status query says "ready" first.
  ttsTimings().pollInterval = 2s;
  script({{"readyAfterMs", 0}, {"engines", {{"system", "ok"}}}});
  ASSERT_NO_THROW(sup->start(own, "{}", {}));
  std::shared_ptr<void> unheld(nullptr, [&](void*) {
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
  });

  // The page's catalogue reads, all along.
  std::jthread reads([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (const char* op : {"GetVoiceList", "GetNativeVoiceList", "GetKokoroVoiceList", "GetUsuallyVoiceList"}) {
        try {
          call(op, std::string(op) == "GetVoiceList" ? json{"", ""} : json::array());
        } catch (const std::exception&) {
        }
      }
    }
  });
  ASSERT_TRUE(waitUntil([&] { return getTTSServerStatusOf(own, *sup)["status"] == "ready"; }, 30s));
  ASSERT_FALSE(own.ttsServerTrusted()) << "the supervisor's probe came before the test could ask";
  call("InitFileMode", {"early.txt", "normal", "en"});
  ASSERT_TRUE(waitUntil([&] { return !waitForVoiceImports(0ms); }, 30s)) << "the import was never announced";
  auto pending = std::async(std::launch::async, [&] { return call("InitFileMode", {"pending.txt", "normal", "en"}); });
  auto detail = std::async(std::launch::async, [&] { return call("GetVoiceDetail", {"sys:en"}); });
  ASSERT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "the open did not wait for the import";
  unheld.reset();
  pending.get();
  const json voice = detail.get();
  ASSERT_TRUE(voice.is_object()) << voice.dump();
  EXPECT_EQ(voice.value("key", ""), "sys:en");
  ASSERT_TRUE(waitForVoiceImports(30s));
  call("InitFileMode", {"after.txt", "normal", "en"});
  reads.request_stop();
  reads.join();

  for (const char* name : {"early.txt", "pending.txt", "after.txt"}) {
    SCOPED_TRACE(name);
    std::lock_guard lock(own.mu);
    FileData d = loadFileData(own, name);
    EXPECT_EQ(d.mode, "normal");
    EXPECT_EQ(d.defaultVoiceParams.voiceKey, "sys:en");
    for (const Cell& c : d.cellList()) EXPECT_EQ(c.voiceParams ? c.voiceParams->voiceKey : "(none)", "sys:en");
  }
  sup->stop(nullptr);
}

// "Generate all" on a document stored without a voice while the voices were
// still to come asks for the default voice first: that lookup waits for the
// voices on their way, also when the page heard "ready" from its status query
// before the supervisor announced the import, and answers once the import has
// given the document its voice.
TEST_F(SpeechStart, ADefaultVoiceLookupWaitsForTheVoicesStillToCome) {
  TempDir project;
  openProject(app, project.path.string());
  {
    FileData d;
    d.fileName = "early.txt";
    d.cells = std::vector<Cell>(2);
    (*d.cells)[0].id = "c1";
    (*d.cells)[0].text = "It rained.";
    (*d.cells)[1].id = "c2";
    (*d.cells)[1].text = "All day.";
    std::lock_guard lock(app.mu);
    saveFileData(app, d);
  }
  auto call = [this](const std::string& op, const json& args) { return (*allBindings().find(op))(app, args); };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const stdfs::path db = data.path / "DravikTTS" / "dravik_tts.db";
  ttsTelemetry().syncVoices = [released, db](App&) {
    released.wait();
    testing::sqlRows(db,
                     "INSERT INTO voices (key, type, name, lang, engine) VALUES ('sys:en', 'native', 'Sam', "
                     "'en_US', 'system')");
  };
  // The supervisor's first probe comes late: the status query says "ready" first.
  ttsTimings().pollInterval = 2s;
  script({{"readyAfterMs", 0}, {"engines", {{"system", "ok"}}}});
  ASSERT_NO_THROW(startTTSServerOn(app, *sup));
  std::shared_ptr<void> unheld(nullptr, [&](void*) {
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
  });
  ASSERT_TRUE(waitUntil([&] { return getTTSServerStatusOf(app, *sup)["status"] == "ready"; }, 30s));
  ASSERT_TRUE(waitForVoiceImports(0ms)) << "the import was announced before the test could ask";
  call("InitFileMode", {"early.txt", "normal", "en"});
  {
    std::lock_guard lock(app.mu);
    ASSERT_EQ(loadFileData(app, "early.txt").defaultVoiceParams.voiceKey, "") << "stored with a voice already";
  }

  auto lookup = std::async(std::launch::async, [&] { return call("GetDefaultVoiceKey", {"en"}); });
  ASSERT_EQ(lookup.wait_for(300ms), std::future_status::timeout) << "the lookup did not wait for the voices";
  unheld.reset();
  EXPECT_EQ(lookup.get(), "sys:en");
  // By then the document has its voice.
  std::lock_guard lock(app.mu);
  FileData d = loadFileData(app, "early.txt");
  EXPECT_EQ(d.defaultVoiceParams.voiceKey, "sys:en");
  for (const Cell& c : d.cellList()) EXPECT_EQ(c.voiceParams ? c.voiceParams->voiceKey : "(none)", "sys:en");
}

// A document that the speech server converts, imported while the supervisor
// is still starting the server (it loads its engines for longer than a
// request waits for a verdict), waits for the start's verdict and is
// converted; one imported during a start that fails ends with that failure.
TEST_F(SpeechStart, AConversionDuringTheServerStartWaitsForTheStart) {
  // A request's own wait for the verdict: far shorter than these starts.
  ttsTimings().verifyWait = 50ms;
  ::setenv("TTS_PORT", std::to_string(port).c_str(), 1);
  std::shared_ptr<void> unsetPort(nullptr, [](void*) { ::unsetenv("TTS_PORT"); });
  App own;  // its server is the one the supervisor starts, not a named one
  own.ctx = &events;
  std::shared_ptr<void> endRounds(nullptr, [&](void*) { sup.reset(); });  // its tasks refer to `own`
  TempDir project;
  TempDir outside;
  openProject(own, project.path.string());
  const stdfs::path letter = outside.path / "Letter.docx";
  std::ofstream(letter) << "PK not really a zip";

  script({{"readyAfterMs", 1500}, {"engines", {{"system", "ok"}}}, {"convertText", "Dear reader.\n\nThe end."}});
  ASSERT_NO_THROW(startTTSServerOn(own, *sup));
  FileData imported;
  ASSERT_NO_THROW(imported = importFileFromPath(own, letter.string(), "eng"));
  EXPECT_EQ(imported.fileName, "Letter.docx");
  {
    std::lock_guard lock(own.mu);
    const FileData d = loadFileData(own, "Letter.docx");
    std::vector<std::string> texts;
    for (const Cell& c : *d.cells) texts.push_back(c.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Dear reader.", "The end."}));
  }

  script({{"exitAfterMs", 1500}, {"exitCode", 3}});
  ASSERT_NO_THROW(startTTSServerOn(own, *sup));
  try {
    importFileFromPath(own, letter.string(), "eng");
    ADD_FAILURE() << "converted without a server";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(kNoSpeechServer), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace pell
