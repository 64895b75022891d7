// The speech-server supervisor.
#include "speech/supervisor.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/platform_linux.h"
#include "core/server_locations.h"
#include "core/telemetry.h"
#include "documents/script_mode.h"
#include "models/model_records.h"
#include "voices/catalog_db.h"
#include "voices/voice_library.h"

namespace pell {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The pid file holds a process id and a newline.
constexpr uint64_t kMaxPidFileBytes = 4096;

TTSTimings& ttsTimings() {
  static TTSTimings t;
  return t;
}

TTSTelemetry& ttsTelemetry() {
  static TTSTelemetry t;
  return t;
}

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool debugMode() { return envOr("DRAVIK_DEBUG") == "1"; }

std::string portText() { return std::to_string(ttsTimings().port); }

bool portInUse() { return http::tcpConnects("127.0.0.1", ttsTimings().port, ttsTimings().portProbeTimeout); }

}  // namespace

bool ttsPortHeldBy(pid_t pid) {
  if (pid <= 0) return false;
  for (pid_t holder : proc::tcpPortListeners(ttsTimings().port))
    if (holder == pid) return true;
  return false;
}

namespace {

void sendLaunch(const std::string& result, const std::string& reason, int64_t start, int64_t launchMs,
                const std::string& version, const std::string& config, const std::string& loaded, int64_t code) {
  auto& t = ttsTelemetry();
  if (t.launch) t.launch(result, reason, start, launchMs, version, config, loaded, code);
  else trackTTSServerLaunch(result, reason, start, launchMs, version, config, loaded, code);
}

void sendCrashed(int64_t code, const std::string& version) {
  auto& t = ttsTelemetry();
  if (t.crashed) t.crashed(code, version);
  else trackTTSServerCrashed(code, version);
}

void sendEngineFailed(const std::string& engine, const std::string& version) {
  auto& t = ttsTelemetry();
  if (t.engineLoadFailed) t.engineLoadFailed(engine, version);
  else trackTTSEngineLoadFailed(engine, version);
}

std::string formatSeconds(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return formatNumber(static_cast<double>(ms) / 1000.0) + "s";
}

json statusPayload(const char* status) { return json{{"status", status}}; }

std::string describeWait(const std::optional<proc::WaitStatus>& st) {
  if (!st) return "status unknown";
  switch (st->kind) {
    case proc::WaitStatus::Exited: return st->code == 0 ? "exit status 0" : "exit status " + std::to_string(st->code);
    case proc::WaitStatus::Signaled: return std::string("signal: ") + strsignal(st->code);
    case proc::WaitStatus::Failed: return st->error;
  }
  return "";
}

}  // namespace

int64_t roundExitCode(const std::optional<proc::WaitStatus>& st) {
  if (!st) return -3;
  switch (st->kind) {
    case proc::WaitStatus::Exited: return st->code;
    case proc::WaitStatus::Signaled: return -1;
    case proc::WaitStatus::Failed: return -2;
  }
  return -3;
}

// ---------------------------------------------------------------- health

json enginesToJson(const HealthResponse& h) {
  if (!h.engines) return nullptr;
  json e = json::object();
  for (const auto& [k, v] : *h.engines) e[k] = v;
  return e;
}

json healthToJson(const HealthResponse& h) {
  json j = json::object();
  j["status"] = h.status;
  j["engines"] = enginesToJson(h);
  j["failedEngines"] = h.failedEngines ? json(*h.failedEngines) : json(nullptr);
  j["version"] = h.version;
  return j;
}

std::optional<HealthResponse> decodeHealth(const std::string& body) {
  json j;
  try {
    j = json::parse(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  HealthResponse h;
  if (j.is_null()) return h;
  if (!j.is_object()) return std::nullopt;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("status", h.status) || !text("version", h.version)) return std::nullopt;
  if (auto it = j.find("engines"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    std::map<std::string, std::string> m;
    for (auto& [k, v] : it->items()) {
      if (v.is_null()) {
        m[k] = "";
        continue;
      }
      if (!v.is_string()) return std::nullopt;
      m[k] = v.get<std::string>();
    }
    h.engines = std::move(m);
  }
  if (auto it = j.find("failedEngines"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    std::vector<std::string> v;
    for (const auto& e : *it) {
      if (e.is_null()) {
        v.emplace_back();
        continue;
      }
      if (!e.is_string()) return std::nullopt;
      v.push_back(e.get<std::string>());
    }
    h.failedEngines = std::move(v);
  }
  return h;
}

HealthResponse fetchHealth(App& app) {
  auto r = http::getDirect(app.ttsServerURL() + "/health", ttsTimings().healthTimeout);
  HealthResponse h;
  if (!r.ok) {
    h.status = "error";
    return h;
  }
  if (auto d = decodeHealth(r.body)) return *d;
  h.status = r.status == 200 ? "starting" : "error";
  return h;
}

// ---------------------------------------------------------------- supervisor

TTSProcess& ttsProc() {
  static TTSProcess* p = new TTSProcess;  // lives for the whole run; its tasks may outlast main
  return *p;
}

void ttsMarkClosing() { ttsProc().markClosing(); }
void ttsStop(App* app) { ttsProc().stop(app); }

bool TTSProcess::Round::waitExitFor(std::chrono::milliseconds d) {
  std::unique_lock l(m);
  return cv.wait_for(l, d, [&] { return exited; });
}

void TTSProcess::Round::waitExit() {
  std::unique_lock l(m);
  cv.wait(l, [&] { return exited; });
}

TTSProcess::~TTSProcess() {
  stop(nullptr);
  std::unique_lock l(tasksMu_);
  tasksCv_.wait(l, [&] { return tasks_ == 0; });
}

void TTSProcess::spawnTask(std::function<void()> fn) {
  {
    std::lock_guard l(tasksMu_);
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard l(tasksMu_);
    if (--tasks_ == 0) tasksCv_.notify_all();
  }).detach();
}

void TTSProcess::markClosing() {
  std::lock_guard l(mu_);
  closing_ = true;
  log::debug("[TTS] closing: further starts are refused");
}

bool TTSProcess::isRunning() {
  std::lock_guard l(mu_);
  return running_;
}

pid_t TTSProcess::currentPID() {
  std::lock_guard l(mu_);
  return cur_ ? cur_->pid : 0;
}

namespace {

// Replaces the first non-empty PATH entry with `prefix` + ":" + its value.
bool prependPath(std::vector<std::string>& env, const std::string& prefix) {
  for (auto& e : env) {
    if (e.rfind("PATH=", 0) == 0 && e.size() > 5) {
      e = "PATH=" + prefix + ":" + e.substr(5);
      return true;
    }
  }
  return false;
}

// Whether the server, the engine or a tool the server runs (ffmpeg, tesseract)
// reads the inherited variable. Nothing else of the program's environment is
// passed on: it holds the program's own settings and keys (the telemetry
// secret among them), proxy credentials and other programs' tokens, and the
// server's environment is readable through /proc and handed to every tool.
bool serverReads(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  static constexpr std::string_view kNames[] = {
      "PATH",         "HOME",         "USER",          "LOGNAME",         "LANG",
      "LANGUAGE",     "TZ",           "TMPDIR",        "LD_LIBRARY_PATH", "TESSDATA_PREFIX",
      "DRAVIK_DEBUG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
  static constexpr std::string_view kPrefixes[] = {"LC_", "TTS_", "GGML_", "OMP_", "OSTREL_"};
  for (auto n : kNames)
    if (name == n) return true;
  for (auto p : kPrefixes)
    if (name.starts_with(p)) return true;
  return false;
}

}  // namespace

void TTSProcess::start(App& app, const std::string& engines, const std::vector<std::string>& extraEnv) {
  std::lock_guard lock(mu_);
  if (closing_) {
    log::debug("[TTS] start refused: app is shutting down");
    throw OpError("tts: app is shutting down");
  }
  if (cur_) {
    log::debug("[TTS] killing existing process pid={}", cur_->pid);
    terminateLocked(cur_, false);
    cur_.reset();
    running_ = false;
    app.setTTSServerVerified(false);
  }

  // The server is the compiled vocald; there is no interpreted variant to fall back to.
  const std::string binary = ttsServerBinary();
  if (binary.empty()) {
    log::debug("[TTS] ERROR: vocald not found (VOCALD_BIN or beside the program)");
    sendLaunch("failed", "vocald not found", std::time(nullptr), 0, "", engines, "", -3);
    throw OpError("vocald not found: set VOCALD_BIN or install it beside the program");
  }
  log::debug("[TTS] binary:     {}", binary);
  log::debug("[TTS] engines:    {}", engines);
  proc::SpawnOptions opts;
  opts.argv = {binary};
  opts.cwd = stdfs::path(binary).parent_path().string();

  // The child's environment: what it needs of ours, then the server's entries (later ones win).
  std::vector<std::string> env;
  for (auto& e : proc::currentEnvironment())
    if (serverReads(e)) env.push_back(std::move(e));
  const stdfs::path appData = paths::appDataPath();
  auto extern_ = findInstalledSupportDir("voices/data", "local_tts_voice_list.json");
  auto ostrel = findInstalledSupportDir("voices/data_ostrel", "ostrel_tts_voice_list.json");
  const std::string token = generateTTSToken(app);
  env.push_back("TTS_ENGINES=" + engines);
  env.push_back("TTS_PORT=" + portText());
  env.push_back("TTS_HOST=127.0.0.1");
  env.push_back("TTS_PID_FILE=" + ttsPidFilePath());
  env.push_back("TTS_PARENT_PID=" + std::to_string(::getpid()));
  env.push_back("TTS_EXTERN_VOICE_DIR=" + (extern_ ? (stdfs::path(*extern_) / "voices").string() : ""));
  env.push_back("TTS_OSTREL_DIR=" + (ostrel ? (stdfs::path(*ostrel) / "voices").string() : ""));
  env.push_back("TTS_DEBUG_MALLOC=1");
  env.push_back("TTS_AUTH_TOKEN=" + token);
  env.push_back("TTS_PAGE_ORIGIN=" + app.pageOrigin());
  env.push_back(std::string("TTS_LOG_LEVEL=") + (debugMode() ? "INFO" : "WARNING"));
  env.push_back("TTS_MACHINE_ID=" + getHardwareUUID());
  env.push_back("PYTHONDONTWRITEBYTECODE=1");
  env.push_back("PYTHONPYCACHEPREFIX=" + (appData / "pycache").string());
  for (const auto& e : extraEnv) env.push_back(e);
  if (debugMode()) env.push_back("OSTREL_C_LOG=debug");
  const std::string tess = tesseractDir();
  if (!tess.empty()) {
    env.push_back("LD_LIBRARY_PATH=" + tess + "/lib");
    const std::string tessdata = tess + "/tessdata";
    const bool haveEng = fs::pathExists(tessdata + "/eng.traineddata");
    if (haveEng) env.push_back("TESSDATA_PREFIX=" + tessdata);
    prependPath(env, tess + "/bin");
    if (haveEng) log::debug("[TTS] tesseract bundled: {}, tessdata: {}", tess, tessdata);
    else log::debug("[TTS] tesseract bundled: {}, tessdata NOT FOUND (OCR will be unavailable)", tess);
  }
  if (const std::string ff = ffmpegDir(); !ff.empty()) {
    prependPath(env, ff);
    log::debug("[TTS] ffmpeg bundled PATH prepended: {}", ff);
  }
  opts.env = proc::dedupeEnvironment(env);

  std::optional<proc::Child> child;
  try {
    child = proc::spawn(opts);
  } catch (const std::runtime_error& e) {
    log::debug("[TTS] ERROR: failed to start: {}", e.what());
    throw OpError(std::string("failed to start TTS server: ") + e.what());
  }
  log::debug("[TTS] started pid={}", child->pid);
  if (portInUse())
    log::debug("[TTS] WARNING: port {} is already in use \u2014 old TTS server may still be running", portText());

  auto round = std::make_shared<Round>();
  round->pid = child->pid;
  cur_ = round;
  running_ = true;
  // Until the readiness task decides, requests that need the server wait for
  // its verdict. The verdict comes at the latest after the start's limit, the
  // poll and health request under way then, and the failure's last health
  // request.
  const TTSTimings& t = ttsTimings();
  app.beginTTSServerVerification("http://127.0.0.1:" + portText(), t.verifyWait,
                                 t.readyTimeout + t.pollInterval + 2 * t.healthTimeout + t.verifyWait);
  log::debug("[TTS] status -> starting (pid={})", round->pid);
  app.emit("tts:status", statusPayload("starting"));

  spawnTask([this, round] { monitorRound(round); });
  // From the launch on, the page may hear that the server is ready (its status
  // query) before the import is announced: the import is expected until it
  // has run, or until this round ends without one.
  auto expected = std::make_shared<VoiceImportExpected>();
  spawnTask([this, &app, round, engines, expected]() mutable { waitRound(app, round, engines, std::move(expected)); });
}

void TTSProcess::monitorRound(RoundPtr r) {
  proc::WaitStatus st = proc::waitChild(r->pid);
  log::debug("[TTS] process exited: pid={} err={}", r->pid, describeWait(st));
  {
    std::lock_guard l(r->m);
    r->exitStatus = st;
    r->exited = true;
  }
  r->cv.notify_all();
  {
    std::lock_guard l(mu_);
    if (cur_ == r) running_ = false;
  }
  {
    std::lock_guard l(r->m);
    r->done = true;
  }
  r->cv.notify_all();
}

TTSProcess::ReadyResult TTSProcess::waitForReadyOrExit(App& app, const RoundPtr& r) {
  const auto& t = ttsTimings();
  const auto began = Clock::now();
  const auto deadline = began + t.readyTimeout;
  auto nextTick = began + t.pollInterval;
  bool slowLogged = false;
  for (;;) {
    if (Clock::now() >= deadline) {
      log::debug("[TTS] start hard timeout: pid={} not ready after {}", r->pid, formatSeconds(t.readyTimeout));
      return {};
    }
    {
      std::unique_lock l(r->m);
      if (r->cv.wait_until(l, nextTick, [&] { return r->exited; })) {
        log::debug("[TTS] process exited during startup (pid={})", r->pid);
        return {};
      }
    }
    // Ticks missed while a request ran are dropped, never caught up in a burst.
    const auto now = Clock::now();
    while (nextTick <= now) nextTick += t.pollInterval;

    auto resp = http::getDirect(app.ttsServerURL() + "/health", t.healthTimeout);
    if (resp.ok) {
      const bool readyAnswer = resp.status == 200 && resp.body.find("\"status\":\"ready\"") != std::string::npos;
      // Only an answer from our own process counts: another program on the
      // port must never be taken for the server (the launch then fails when
      // our process cannot bind).
      const bool ours = readyAnswer && ttsPortHeldBy(r->pid);
      if (readyAnswer && !ours) log::debug("[TTS] port {} answers, but not from pid={}", portText(), r->pid);
      if (ours) {
        ReadyResult out;
        out.ready = true;
        if (auto h = decodeHealth(resp.body)) out.health = *h;
        return out;
      }
      log::debug("[TTS] health check: {}", http::excerpt(resp.body));
    }
    if (!slowLogged && Clock::now() - began >= t.slowStartAfter) {
      slowLogged = true;
      log::debug("[TTS] slow start: pid={} still loading after {}, waiting up to {}", r->pid,
                 formatSeconds(t.slowStartAfter), formatSeconds(t.readyTimeout));
    }
  }
}

bool TTSProcess::emitIfCurrent(const RoundPtr& r, const char* where, const std::function<void()>& step) {
  std::lock_guard l(mu_);
  if (r->superseded.load() || cur_ != r) {
    log::debug("[TTS] suppress stale round event: where={} pid={}", where, r->pid);
    return false;
  }
  step();
  return true;
}

void TTSProcess::waitRound(App& app, RoundPtr r, std::string engines, std::shared_ptr<VoiceImportExpected> expected) {
  const auto began = Clock::now();
  const int64_t startUnix = std::time(nullptr);
  ReadyResult res = waitForReadyOrExit(app, r);
  const int64_t launchMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();

  if (res.ready) {
    const HealthResponse h = res.health;
    emitIfCurrent(r, "ready", [&] {
      log::debug("[TTS] server is ready (pid={})", r->pid);
      app.setTTSServerVerified(true);
      if (h.failedEngines) {
        for (const auto& name : *h.failedEngines) {
          log::debug("[TTS] clearing applied model for failed engine: {}", name);
          // The server is up with its other engines: a record left applied
          // only makes the next start try that engine again.
          try {
            clearAppliedModel(name);
          } catch (const DbError& e) {
            log::debug("[TTS] clear applied model {} failed: {}", name, e.what());
          }
        }
      }
      // Announced before the page hears "ready", so a default-voice lookup
      // made right after it already waits for the import.
      auto announced = std::make_shared<VoiceImportAnnounced>();
      app.emit("tts:status", json{{"status", "ready"}, {"engines", enginesToJson(h)}});
      sendLaunch("success", "", startUnix, launchMs, h.version, engines, enginesToJson(h).dump(), -3);
      if (h.failedEngines)
        for (const auto& name : *h.failedEngines) sendEngineFailed(name, h.version);
      spawnTask([&app, announced, expected] {
        if (auto& f = ttsTelemetry().syncVoices) f(app);
        else syncVoicesAfterReady(app);
        // Before the announcement ends: documents stored without a voice
        // while this import was to come get theirs now.
        fillAwaitingDefaultVoices(app);
      });
    });
    expected.reset();
    r->waitExit();
    emitIfCurrent(r, "exit-after-ready", [&] {
      app.setTTSServerVerified(false);
      proc::WaitStatus st;
      {
        std::lock_guard l(r->m);
        st = r->exitStatus;
      }
      if (st.kind == proc::WaitStatus::Exited && st.code == 0) {
        log::debug("[TTS] server exited cleanly: pid={}", r->pid);
        app.emit("tts:status", statusPayload("stopped"));
      } else {
        log::debug("[TTS] server crashed: pid={} err={}", r->pid, describeWait(st));
        sendCrashed(roundExitCode(st), h.version);
        app.emit("tts:status", statusPayload("error"));
      }
    });
    return;
  }

  if (r->superseded.load()) {
    log::debug("[TTS] suppress stale round event: where=startup-failed pid={}", r->pid);
    return;
  }
  bool exited;
  std::optional<proc::WaitStatus> st;
  {
    std::lock_guard l(r->m);
    exited = r->exited;
    if (exited) st = r->exitStatus;
  }
  int64_t code = -3;
  std::string reason = "TTS server failed to start";
  HealthResponse h;
  if (exited) {
    code = roundExitCode(st);
    if (portInUse()) {
      log::debug("[TTS] port {} still occupied by another process", portText());
      reason = "Port " + portText() + " is already in use by another process. Please close it and retry.";
    }
  } else {
    h = fetchHealth(app);
  }
  emitIfCurrent(r, "startup-failed", [&] {
    log::debug("[TTS] server failed to start (pid={} exitCode={})", r->pid, code);
    app.setTTSServerVerified(false);
    sendLaunch("failed", reason, startUnix, launchMs, h.version, engines, "", code);
    if (h.failedEngines)
      for (const auto& name : *h.failedEngines) sendEngineFailed(name, h.version);
    app.emit("tts:error", reason);
    app.emit("tts:status", statusPayload("error"));
  });
}

void TTSProcess::terminateLocked(const RoundPtr& r, bool graceful) {
  if (!r || r->pid <= 0) return;
  r->superseded.store(true);
  {
    std::lock_guard l(r->m);
    if (r->exited) return;
  }
  bool interrupted = false;
  if (graceful) {
    if (::kill(r->pid, SIGINT) == 0) {
      interrupted = true;
    } else {
      log::debug("[TTS] interrupt failed ({}), force killing pid={}", std::strerror(errno), r->pid);
    }
  }
  if (!interrupted) ::kill(r->pid, SIGKILL);
  if (r->waitExitFor(ttsTimings().stopGrace)) {
    if (interrupted) log::debug("[TTS] stopped gracefully pid={}", r->pid);
    else log::debug("[TTS] process terminated pid={}", r->pid);
    return;
  }
  log::debug("[TTS] force killing pid={}", r->pid);
  ::kill(r->pid, SIGKILL);
  r->waitExit();
}

void TTSProcess::stop(App* app) {
  std::lock_guard l(mu_);
  if (!cur_) {
    running_ = false;
    return;
  }
  const pid_t pid = cur_->pid;
  log::debug("[TTS] stopping pid={}", pid);
  terminateLocked(cur_, true);
  cur_.reset();
  running_ = false;
  if (app) app->setTTSServerVerified(false);
  if (app) {
    log::debug("[TTS] status -> stopped (pid={})", pid);
    app->emit("tts:status", statusPayload("stopped"));
  }
}

void syncVoicesAfterReady(App& app) {
  std::this_thread::sleep_for(ttsTimings().voiceSyncDelay);
  // Each import stands alone: one that fails leaves the others to run, and
  // the page lists what the catalogue holds.
  const struct {
    const char* what;
    void (*sync)(App&);
  } imports[] = {{"native", syncNativeVoices}, {"kokoro", syncKokoroVoices}, {"ostrel", syncOstrelVoices}};
  for (const auto& i : imports) {
    try {
      i.sync(app);
    } catch (const DbError& e) {
      log::debug("[TTS] failed to sync {} voices: {}", i.what, e.what());
    }
  }
  // The page may have listed the voices before the import: it lists them again.
  app.emit("voices:updated", nullptr);
}

// ---------------------------------------------------------------- stale servers

std::string ttsPidFilePath() { return (paths::appDataPath() / "vocald.pid").string(); }

namespace {

// The decimal number at the start of the text; 0 when there is none.
long leadingPid(const std::string& text) {
  long v = 0;
  size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    v = v * 10 + (text[i] - '0');
    if (v > 0x7fffffff) return 0;
    ++i;
  }
  return v;
}

// Interrupt, grace, then kill when it has not ended; every signal goes to the
// process that was checked, never to one that took its pid meanwhile.
void endLeftover(const proc::ProcessRef& p) {
  p.signal(SIGINT);
  if (!p.waitEnded(ttsTimings().staleGrace)) {
    log::debug("[TTS] force killing pid={}", p.pid());
    p.signal(SIGKILL);
    p.waitEnded(ttsTimings().staleAfterKill);
  }
}

bool sameFile(const proc::ExecutableFile& exe, const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == exe.dev && st.st_ino == exe.ino;
}

// The server's path as the kernel records a program started from it: made
// absolute, and with links resolved.
std::vector<std::string> serverPathForms(const std::string& server) {
  std::error_code ec;
  std::vector<std::string> forms{stdfs::absolute(server, ec).lexically_normal().string()};
  const auto resolved = stdfs::weakly_canonical(server, ec);
  if (!ec) forms.push_back(resolved.string());
  return forms;
}

struct Shebang {
  std::string interpreter;  // "" for a program
  bool withArgument = false;
};

// The interpreter a script names on its "#!" line, and whether an argument follows it.
Shebang scriptInterpreter(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || line.rfind("#!", 0) != 0) return {};
  const size_t from = line.find_first_not_of(" \t", 2);
  if (from == std::string::npos) return {};
  const size_t to = line.find_first_of(" \t\r", from);
  Shebang s;
  s.interpreter = line.substr(from, to - from);
  s.withArgument = to != std::string::npos && line.find_first_not_of(" \t\r", to) != std::string::npos;
  return s;
}

// Checks the process while it is held: one that ends during the check may
// leave its pid to another, so the verdict holds only when it still runs
// afterwards.
bool heldIsOurs(const proc::ProcessRef& p) { return isOurTTSProcess(p.pid()) && !p.ended(); }

}  // namespace

bool isOurTTSProcess(pid_t pid) {
  // Never ourselves, whatever we run.
  if (pid <= 0 || pid == ::getpid()) return false;
  // Judged by the file the process runs, never by its name or arguments: any
  // program may be called vocald, and the server's tools are given paths that
  // may well pass through a folder named so.
  const std::string server = ttsServerBinary();
  if (server.empty()) return false;
  const auto exe = proc::executableFile(pid);
  if (!exe) return false;
  if (sameFile(*exe, server)) return true;
  // Started from the server's own place and replaced there since (an
  // upgrade): the file it runs has no name left, and only whoever may write
  // the program's folder could have put it there.
  if (exe->deleted)
    for (const auto& form : serverPathForms(server))
      if (exe->path == form) return true;
  // A server that is a script (a stand-in) runs its interpreter, which the
  // kernel hands the script's path after the "#!" line's own argument.
  const Shebang shebang = scriptInterpreter(server);
  if (shebang.interpreter.empty() || !sameFile(*exe, shebang.interpreter)) return false;
  const auto args = proc::arguments(pid);
  const size_t at = shebang.withArgument ? 2 : 1;
  if (!args || args->size() <= at) return false;
  struct stat script {};
  struct stat named {};
  return ::stat(server.c_str(), &script) == 0 && ::stat((*args)[at].c_str(), &named) == 0 &&
         script.st_dev == named.st_dev && script.st_ino == named.st_ino;
}

void removePidFileIfUnchanged(const std::string& path, const std::string& readBefore) {
  auto now = fs::readRegularFileOrNone(path, kMaxPidFileBytes);
  if (!now) return;
  if (*now == readBefore) {
    ::unlink(path.c_str());
    return;
  }
  log::debug("[TTS] pid file changed since read, keeping it: {}", utf8::trimAsciiSpace(*now));
}

void cleanupPortOccupierPlatform(pid_t currentPID) {
  // Only listeners: a program merely connected to the port serves nothing there.
  for (pid_t pid : proc::tcpPortListeners(ttsTimings().port)) {
    if (pid <= 0) continue;
    if (pid == currentPID) {
      log::debug("[TTS] port fallback skipped: pid={} belongs to current round", pid);
      continue;
    }
    if (pid == ::getpid()) continue;
    auto p = proc::ProcessRef::open(pid);
    if (p && heldIsOurs(*p)) {
      log::debug("[TTS] port {} occupied by our TTS server pid={}, killing", portText(), pid);
      endLeftover(*p);
      log::debug("[TTS] port occupier pid={} cleaned up", pid);
    } else {
      log::debug("[TTS] port {} occupied by PID {} (not our TTS server), skipping", portText(), pid);
    }
  }
}

void cleanupStaleTTSProcessAt(const std::string& pidFile, const std::function<pid_t()>& currentPID) {
  auto fallBack = [&] { cleanupPortOccupierPlatform(currentPID()); };
  auto text = fs::readRegularFileOrNone(pidFile, kMaxPidFileBytes);
  if (!text) {
    fallBack();
    return;
  }
  const auto pid = static_cast<pid_t>(leadingPid(std::string(utf8::trimAsciiSpace(*text))));
  if (pid <= 0) {
    removePidFileIfUnchanged(pidFile, *text);
    fallBack();
    return;
  }
  // Held from here on: what is checked is what is signalled.
  auto p = proc::ProcessRef::open(pid);
  if (!p || !p->signal(0)) {
    log::debug("[TTS] stale PID file found (pid={} is dead), removing", pid);
    removePidFileIfUnchanged(pidFile, *text);
    fallBack();
    return;
  }
  if (!heldIsOurs(*p)) {
    log::debug("[TTS] PID {} is alive but not our TTS server, removing stale PID file", pid);
    removePidFileIfUnchanged(pidFile, *text);
    fallBack();
    return;
  }
  if (pid == currentPID()) {
    log::debug("[TTS] stale cleanup skipped: pid={} belongs to current round", pid);
    return;
  }
  log::debug("[TTS] killing stale TTS server pid={}", pid);
  endLeftover(*p);
  removePidFileIfUnchanged(pidFile, *text);
  log::debug("[TTS] stale TTS server cleaned up");
}

void cleanupStaleTTSProcess() {
  cleanupStaleTTSProcessAt(ttsPidFilePath(), [] { return ttsProc().currentPID(); });
}

}  // namespace pell
