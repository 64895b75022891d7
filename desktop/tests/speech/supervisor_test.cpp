// Tests of the speech-server supervisor.
#include "speech/supervisor.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/paths.h"
#include "base/subprocess.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/endpoint.h"
#include "speech/server_control.h"
#include "support/child_support.h"
#include "support/speech_support.h"
#include "voices/voice_library.h"

namespace pell {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using testing::EventLog;
using testing::TempDir;
using testing::waitUntil;

struct LaunchRecord {
  std::string result, reason;
  int64_t startTime = 0, launchMs = 0;
  std::string version, config, loaded;
  int64_t code = 0;
};

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class Supervisor : public ::testing::Test {
 protected:
  TempDir data;
  int port = testing::freePort();
  EventLog events;
  App app;
  std::unique_ptr<TTSProcess> sup;

  std::mutex tm;
  std::vector<LaunchRecord> launches;
  std::vector<std::pair<int64_t, std::string>> crashes;
  std::vector<std::string> failedEngines;
  std::atomic<int> syncs{0};

  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data.path.c_str(), 1);
    ::setenv("VOCALD_BIN", testing::fakeVocaldPath().c_str(), 1);
    ::unsetenv("VOCALD_URL");
    ::unsetenv("DRAVIK_DEBUG");
    ::unsetenv("FAKE_VOCALD_SCRIPT");
    testing::fastSupervisor(port);
    auto& t = ttsTimings();
    t.portProbeTimeout = 200ms;
    t.staleGrace = 300ms;
    t.staleAfterKill = 100ms;
    auto& tel = ttsTelemetry();
    tel.launch = [this](const std::string& result, const std::string& reason, int64_t start, int64_t ms,
                        const std::string& version, const std::string& config, const std::string& loaded,
                        int64_t code) {
      std::lock_guard l(tm);
      launches.push_back({result, reason, start, ms, version, config, loaded, code});
    };
    tel.crashed = [this](int64_t code, const std::string& version) {
      std::lock_guard l(tm);
      crashes.emplace_back(code, version);
    };
    tel.engineLoadFailed = [this](const std::string& engine, const std::string&) {
      std::lock_guard l(tm);
      failedEngines.push_back(engine);
    };
    tel.syncVoices = [this](App&) { syncs++; };
    app.ctx = &events;
    app.setTTSServerURL("http://127.0.0.1:" + std::to_string(port));
    sup = std::make_unique<TTSProcess>();
  }

  void TearDown() override {
    sup.reset();
    ttsTelemetry() = {};
    ttsTimings() = {};
  }

  void script(const json& s) { testing::scriptFakeVocald(s); }

  // The start's failure text; "" when the round started.
  std::string start(const std::string& engines = "{}", const std::vector<std::string>& extra = {}) {
    try {
      sup->start(app, engines, extra);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  bool waitEvents(size_t n, std::chrono::milliseconds limit = 30s) {
    return waitUntil([&] { return events.snapshot().size() >= n; }, limit);
  }

  std::vector<LaunchRecord> launchLog() {
    std::lock_guard l(tm);
    return launches;
  }
};

TEST_F(Supervisor, ReadyThenStopGivesStartingReadyStopped) {
  script({{"readyAfterMs", 150}, {"engines", {{"system", "ok"}, {"kokoro-82M", "ok"}}}});
  ASSERT_EQ(start("{\"x\":{}}"), "");
  const pid_t pid = sup->currentPID();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(sup->isRunning());
  ASSERT_TRUE(waitEvents(2));
  EXPECT_EQ(events.lines(), (std::vector<std::string>{
                                "tts:status starting",
                                "tts:status ready {\"kokoro-82M\":\"ok\",\"system\":\"ok\"}",
                            }));
  ASSERT_TRUE(waitUntil([&] { return launchLog().size() == 1 && syncs == 1; }, 30s));
  auto l = launchLog()[0];
  EXPECT_EQ(l.result, "success");
  EXPECT_EQ(l.reason, "");
  EXPECT_EQ(l.version, "fake-1");
  EXPECT_EQ(l.config, "{\"x\":{}}");
  EXPECT_EQ(l.loaded, "{\"kokoro-82M\":\"ok\",\"system\":\"ok\"}");
  EXPECT_EQ(l.code, -3);
  EXPECT_GE(l.launchMs, 100);
  EXPECT_NEAR(static_cast<double>(l.startTime), static_cast<double>(std::time(nullptr)), 15.0);

  sup->stop(&app);
  EXPECT_FALSE(sup->isRunning());
  EXPECT_EQ(sup->currentPID(), 0);
  EXPECT_TRUE(processGone(pid));
  sup.reset();  // waits for every task of the supervisor: a stale round has reported by now
  EXPECT_EQ(events.lines().size(), 3u);
  EXPECT_EQ(events.lines().back(), "tts:status stopped");
  std::lock_guard g(tm);
  EXPECT_TRUE(crashes.empty());
}

// The program's own server, found at the supervisor's port: trusted only once
// the supervisor has verified it (the fixture's app names its server instead).
TEST_F(Supervisor, RequestsAtTheFirstReadyWaitForTheVerification) {
  // The server answers "ready" long before the supervisor's first probe: the
  // status query already says so, and a request made then must work.
  ttsTimings().pollInterval = 4s;
  ttsTimings().verifyWait = 10s;
  App own;
  own.ctx = &events;
  script({{"readyAfterMs", 0}, {"engines", {{"system", "ok"}}}});
  sup->start(own, "{}", {});
  ASSERT_TRUE(waitUntil([&] { return getTTSServerStatusOf(own, *sup)["status"] == "ready"; }, 30s));
  ASSERT_FALSE(own.ttsServerTrusted()) << "verified before the test could ask";
  const SpeechServer server = speechServer(own);
  EXPECT_EQ(server.base, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(server.token, own.ttsAuthToken());
  EXPECT_TRUE(own.ttsServerTrusted());
  // The announcement follows the verdict.
  ASSERT_TRUE(waitEvents(2));
  EXPECT_EQ(events.lines().back(), "tts:status ready {\"system\":\"ok\"}");
  sup.reset();  // its tasks refer to `own`
}

TEST_F(Supervisor, ARequestWhileTheServerFailsToStartEndsWithTheFailure) {
  ttsTimings().verifyWait = 60s;
  App own;
  own.ctx = &events;
  script({{"exitAfterMs", 300}, {"exitCode", 3}});
  sup->start(own, "{}", {});
  const auto began = std::chrono::steady_clock::now();
  try {
    speechServer(own);
    ADD_FAILURE() << "a server that never started was trusted";
  } catch (const OpError& e) {
    EXPECT_STREQ(e.what(), kNoSpeechServer);
  }
  // Ended by the failure, not by the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  ASSERT_TRUE(waitEvents(3));
  EXPECT_EQ(events.lines().back(), "tts:status error");
  // Without a round there is nothing to wait for.
  sup->stop(&own);
  const auto again = std::chrono::steady_clock::now();
  EXPECT_THROW(speechServer(own), OpError);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 30s);
  sup.reset();
}

TEST_F(Supervisor, VoiceImportIsAnnouncedFromReadyUntilItHasRun) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ttsTelemetry().syncVoices = [released](App&) { released.wait(); };
  // Whether an import was announced at the moment "ready" went out.
  auto announcedAtReady = std::make_shared<std::atomic<int>>(-1);
  events.onEmit = [announcedAtReady](const std::string& e, const json& p) {
    if (e == "tts:status" && p.value("status", "") == "ready") *announcedAtReady = waitForVoiceImports(0ms) ? 0 : 1;
  };
  script({{"readyAfterMs", 50}, {"engines", {{"system", "ok"}}}});
  ASSERT_TRUE(waitForVoiceImports(0ms));
  ASSERT_EQ(start(), "");
  ASSERT_TRUE(waitEvents(2));
  // Announced before the page hears "ready": a default-voice lookup made on
  // hearing it waits.
  EXPECT_EQ(announcedAtReady->load(), 1);
  EXPECT_FALSE(waitForVoiceImports(0ms));
  release.set_value();
  EXPECT_TRUE(waitForVoiceImports(30s));
}

TEST_F(Supervisor, ExitBeforeReadyReportsFailureWithExitCode) {
  script({{"exitAfterMs", 100}, {"exitCode", 3}});
  ASSERT_EQ(start(), "");
  ASSERT_TRUE(waitEvents(3));
  EXPECT_EQ(events.lines(), (std::vector<std::string>{"tts:status starting", "tts:error TTS server failed to start",
                                                      "tts:status error"}));
  ASSERT_EQ(launchLog().size(), 1u);
  EXPECT_EQ(launchLog()[0].result, "failed");
  EXPECT_EQ(launchLog()[0].reason, "TTS server failed to start");
  EXPECT_EQ(launchLog()[0].code, 3);
  EXPECT_EQ(launchLog()[0].loaded, "");
  EXPECT_TRUE(waitUntil([&] { return !sup->isRunning(); }, 30s));
  EXPECT_NE(sup->currentPID(), 0);  // the dead round stays current
}

TEST_F(Supervisor, ExitBeforeReadyWhileAForeignProgramHoldsThePort) {
  testing::Listener foreign(port);
  ASSERT_GE(foreign.fd, 0);
  script({{"noListen", true}, {"exitAfterMs", 50}, {"exitCode", 1}});
  ASSERT_EQ(start(), "");
  ASSERT_TRUE(waitEvents(3));
  const std::string msg =
      "Port " + std::to_string(port) + " is already in use by another process. Please close it and retry.";
  EXPECT_EQ(events.lines()[1], "tts:error " + msg);
  EXPECT_EQ(launchLog().at(0).reason, msg);
  EXPECT_EQ(launchLog().at(0).code, 1);
}

TEST_F(Supervisor, AnotherProgramOnThePortIsNeverTakenForTheServer) {
  // Another program holds the port and answers every health probe "ready";
  // our process cannot listen and stays up meanwhile.
  httplib::Server foreign;
  std::mutex fm;
  std::vector<std::string> asked;
  foreign.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard l(fm);
      asked.push_back(req.path);
    }
    res.set_content(R"({"status":"ready","engines":{"system":"ok"}})", "application/json");
  });
  ASSERT_TRUE(foreign.bind_to_port("127.0.0.1", port));
  std::thread serving([&] { foreign.listen_after_bind(); });
  auto askedCount = [&] {
    std::lock_guard l(fm);
    return asked.size();
  };
  script({{"noListen", true}});
  ASSERT_EQ(start(), "");
  // Several probes have been answered "ready" by the other program.
  EXPECT_TRUE(waitUntil([&] { return askedCount() >= 4; }, 30s));
  EXPECT_EQ(events.lines(), std::vector<std::string>{"tts:status starting"});
  EXPECT_EQ(syncs.load(), 0);
  EXPECT_EQ(getTTSServerStatusOf(app, *sup)["status"], "starting");
  sup->stop(nullptr);
  foreign.stop();
  serving.join();
  std::lock_guard l(fm);
  for (const auto& p : asked) EXPECT_EQ(p, "/health");
}

struct AfterReadyCase {
  const char* name;
  json exitCode;
  const char* status;
  int64_t crashCode;  // 0: no crash record
};

TEST_F(Supervisor, ExitAfterReadyIsReportedAndNotRestarted) {
  const AfterReadyCase cases[] = {
      {"clean", 0, "stopped", 0},
      {"status", 7, "error", 7},
      {"signal", "KILL", "error", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.events.clear();
    crashes.clear();
    // After its ready answer the supervisor checks that the port is held by its
    // own process (a scan of /proc, slow under the sanitizers): the server must
    // live that long, or its exit counts as one before readiness.
    script({{"readyAfterMs", 50}, {"exitAfterReadyMs", 1000}, {"exitCode", c.exitCode}});
    ASSERT_EQ(start(), "");
    ASSERT_TRUE(waitEvents(3));
    auto lines = events.lines();
    EXPECT_EQ(lines[0], "tts:status starting");
    EXPECT_EQ(lines[1].rfind("tts:status ready", 0), 0u);
    EXPECT_EQ(lines[2], std::string("tts:status ") + c.status);
    EXPECT_TRUE(waitUntil([&] { return !sup->isRunning(); }, 30s));
    sup.reset();                           // waits for the round's tasks, after which nothing can report
    EXPECT_EQ(events.lines().size(), 3u);  // nothing restarts it
    sup = std::make_unique<TTSProcess>();
    std::lock_guard g(tm);
    if (c.crashCode == 0) {
      EXPECT_TRUE(crashes.empty());
    } else {
      ASSERT_EQ(crashes.size(), 1u);
      EXPECT_EQ(crashes[0].first, c.crashCode);
      EXPECT_EQ(crashes[0].second, "fake-1");
    }
  }
}

TEST_F(Supervisor, HealthWithBlankIsNotReadyAndTimeoutLeavesServerRunning) {
  // The health answers come from a server of the test, so the time limit does
  // not race the fake's start-up; the launched process only has to stay alive.
  httplib::Server health;
  std::atomic<bool> blank{true};
  health.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(blank ? R"({"status": "ready", "failedEngines": ["kokoro-82M"], "version": "fake-1"})"
                          : R"({"status":"ready","engines":{"system":"ok"},"version":"fake-1"})",
                    "application/json");
  });
  ASSERT_TRUE(health.bind_to_port("127.0.0.1", port));
  std::thread serving([&] { health.listen_after_bind(); });
  ttsTimings().readyTimeout = 600ms;
  script({{"noListen", true}});
  ASSERT_EQ(start(), "");
  const pid_t pid = sup->currentPID();
  ASSERT_TRUE(waitEvents(3));
  EXPECT_EQ(events.lines(), (std::vector<std::string>{"tts:status starting", "tts:error TTS server failed to start",
                                                      "tts:status error"}));
  auto l = launchLog().at(0);
  EXPECT_EQ(l.code, -3);
  EXPECT_EQ(l.version, "fake-1");  // the time-out's health answer
  EXPECT_GE(l.launchMs, 600);
  {
    std::lock_guard g(tm);
    EXPECT_EQ(failedEngines, std::vector<std::string>{"kokoro-82M"});
  }
  EXPECT_TRUE(sup->isRunning());
  EXPECT_FALSE(processGone(pid));
  // Nothing watches readiness any more; the status query asks only a server
  // that our process holds, so the test's answers on the port are not taken.
  blank = false;
  EXPECT_EQ(getTTSServerStatusOf(app, *sup)["status"], "starting");
  EXPECT_EQ(events.lines().size(), 3u);
  sup->stop(nullptr);
  EXPECT_TRUE(processGone(pid));
  health.stop();
  serving.join();
}

TEST_F(Supervisor, ReadyBodyThatIsNotJsonStillCountsAsReady) {
  script({{"readyAfterMs", 0}, {"notJson", true}});
  ASSERT_EQ(start(), "");
  ASSERT_TRUE(waitEvents(2));
  EXPECT_EQ(events.lines()[1], "tts:status ready null");
  ASSERT_TRUE(waitUntil([&] { return launchLog().size() == 1; }, 30s));
  EXPECT_EQ(launchLog()[0].loaded, "null");
  sup->stop(&app);
}

TEST_F(Supervisor, FailedEnginesAreReportedPerName) {
  script({{"readyAfterMs", 0}, {"failedEngines", {"qwen3-tts-1.7b", "kokoro-82M"}}});
  ASSERT_EQ(start(), "");
  ASSERT_TRUE(waitEvents(2));
  ASSERT_TRUE(waitUntil([&] { return launchLog().size() == 1; }, 30s));
  std::lock_guard g(tm);
  EXPECT_EQ(failedEngines, (std::vector<std::string>{"qwen3-tts-1.7b", "kokoro-82M"}));
}

TEST_F(Supervisor, SecondLaunchKillsTheFirstAndSilencesItsRound) {
  script({{"readyAfterMs", 300}});
  ASSERT_EQ(start(), "");
  const pid_t first = sup->currentPID();
  const std::string firstToken = app.ttsAuthToken();
  ASSERT_EQ(start(), "");
  const pid_t second = sup->currentPID();
  EXPECT_NE(first, second);
  EXPECT_TRUE(processGone(first));
  EXPECT_NE(app.ttsAuthToken(), firstToken);
  ASSERT_TRUE(waitEvents(3));
  sup.reset();  // stops silently and waits for both rounds' tasks
  EXPECT_EQ(events.lines(), (std::vector<std::string>{"tts:status starting", "tts:status starting",
                                                      "tts:status ready {\"system\":\"ok\"}"}));
  EXPECT_EQ(launchLog().size(), 1u);
}

TEST_F(Supervisor, StopKillsAServerThatIgnoresTheInterrupt) {
  ttsTimings().stopGrace = 300ms;
  script({{"readyAfterMs", 0}, {"ignoreSigint", true}});
  ASSERT_EQ(start(), "");
  ASSERT_TRUE(waitEvents(2));
  const pid_t pid = sup->currentPID();
  const auto t0 = std::chrono::steady_clock::now();
  sup->stop(nullptr);  // shut-down: no event
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_TRUE(processGone(pid));
  sup.reset();  // waits for the round's tasks
  EXPECT_EQ(events.lines().size(), 2u);
}

TEST_F(Supervisor, ClosingRefusesLaunchesButStopStillWorks) {
  script({{"readyAfterMs", 0}});
  ASSERT_EQ(start(), "");
  const pid_t pid = sup->currentPID();
  ASSERT_TRUE(waitEvents(2));
  const std::string token = app.ttsAuthToken();
  sup->markClosing();
  EXPECT_EQ(start(), "tts: app is shutting down");
  EXPECT_EQ(sup->currentPID(), pid);  // untouched
  EXPECT_EQ(app.ttsAuthToken(), token);
  sup->stop(nullptr);
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(events.lines().size(), 2u);
}

TEST_F(Supervisor, StopWithoutRoundAndFailedSpawn) {
  sup->stop(&app);
  EXPECT_TRUE(events.lines().empty());
  TempDir bin;
  const std::string notExec = (bin.path / "vocald").string();
  ASSERT_NO_THROW(fs::writeFileAtomic(notExec, "not a program", 0644));
  ::setenv("VOCALD_BIN", notExec.c_str(), 1);
  std::string err = start();
  EXPECT_EQ(err.rfind("failed to start TTS server: ", 0), 0u) << err;
  EXPECT_EQ(sup->currentPID(), 0);
  EXPECT_FALSE(sup->isRunning());
  EXPECT_TRUE(events.lines().empty());
  EXPECT_TRUE(launchLog().empty());
  EXPECT_EQ(app.ttsAuthToken().size(), 48u);  // already replaced
}

TEST_F(Supervisor, MissingServerProgramFailsWithTelemetry) {
  ::setenv("VOCALD_BIN", "/nonexistent/vocald", 1);
  EXPECT_EQ(start("{}"), "vocald not found: set VOCALD_BIN or install it beside the program");
  auto l = launchLog();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].reason, "vocald not found");
  EXPECT_EQ(l[0].code, -3);
  EXPECT_EQ(l[0].config, "{}");
  EXPECT_TRUE(events.lines().empty());
  EXPECT_EQ(app.ttsAuthToken(), "");  // refused before a token was made
}

std::map<std::string, std::string> readEnvDump(const std::string& path) {
  std::map<std::string, std::string> out;
  auto text = fs::readFile(path);
  if (!text) return out;
  const json j = json::parse(*text);
  for (auto& [k, v] : j.items()) out[k] = v.get<std::string>();
  return out;
}

TEST_F(Supervisor, ChildEnvironmentFollowsTheTable) {
  const char* lcAll = std::getenv("LC_ALL");
  const std::optional<std::string> savedLcAll = lcAll ? std::optional<std::string>(lcAll) : std::nullopt;
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "quiet");
    const std::string dump = (data.path / (debug ? "env-debug.json" : "env.json")).string();
    if (debug) ::setenv("DRAVIK_DEBUG", "1", 1);
    else ::unsetenv("DRAVIK_DEBUG");
    ::setenv("PELL_INHERITED_MARK", "dropped", 1);
    ::setenv("PELLAPP_TELEMETRY_KEY_SECRET", "s3cret", 1);
    ::setenv("HTTPS_PROXY", "http://user:s3cret@proxy:3128", 1);
    ::setenv("OMP_NUM_THREADS", "2", 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);
    ::setenv("TTS_HOST", "0.0.0.0", 1);  // inherited values are overridden
    app.setPageOrigin("http://127.0.0.1:41234");
    script({{"readyAfterMs", 0}, {"dumpEnv", dump}});
    const std::string engines = R"({"kokoro":{"model":"/m/k.onnx"}})";
    ASSERT_EQ(start(engines, {"KOKORO_RTF=0.6", "OSTREL_RTF=3", "KOKORO_RTF=1"}), "");
    ASSERT_TRUE(waitUntil([&] { return stdfs::exists(dump); }, 30s));
    auto env = readEnvDump(dump);
    const auto appData = data.path / "DravikTTS";
    EXPECT_EQ(env["TTS_ENGINES"], engines);
    EXPECT_EQ(env["TTS_PORT"], std::to_string(port));
    EXPECT_EQ(env["TTS_HOST"], "127.0.0.1");
    EXPECT_EQ(env["TTS_PID_FILE"], (appData / "vocald.pid").string());
    EXPECT_EQ(env["TTS_PARENT_PID"], std::to_string(::getpid()));
    EXPECT_EQ(env.count("TTS_EXTERN_VOICE_DIR"), 1u);
    EXPECT_EQ(env["TTS_EXTERN_VOICE_DIR"], "");
    EXPECT_EQ(env["TTS_OSTREL_DIR"], "");
    EXPECT_EQ(env["TTS_DEBUG_MALLOC"], "1");
    EXPECT_EQ(env["TTS_AUTH_TOKEN"], app.ttsAuthToken());
    EXPECT_EQ(env["TTS_AUTH_TOKEN"].size(), 48u);
    EXPECT_EQ(env["TTS_PAGE_ORIGIN"], "http://127.0.0.1:41234");
    EXPECT_EQ(env["TTS_LOG_LEVEL"], debug ? "INFO" : "WARNING");
    EXPECT_FALSE(env["TTS_MACHINE_ID"].empty());
    EXPECT_EQ(env["PYTHONDONTWRITEBYTECODE"], "1");
    EXPECT_EQ(env["PYTHONPYCACHEPREFIX"], (appData / "pycache").string());
    EXPECT_EQ(env["KOKORO_RTF"], "1");  // the later entry takes effect
    EXPECT_EQ(env["OSTREL_RTF"], "3");
    EXPECT_EQ(env.count("OSTREL_C_LOG"), debug ? 1u : 0u);
    if (debug) {
      EXPECT_EQ(env["OSTREL_C_LOG"], "debug");
    }
    EXPECT_EQ(env.count("TTS_MODEL_ASSETS_DIR"), 0u);  // packaged server
    EXPECT_EQ(env.count("TESSDATA_PREFIX"), 0u);
    // Only what the server and its tools read is inherited: no secret of ours.
    EXPECT_EQ(env.count("PELL_INHERITED_MARK"), 0u);
    EXPECT_EQ(env.count("PELLAPP_TELEMETRY_KEY_SECRET"), 0u);
    EXPECT_EQ(env.count("HTTPS_PROXY"), 0u);
    EXPECT_EQ(env["OMP_NUM_THREADS"], "2");
    EXPECT_EQ(env["LC_ALL"], "C.UTF-8");
    EXPECT_EQ(env["PATH"], std::getenv("PATH"));
    sup->stop(nullptr);
  }
  for (const char* v : {"PELL_INHERITED_MARK", "PELLAPP_TELEMETRY_KEY_SECRET", "HTTPS_PROXY", "OMP_NUM_THREADS"})
    ::unsetenv(v);
  savedLcAll ? ::setenv("LC_ALL", savedLcAll->c_str(), 1) : ::unsetenv("LC_ALL");
}

TEST(SupervisorExitCode, Table) {
  using W = proc::WaitStatus;
  EXPECT_EQ(roundExitCode(W{W::Exited, 0, ""}), 0);
  EXPECT_EQ(roundExitCode(W{W::Exited, 42, ""}), 42);
  EXPECT_EQ(roundExitCode(W{W::Signaled, 9, ""}), -1);
  EXPECT_EQ(roundExitCode(W{W::Failed, 0, "wait: boom"}), -2);
  EXPECT_EQ(roundExitCode(std::nullopt), -3);
}

// ---------------------------------------------------------------- stale servers

class StaleCleanup : public Supervisor {
 protected:
  std::string pidFile() { return (data.path / "vocald.pid").string(); }
  // A process of ours (its command line names vocald) that is not a round of the supervisor.
  pid_t spawnLeftover(const json& s) {
    proc::SpawnOptions o;
    o.argv = {testing::fakeVocaldPath()};
    auto env = proc::currentEnvironment();
    env.push_back("FAKE_VOCALD_SCRIPT=" + s.dump());
    env.push_back("TTS_PORT=" + std::to_string(port));
    env.push_back("TTS_PID_FILE=");
    o.env = proc::dedupeEnvironment(env);
    return proc::spawn(o).pid;
  }
  // Python code that listens on the port, connects to it (when it can, with
  // "try connect") or neither, prints a line once it has, then sleeps.
  std::string pythonCode(const std::string& onPort) {
    const std::string p = std::to_string(port);
    std::string code = "import socket,time\n";
    if (onPort == "try connect")
      code += "try:\n  s=socket.create_connection(('127.0.0.1'," + p + "))\nexcept OSError:\n  pass\n";
    if (onPort == "listen")
      code +=
          "s=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
          "s.bind(('127.0.0.1'," +
          p + "))\ns.listen()\n";
    if (onPort == "connect") code += "s=socket.create_connection(('127.0.0.1'," + p + "))\n";
    return code + "print('up',flush=True)\ntime.sleep(60)\n";
  }
  // Runs the program with these arguments and answers once it printed its first line.
  pid_t runUntilUp(const std::vector<std::string>& argv) {
    const testing::StartedChild c = testing::startUntilFirstLine(argv);
    EXPECT_EQ(c.firstLine, "up") << argv[0];
    return c.pid;
  }
  // A foreign process: a listener on the port, a sleeper, or (`client`) one
  // connected to the port whose arguments pass through a folder named vocald,
  // as those of the server's tools do.
  pid_t spawnForeign(bool listen, bool client = false) {
    if (client)
      return runUntilUp({"/usr/bin/python3", "-c", pythonCode("try connect"), "/opt/pellapp/vocald/conv-1/input.docx"});
    return runUntilUp({"/usr/bin/python3", "-c", pythonCode(listen ? "listen" : "")});
  }
  // Reaps a child that should have ended.
  bool ended(pid_t pid, std::chrono::milliseconds limit = 15s) {
    return waitUntil([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, limit);
  }
  bool runningStill(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
  void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  bool portOpen() {
    return waitUntil([&] { return http::tcpConnects("127.0.0.1", port, 200ms); }, 30s);
  }
};

TEST_F(StaleCleanup, PidFileOfALeftoverServerEndsItEvenWhenItIgnoresTheInterrupt) {
  const pid_t leftover = spawnLeftover({{"ignoreSigint", true}, {"noListen", true}});
  // Once it ignores the interrupt (SigIgn in /proc/PID/status): sent earlier, the interrupt ends it at once.
  ASSERT_TRUE(waitUntil(
      [&] {
        std::ifstream in("/proc/" + std::to_string(leftover) + "/status");
        for (std::string line; std::getline(in, line);)
          if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1) & 1) != 0;
        return false;
      },
      30s));
  ASSERT_NO_THROW(fs::writeFileAtomic(pidFile(), std::to_string(leftover) + "\n"));
  const pid_t foreign = spawnForeign(false);
  cleanupStaleTTSProcessAt(pidFile(), [] { return pid_t(0); });
  EXPECT_TRUE(ended(leftover));
  EXPECT_FALSE(stdfs::exists(pidFile()));
  EXPECT_TRUE(runningStill(foreign));
  end(foreign);
}

TEST_F(StaleCleanup, PidFileNamingAForeignOrDeadProcessIsRemovedAndThePortLookedAt) {
  const pid_t foreign = spawnForeign(false);
  const pid_t onPort = spawnLeftover({});  // ours, holding the port
  ASSERT_TRUE(portOpen());
  ASSERT_NO_THROW(fs::writeFileAtomic(pidFile(), std::to_string(foreign) + "\n"));
  cleanupStaleTTSProcessAt(pidFile(), [] { return pid_t(0); });
  EXPECT_FALSE(stdfs::exists(pidFile()));
  EXPECT_TRUE(runningStill(foreign));  // a recycled pid is left alone
  EXPECT_TRUE(ended(onPort));          // the port fallback ran
  end(foreign);

  // A dead process (and a pid file that names nothing) is no different.
  for (const std::string& text : {std::to_string(foreign) + "\n", std::string("garbage\n"), std::string("0\n")}) {
    ASSERT_NO_THROW(fs::writeFileAtomic(pidFile(), text));
    cleanupStaleTTSProcessAt(pidFile(), [] { return pid_t(0); });
    EXPECT_FALSE(stdfs::exists(pidFile())) << text;
  }
}

TEST_F(StaleCleanup, PortFallbackSparesAForeignListener) {
  const pid_t foreign = spawnForeign(true);
  ASSERT_TRUE(portOpen());
  cleanupStaleTTSProcessAt(pidFile(), [] { return pid_t(0); });  // no pid file
  EXPECT_TRUE(runningStill(foreign));
  EXPECT_TRUE(http::tcpConnects("127.0.0.1", port, 200ms));
  end(foreign);
}

// Holders of the port are judged by the program they run, not by their
// arguments: the server is ended, a client naming the server's folder is not.
TEST_F(StaleCleanup, PortFallbackTellsTheServerFromAProcessNamingItsFolder) {
  const pid_t server = spawnLeftover({});
  ASSERT_TRUE(portOpen());
  const pid_t client = spawnForeign(false, true);
  cleanupStaleTTSProcessAt(pidFile(), [] { return pid_t(0); });  // no pid file
  EXPECT_TRUE(ended(server));
  EXPECT_TRUE(runningStill(client));
  end(client);
}

TEST_F(StaleCleanup, CurrentRoundIsNeverTouched) {
  const pid_t current = spawnLeftover({});
  ASSERT_TRUE(portOpen());
  // Named by the pid file: the file stays and the port is not looked at.
  ASSERT_NO_THROW(fs::writeFileAtomic(pidFile(), std::to_string(current) + "\n"));
  cleanupStaleTTSProcessAt(pidFile(), [&] { return current; });
  EXPECT_TRUE(stdfs::exists(pidFile()));
  EXPECT_TRUE(runningStill(current));
  // Found on the port only: skipped as well.
  stdfs::remove(pidFile());
  cleanupStaleTTSProcessAt(pidFile(), [&] { return current; });
  EXPECT_TRUE(runningStill(current));
  end(current);
}

TEST_F(StaleCleanup, PidFileChangedSinceReadIsKept) {
  const auto path = pidFile();
  ASSERT_NO_THROW(fs::writeFileAtomic(path, "123\n"));
  removePidFileIfUnchanged(path, "123\n");
  EXPECT_FALSE(stdfs::exists(path));
  ASSERT_NO_THROW(fs::writeFileAtomic(path, " 123\n"));  // only white space differs
  removePidFileIfUnchanged(path, "123\n");
  EXPECT_TRUE(stdfs::exists(path));
  removePidFileIfUnchanged((data.path / "absent.pid").string(), "1");
}

TEST_F(StaleCleanup, OwnershipFollowsTheProgramRun) {
  const pid_t ours = spawnLeftover({{"noListen", true}});
  const pid_t foreign = spawnForeign(false);
  const pid_t namesTheFolder = spawnForeign(false, true);  // runs the stand-in's interpreter, too
  ASSERT_TRUE(waitUntil([&] { return isOurTTSProcess(ours); }, 30s));
  ASSERT_TRUE(waitUntil(
      [&] { return proc::commandLine(namesTheFolder).value_or("").find("vocald") != std::string::npos; }, 30s));
  EXPECT_FALSE(isOurTTSProcess(foreign));
  EXPECT_FALSE(isOurTTSProcess(namesTheFolder));
  end(namesTheFolder);
  EXPECT_FALSE(isOurTTSProcess(::getpid()));
  EXPECT_FALSE(isOurTTSProcess(0));
  end(ours);
  end(foreign);
  EXPECT_FALSE(isOurTTSProcess(ours));
}

// Only this program's own server is ended: judged by the file it runs (also
// once an upgrade replaced that file), among listeners only. A program of the
// user's called vocald, listening, connected to the port or named by the pid
// file, is left running, and so is the server program of another installation.
TEST_F(StaleCleanup, OnlyProcessesRunningThisProgramsServerAreEnded) {
  // The build's bin folder (the test program itself lies in the build's desktop folder).
  const char* buildDir = std::getenv("PELL_BINARY_DIR");
  const stdfs::path built =
      (buildDir && *buildDir ? stdfs::path(buildDir) : paths::executablePath().parent_path() / "..") / "bin" / "vocald";
  ASSERT_TRUE(stdfs::exists(built)) << built << ": the tests depend on the server program";
  const stdfs::path ours = data.path / "app" / "vocald", elsewhere = data.path / "other-install" / "vocald",
                    namedSo = data.path / "user" / "vocald";
  for (const auto& [from, to] : {std::pair{built, ours}, std::pair{built, elsewhere},
                                 std::pair{stdfs::canonical("/usr/bin/python3"), namedSo}}) {
    stdfs::create_directories(to.parent_path());
    stdfs::copy_file(from, to);
  }
  ::setenv("VOCALD_BIN", ours.c_str(), 1);
  auto runServer = [&](const stdfs::path& program) {
    proc::SpawnOptions o;
    o.argv = {program.string()};
    o.discardStderr = true;
    auto env = proc::currentEnvironment();
    for (std::string kv : {"TTS_PORT=" + std::to_string(port), std::string("TTS_HOST=127.0.0.1"),
                           std::string("TTS_PID_FILE="), "TTS_PARENT_PID=" + std::to_string(::getpid()),
                           std::string("TTS_ENGINES="), std::string("TTS_AUTH_TOKEN=") + std::string(48, 'a')})
      env.push_back(kv);
    o.env = proc::dedupeEnvironment(env);
    const pid_t pid = proc::spawn(o).pid;
    EXPECT_TRUE(waitUntil(
        [&] {
          const auto l = proc::tcpPortListeners(port);
          return std::find(l.begin(), l.end(), pid) != l.end();
        },
        30s))
        << program;
    return pid;
  };
  auto upgrade = [&] {  // a new build put in place as installers do: written aside, renamed over
    stdfs::copy_file(built, ours.string() + ".new");
    stdfs::rename(ours.string() + ".new", ours);
  };

  struct Row {
    const char* name;
    std::function<pid_t()> run;
    bool namedByPidFile;
    bool ended;
  };
  std::optional<testing::Listener> other;  // a server of someone else's on the port, for the client
  const std::vector<Row> rows = {
      {"a program of the user's called vocald, listening",
       [&] {
         return runUntilUp({namedSo.string(), "-c", pythonCode("listen")});
       },
       false, false},
      {"a program called vocald connected to the port",
       [&] {
         other.emplace(port);
         return runUntilUp({namedSo.string(), "-c", pythonCode("connect")});
       },
       false, false},
      {"a program called vocald named by the pid file, holding no port",
       [&] {
         return runUntilUp({namedSo.string(), "-c", pythonCode("")});
       },
       true, false},
      {"the server program of another installation, listening", [&] { return runServer(elsewhere); }, false, false},
      {"this program's server, listening", [&] { return runServer(ours); }, false, true},
      {"this program's server, named by the pid file", [&] { return runServer(ours); }, true, true},
      {"this program's server, replaced by an upgrade since it started",
       [&] {
         const pid_t pid = runServer(ours);
         upgrade();
         return pid;
       },
       false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const pid_t pid = row.run();
    if (row.namedByPidFile) {
      ASSERT_NO_THROW(fs::writeFileAtomic(pidFile(), std::to_string(pid) + "\n"));
    }
    cleanupStaleTTSProcessAt(pidFile(), [] { return pid_t(0); });
    if (row.ended) {
      EXPECT_TRUE(ended(pid));
    } else {
      EXPECT_TRUE(runningStill(pid));
      end(pid);
    }
    EXPECT_FALSE(stdfs::exists(pidFile()));
    other.reset();
  }
}

// ---------------------------------------------------------------- health probe

class HealthProbe : public ::testing::Test {
 protected:
  httplib::Server server;
  std::thread thread;
  int port = 0;
  int status = 200;
  std::string body;
  App app;
  void SetUp() override {
    ttsTimings().healthTimeout = 1s;
    server.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    testing::waitUntil([this] { return server.is_running(); }, 30s);
    app.setTTSServerURL("http://127.0.0.1:" + std::to_string(port));
    ::unsetenv("VOCALD_URL");
  }
  void TearDown() override {
    server.stop();
    thread.join();
    ttsTimings() = {};
    ::unsetenv("VOCALD_URL");
  }
};

TEST_F(HealthProbe, AnswersFollowTheBodyAndStatus) {
  struct Case {
    int status;
    const char* body;
    const char* expected;  // healthResponse JSON
  };
  const Case cases[] = {
      {200, R"({"status":"ready","engines":{"system":"ok"},"failedEngines":["x"],"version":"9"})",
       R"({"status":"ready","engines":{"system":"ok"},"failedEngines":["x"],"version":"9"})"},
      {503, R"({"status":"loading"})", R"({"status":"loading","engines":null,"failedEngines":null,"version":""})"},
      {503, "busy", R"({"status":"error","engines":null,"failedEngines":null,"version":""})"},
      {200, "<html>", R"({"status":"starting","engines":null,"failedEngines":null,"version":""})"},
      {200, R"({"status":5})", R"({"status":"starting","engines":null,"failedEngines":null,"version":""})"},
  };
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    EXPECT_EQ(healthToJson(fetchHealth(app)).dump(), c.expected) << c.body;
  }
  server.stop();
  EXPECT_EQ(fetchHealth(app).status, "error");
}

}  // namespace
}  // namespace pell
