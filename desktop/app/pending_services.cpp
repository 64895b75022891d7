// Placeholders for services whose subsystems have not landed yet. Each
// subsystem deletes its placeholders here when its real code lands.
#include "app/app.h"
#include "app/telemetry.h"
#include "speech/supervisor.h"

namespace pell {


// --- telemetry builders (telemetry client) ---
void trackHardwareInfo(const std::string&, const std::string&, const std::string&, const std::string&) {}
void trackTTSServerLaunch(const std::string&, const std::string&, int64_t, int64_t, const std::string&,
                          const std::string&, const std::string&, int64_t) {}
void trackTTSServerCrashed(int64_t, const std::string&) {}
void trackTTSEngineLoadFailed(const std::string&, const std::string&) {}


}  // namespace pell
