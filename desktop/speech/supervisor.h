#pragma once
// The speech-server supervisor: launches, watches and stops vocald; health
// probe, stale-server cleanup and the locations of the server and its tools.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/subprocess.h"

namespace pell {

struct App;
class VoiceImportExpected;

// Refuses every further launch ("tts: app is shutting down"); never fails.
void ttsMarkClosing();

// Stops the running server (interrupt, 5 s, kill). With an app, emits
// tts:status "stopped"; with nullptr (the shut-down hook) emits nothing. Never fails.
void ttsStop(App* appForEvents);

// ---------------------------------------------------------------- timings

// Waits and limits of the supervisor. Production uses the defaults; tests
// shorten them.
struct TTSTimings {
  int port = 9876;
  std::chrono::milliseconds pollInterval{2000};
  std::chrono::milliseconds readyTimeout{600000};
  std::chrono::milliseconds slowStartAfter{120000};
  std::chrono::milliseconds healthTimeout{2000};
  std::chrono::milliseconds portProbeTimeout{500};
  std::chrono::milliseconds stopGrace{5000};
  std::chrono::milliseconds voiceSyncDelay{3000};
  // How long a request that needs the server waits for the verdict on a
  // server being verified: one poll and its health request, with a margin.
  std::chrono::milliseconds verifyWait{5000};
  std::chrono::milliseconds staleGrace{2000};
  std::chrono::milliseconds staleAfterKill{1000};
  int restartPortChecks = 10;
  std::chrono::milliseconds restartPortPause{1000};
};
// The process's timings (a reference tests change).
TTSTimings& ttsTimings();

// Telemetry of the supervisor; each member defaults to the telemetry client's
// builder when left empty.
struct TTSTelemetry {
  std::function<void(const std::string& result, const std::string& reason, int64_t startTime, int64_t launchTimeMs,
                     const std::string& serverVersion, const std::string& modelConfig, const std::string& modelLoaded,
                     int64_t exitCode)>
      launch;
  std::function<void(int64_t exitCode, const std::string& serverVersion)> crashed;
  std::function<void(const std::string& engine, const std::string& serverVersion)> engineLoadFailed;
  // The voice import after readiness (default: syncVoicesAfterReady's imports).
  std::function<void(App&)> syncVoices;
};
// The process's telemetry hooks (a reference tests change).
TTSTelemetry& ttsTelemetry();

// ---------------------------------------------------------------- health

struct HealthResponse {
  std::string status;
  std::optional<std::map<std::string, std::string>> engines;
  std::optional<std::vector<std::string>> failedEngines;
  std::string version;
};
json healthToJson(const HealthResponse& h);   // the page's record; never fails
json enginesToJson(const HealthResponse& h);  // the engine map, or null
// The /health answer's fields; nullopt for a body that is not such a record.
std::optional<HealthResponse> decodeHealth(const std::string& body);

// GET <base URL>/health; never fails (see the status rules).
HealthResponse fetchHealth(App& app);

// ---------------------------------------------------------------- supervisor

class TTSProcess {
 public:
  TTSProcess() = default;
  ~TTSProcess();  // stops the current round and waits for this supervisor's tasks
  TTSProcess(const TTSProcess&) = delete;
  TTSProcess& operator=(const TTSProcess&) = delete;

  // Starts a round of the server with these engines (ending the current one).
  // The server inherits only the variables it or its tools read (PATH, HOME,
  // the locale, TMPDIR, its own TTS_ settings, the engine's and the sanitizers'),
  // never the rest of the program's environment.
  // Throws OpError "tts: app is shutting down", "vocald not found: ..." or
  // "failed to start TTS server: <reason>".
  void start(App& app, const std::string& engines, const std::vector<std::string>& extraEnv);
  // As ttsStop and ttsMarkClosing for this supervisor; never fail.
  void stop(App* app);
  void markClosing();
  // Whether a round runs, and its process id (0 when none); never fail.
  bool isRunning();
  pid_t currentPID();

 private:
  struct Round {
    pid_t pid = 0;
    std::mutex m;
    std::condition_variable cv;
    bool exited = false;  // the exit signal
    bool done = false;    // the monitor has updated `running`
    proc::WaitStatus exitStatus;
    std::atomic<bool> superseded{false};
    bool waitExitFor(std::chrono::milliseconds d);
    void waitExit();
  };
  using RoundPtr = std::shared_ptr<Round>;

  void monitorRound(RoundPtr r);
  void waitRound(App& app, RoundPtr r, std::string engines, std::shared_ptr<VoiceImportExpected> expected);
  struct ReadyResult {
    bool ready = false;
    HealthResponse health;
  };
  ReadyResult waitForReadyOrExit(App& app, const RoundPtr& r);
  bool emitIfCurrent(const RoundPtr& r, const char* where, const std::function<void()>& step);
  void terminateLocked(const RoundPtr& r, bool graceful);
  void spawnTask(std::function<void()> fn);

  std::mutex mu_;
  RoundPtr cur_;
  bool running_ = false;
  bool closing_ = false;

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;
};

// The one process-wide supervisor; never fails.
TTSProcess& ttsProc();

// Exit code of a round for telemetry and logs: status, -1 signal, -2 failed wait, -3 not exited.
int64_t roundExitCode(const std::optional<proc::WaitStatus>& st);

// Imports the server's voices into the catalogue after the configured delay;
// failures are logged, never thrown.
void syncVoicesAfterReady(App& app);

// Whether process `pid` listens on the server port (ttsTimings().port); false when unknown.
bool ttsPortHeldBy(pid_t pid);

// ---------------------------------------------------------------- stale servers

// None of these fails: what cannot be read or ended is logged and left.
// <application data folder>/vocald.pid, where the server notes its process id.
std::string ttsPidFilePath();
// Ends a server of ours left by an earlier run: the one the pid file names,
// else the listeners on the port, never the current round (currentPID).
void cleanupStaleTTSProcess();
void cleanupStaleTTSProcessAt(const std::string& pidFile, const std::function<pid_t()>& currentPID);
// Removes the pid file when it still holds `readBefore`.
void removePidFileIfUnchanged(const std::string& path, const std::string& readBefore);
// Whether the process runs this program's speech server: the very file that
// ttsServerBinary finds (same device and inode), or one started from that
// place and replaced there since (an upgrade); for a server that is a script,
// its interpreter given that script. Never this process, and never judged by
// the program's name or its other arguments.
bool isOurTTSProcess(pid_t pid);
// Ends every server of ours listening on the server port, except `currentPID`;
// processes only connected to the port are not looked at. Each is checked and
// signalled through a pidfd, so a pid reused meanwhile is never signalled.
void cleanupPortOccupierPlatform(pid_t currentPID);

}  // namespace pell
