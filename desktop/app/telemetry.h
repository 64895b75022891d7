#pragma once
// Usage telemetry. Without telemetry settings (endpoint and keys) the client
// sends nothing, and these calls return at once.
#include <cstdint>
#include <string>
#include <vector>

namespace pell {

// StartAppInfo with the interface language and the first preferred language.
void trackStartAppInfo(const std::string& language, const std::string& systemLanguage);

// The exit batch: ExitAppInfo (session seconds, exit type "normal") followed by
// one ModelDownloadInterrupted ("app_close") per running download, sent as one
// upload; waits at most 3 s.
void sendExitBatch(int64_t sessionSeconds, const std::vector<std::string>& interruptedModelIds);

void trackHardwareInfo(const std::string& cpu, const std::string& gpu, const std::string& ram,
                       const std::string& gpuMemory);

void trackTTSServerLaunch(const std::string& result, const std::string& reason, int64_t startTime,
                          int64_t launchTimeMs, const std::string& serverVersion, const std::string& modelConfig,
                          const std::string& modelLoaded, int64_t exitCode);
void trackTTSServerCrashed(int64_t exitCode, const std::string& serverVersion);
void trackTTSEngineLoadFailed(const std::string& engine, const std::string& serverVersion);

}  // namespace pell
