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

}  // namespace pell
