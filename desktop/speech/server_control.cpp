// Speech-server start, restart, engine configuration and status.
#include "speech/server_control.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/http_client.h"
#include "base/log.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/endpoint.h"
#include "core/server_locations.h"
#include "models/model_store.h"
#include "speech/supervisor.h"
#include "voices/catalog_db.h"

namespace pell {

namespace stdfs = std::filesystem;

namespace {

// Filepath-style join: empty parts skipped, the result cleaned.
std::string joinClean(std::initializer_list<std::string> parts) {
  // Parts are joined with single slashes, then normalised lexically: joinClean({"", "a/", "../b"})
  // builds "a//../b", which lexically_normal reduces to "b".
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += "/";
    joined += p;
  }
  // When every part is empty the result is "", not the "." a normalised empty path would give.
  if (joined.empty()) return "";
  std::string out = stdfs::path(joined).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// The engine is chosen by id prefix, e.g. "kokoro-82m" gives "kokoro"; an id with none of the
// three prefixes gets nullptr and is skipped by both builders below.
const char* engineOf(const std::string& modelId) {
  if (modelId.rfind("qwen3-tts", 0) == 0) return "qwen3";
  if (modelId.rfind("kokoro", 0) == 0) return "kokoro";
  if (modelId.rfind("ostrel", 0) == 0) return "ostrel";
  return nullptr;
}

// Every name other than qwen3 and kokoro maps to OSTREL_RTF, so only names returned by engineOf
// should reach it.
const char* rtfNameOf(const std::string& engine) {
  if (engine == "qwen3") return "QWEN3_RTF";
  if (engine == "kokoro") return "KOKORO_RTF";
  return "OSTREL_RTF";
}

// A model with no recorded download path falls back to the shared models base folder.
std::string downloadBase(const std::string& modelId) {
  std::string p = getModelDownloadPath(modelId);
  if (!p.empty()) return p;
  return modelsBasePath().string();
}

// Numbers each restart call so overlapping restarts can be told apart in the log.
std::atomic<uint64_t> gRestartSeq{0};

}  // namespace

// Keyed by engine name: when two applied models share an engine, the later one in `applied`
// replaces the earlier entry.
nlohmann::json buildEnginesConfig(const std::vector<AppliedModelInfo>& applied) {
  nlohmann::json cfg = nlohmann::json::object();
  for (const auto& a : applied) {
    const char* engine = engineOf(a.modelId);
    if (!engine) continue;
    nlohmann::json e = nlohmann::json::object();
    const std::string& ap = a.appliedPath;
    if (std::string(engine) == "qwen3") {
      e["base"] = ap;
      e["tier"] = a.activeTier;
      e["model"] = a.modelId;
      // The custom and design folders are added only when the model is in the manifest and lists
      // that variant; they lie under the download base, not the applied path.
      if (const ManifestModel* m = findManifestModel(a.modelId)) {
        const std::string b = downloadBase(a.modelId);
        for (const char* v : {"custom", "design"}) {
          auto it = m->variants.find(v);
          if (it != m->variants.end()) e[v] = joinClean({b, it->second.localDir});
        }
      }
    } else if (std::string(engine) == "kokoro") {
      e["model"] = joinClean({ap, "kokoro-v1.0.onnx"});
      e["voices"] = joinClean({ap, "voices-v1.0.bin"});
      e["modelName"] = a.modelId;
      // The dictionaries come from the download base, while the model and voice files come from
      // the applied path.
      e["dict"] = joinClean({downloadBase(a.modelId), "kokoro", "dicts"});
    } else {
      e["model"] = joinClean({ap, "ostrel-base-Q8_0.gguf"});
      e["codec"] = joinClean({ap, "ostrel-tokenizer-Q8_0.gguf"});
      e["modelName"] = a.modelId;
      e["bin"] = ostrelServerBinary();
      e["lib"] = ostrelLibPath();
    }
    cfg[engine] = e;
  }
  return cfg;
}

// One entry per applied model that has an engine, e.g. "KOKORO_RTF=" followed by the formatted
// estimate for its active tier.
std::vector<std::string> buildRTFEnv(const std::vector<AppliedModelInfo>& applied) {
  std::vector<std::string> out;
  for (const auto& a : applied) {
    const char* engine = engineOf(a.modelId);
    if (!engine) continue;
    out.push_back(std::string(rtfNameOf(engine)) + "=" + formatNumber(getRTFEstimate(a.modelId, a.activeTier)));
  }
  return out;
}

void startTTSServerOn(App& app, TTSProcess& supervisor) {
  std::vector<AppliedModelInfo> applied;
  try {
    // On failure `applied` stays empty, and the launch goes on with the built-in engine.
    applied = getAppliedModelPaths();
  } catch (const DbError& e) {
    // The models applied are recorded in the catalogue: without it the server
    // still speaks with its built-in engine.
    log::error(std::string("[TTS] StartTTSServer: the applied models cannot be read (") + e.what() +
               "); starting with the built-in engine only");
  }
  log::debug("[TTS] StartTTSServer: {} applied model(s)", applied.size());
  for (const auto& a : applied) log::debug("[TTS]   - {}: {} (tier={})", a.modelId, a.appliedPath, a.activeTier);

  // When the gate was evaluated and any flag is set, every applied model is dropped, not only the
  // ones missing resources.
  auto [status, evaluated] = gateFlagsFor(applied);
  if (evaluated && status.any()) {
    log::debug("[TTS] startup gate: missing resources, starting native-only: {}", describe(status));
    applied.clear();
  }
  auto rtf = buildRTFEnv(applied);
  if (!rtf.empty()) {
    std::string joined;
    for (const auto& e : rtf) joined += (joined.empty() ? "" : " ") + e;
    log::debug("[TTS] rtf env: {}", joined);
  }
  std::string engines;
  try {
    // nlohmann's dump throws on invalid UTF-8, for instance in a path; that failure becomes an
    // OpError before anything is spawned.
    engines = buildEnginesConfig(applied).dump();
  } catch (const std::exception& e) {
    throw OpError(std::string("failed to marshal TTS_ENGINES: ") + e.what());
  }
  log::debug("[TTS] TTS_ENGINES: {}", engines);
  // Ends a leftover server, found through the pid file or as the port's listener, but never the
  // supervisor's current process.
  cleanupStaleTTSProcessAt(ttsPidFilePath(), [&supervisor] { return supervisor.currentPID(); });
  supervisor.start(app, engines, rtf);
}

void startTTSServer(App& app) { startTTSServerOn(app, ttsProc()); }

void restartTTSServerOn(App& app, TTSProcess& supervisor, const std::string& source) {
  const uint64_t seq = ++gRestartSeq;
  log::debug("[TTS] RestartTTSServer called (source={}, seq={})", source, seq);
  supervisor.stop(&app);
  const auto& t = ttsTimings();
  // The probe stops at the first refused connection, i.e. a free port; after restartPortChecks
  // busy probes the start goes ahead regardless.
  for (int i = 0; i < t.restartPortChecks; ++i) {
    if (!http::tcpConnects("127.0.0.1", t.port, t.portProbeTimeout)) break;
    log::debug("[TTS] port {} still in use, waiting...", t.port);
    std::this_thread::sleep_for(t.restartPortPause);
  }
  startTTSServerOn(app, supervisor);
}

void restartTTSServer(App& app, const std::string& source) { restartTTSServerOn(app, ttsProc(), source); }

nlohmann::ordered_json getTTSServerStatusOf(App& app, TTSProcess& supervisor) {
  // With a named outside server, the local supervisor's state is not consulted.
  const bool hasOutside = !namedSpeechServerURL().empty();
  HealthResponse h;
  if (!hasOutside && !supervisor.isRunning()) {
    h.status = "stopped";
    return healthToJson(h);
  }
  // Until our process holds the port, whatever answers there is not asked.
  if (!hasOutside && !ttsPortHeldBy(supervisor.currentPID())) {
    h.status = "starting";
    return healthToJson(h);
  }
  h = fetchHealth(app);
  // An error from our own, still-loading process reads as "starting"; an outside server's error is
  // reported as it is.
  if (h.status == "error" && !hasOutside) {
    HealthResponse s;
    s.status = "starting";
    return healthToJson(s);
  }
  // "loading" is shown as "starting" but keeps the engines map so the page can show their
  // progress.
  if (h.status == "loading") {
    HealthResponse s;
    s.status = "starting";
    s.engines = h.engines;
    return healthToJson(s);
  }
  return healthToJson(h);
}

nlohmann::ordered_json getTTSServerStatus(App& app) { return getTTSServerStatusOf(app, ttsProc()); }

void bindTTS(Bindings& b) {
  b.add("StartTTSServer", [](App& app) { startTTSServer(app); });
  b.add("RestartTTSServer", [](App& app) { restartTTSServer(app, "frontend"); });
  b.add("StopTTSServer", [](App& app) { ttsProc().stop(&app); });
  b.add("GetTTSServerStatus", [](App& app) { return getTTSServerStatus(app); });
}

}  // namespace pell
