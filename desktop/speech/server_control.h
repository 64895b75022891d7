#pragma once
// Speech-server start, restart, engine configuration and status.
#include <string>
#include <vector>

#include "base/json.h"
#include "models/model_records.h"

namespace pell {

struct App;
class Bindings;
class TTSProcess;

// TTS_ENGINES as an object (keys sorted; every value a text). Never fails.
nlohmann::json buildEnginesConfig(const std::vector<AppliedModelInfo>& applied);

// QWEN3_RTF=..., KOKORO_RTF=..., OSTREL_RTF=... per applied model with an engine. Never fails.
std::vector<std::string> buildRTFEnv(const std::vector<AppliedModelInfo>& applied);

// One launch attempt of the local speech server (startTTSServerOn on the
// process-wide supervisor). Throws OpError with the failure.
void startTTSServer(App& app);

// StartTTSServer on a given supervisor (the process-wide one in production):
// one launch with the applied models (none, so the built-in engine only, when
// the catalogue that records them cannot be read; that is logged). Throws
// OpError with the launch's failure ("tts: app is shutting down", ...).
void startTTSServerOn(App& app, TTSProcess& supervisor);

// Stop, wait for the port to be released, start. Throws what the start throws.
void restartTTSServer(App& app, const std::string& source);
void restartTTSServerOn(App& app, TTSProcess& supervisor, const std::string& source);

// The status query (healthResponse JSON); never fails (an unreachable server reads as its status).
nlohmann::ordered_json getTTSServerStatus(App& app);
nlohmann::ordered_json getTTSServerStatusOf(App& app, TTSProcess& supervisor);

// Registers this file's operations with the page's bindings (core/bindings.h).
void bindTTS(Bindings& b);

}  // namespace pell
