#pragma once
// Usage telemetry events. Each builder writes its arguments, in order, into
// the attribute {"msg":{...}} (a dotted field name is a nested object) and
// sends the event through the telemetry client, which returns at once. Without
// telemetry settings nothing is sent. No builder fails or blocks.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/telemetry_client.h"

namespace pell {

class Bindings;

// One attribute field: text, integer, double or boolean.
using TelemetryValue = std::variant<std::string, int64_t, double, bool>;

// The attribute text of `fields` (names in order; "a.b" nests "b" inside "a").
// Doubles are written in their shortest plain decimal form (3 as 3, 0.25 as
// 0.25, never with an exponent); a NaN or infinity as 0.
std::string telemetryAttribute(const std::vector<std::pair<std::string, TelemetryValue>> &fields);

// ---- events of the back end -------------------------------------------------

// StartAppInfo with the interface language and the first preferred language;
// version, OS, country and time zone are filled in.
void trackStartAppInfo(const std::string &language, const std::string &systemLanguageRaw);
// The other events, each named by its function; build* answer the event
// without sending it (for the exit batch).
void trackHardwareInfo(const std::string &cpu, const std::string &gpu, const std::string &ram,
                       const std::string &gpuMemory);
TelemetryEvent buildExitAppInfoEvent(int64_t sessionDuration, int64_t totalTTSGenerated, int64_t totalFilesProcessed,
                                     const std::string &exitType);
TelemetryEvent buildModelDownloadInterruptedEvent(const std::string &modelId, const std::string &reason);
void trackModelDownloadInterrupted(const std::string &modelId, const std::string &reason);
void trackStartModelDownload(const std::string &modelId, const std::string &modelName, int64_t modelSize,
                             const std::string &source);
void trackModelDownloadSuccess(const std::string &modelId, const std::string &modelName, int64_t modelSize,
                               double downloadTime, double speed);
void trackModelDownloadFailed(const std::string &modelId, const std::string &modelName, const std::string &reason,
                              double downloadTime);
void trackParagraphTTSSave(const std::string &result, const std::string &reason);
void trackStartFileTTS(const std::string &name, int64_t totalParagraphs);
void trackFileTTSComplete(const std::string &name, const std::string &result, const std::string &reason,
                          double totalAudioDuration, double generateTime, int64_t success, int64_t failed);
void trackSaveVoiceDesign(const std::string &designType, const std::string &result, const std::string &reason);
void trackTTSServerLaunch(const std::string &result, const std::string &reason, int64_t startTime, int64_t launchTimeMs,
                          const std::string &serverVersion, const std::string &modelConfig,
                          const std::string &modelLoaded, int64_t exitCode);
void trackTTSServerCrashed(int64_t exitCode, const std::string &serverVersion);
void trackTTSEngineLoadFailed(const std::string &engine, const std::string &serverVersion);

// The exit batch: ExitAppInfo (session seconds, 0, 0, "normal") followed by
// one ModelDownloadInterrupted ("app_close") per running download, sent as one
// upload; waits at most 3 s.
void sendExitBatch(int64_t sessionSeconds, const std::vector<std::string> &interruptedModelIds);

// ---- events of the page
// ------------------------------------------------------- The page's thirteen
// Track* operations: each passes its arguments unchanged to the builder of its
// event and answers before the upload.
void bindTelemetry(Bindings &b);

}  // namespace pell
