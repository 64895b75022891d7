// Placeholders for services whose subsystems have not landed yet. Each
// subsystem deletes its placeholders here when its real code lands.
#include "app.h"
#include "db.h"
#include "download.h"
#include "platform_linux.h"
#include "tracking.h"
#include "tts_process.h"

namespace pell {

// --- voice catalogue ---
std::string initDB(App&) { return "voice database not available"; }
void closeDB() {}
void recordInstalledSupportDirs(App&) {}
// Clears `out` so a reused vector holds no stale entries, and returns an empty string, not the
// unavailable text the other catalogue stubs return.
std::string getAppliedModelPaths(std::vector<AppliedModelInfo>& out) {
  out.clear();
  return "";
}
std::string clearAppliedModel(const std::string&) { return "voice database not available"; }
// Neither lookup writes through its pointer argument; the caller's value is left as it was.
std::string getModelDownloadPath(const std::string&, std::string*) { return ""; }
std::string getModelDownloadMirror(const std::string&, std::string*) { return ""; }
// No file ever matches a cached hash here, and storeFileHash keeps nothing, so that stays true
// across calls.
bool cachedFileHashMatches(const std::string&, int64_t, int64_t, const std::string&) { return false; }
void storeFileHash(const std::string&, int64_t, int64_t, const std::string&) {}
// The callback is never invoked, so no database work passed in runs; the caller gets the same
// unavailable text as initDB.
std::string withDB(const std::function<std::string(sqlite3*)>&) { return "voice database not available"; }
// Both lookups report no installed support folder for any pair of names.
std::optional<std::string> findInstalledSupportDir(const std::string&, const std::string&) { return std::nullopt; }
std::optional<std::string> findInstalledSupportDirReadOnly(const std::string&, const std::string&) {
  return std::nullopt;
}
// Each sync fails with the unavailable text and changes nothing.
std::string syncNativeVoices(App&) { return "voice database not available"; }
std::string syncKokoroVoices(App&) { return "voice database not available"; }
std::string syncOstrelVoices(App&) { return "voice database not available"; }

// --- platform queries ---
std::string getHardwareUUID() { return "linux_error_uuid"; }

// --- telemetry builders (telemetry client) ---
void trackHardwareInfo(const std::string&, const std::string&, const std::string&, const std::string&) {}
// The telemetry stubs drop their arguments; nothing is recorded or sent.
void trackTTSServerLaunch(const std::string&, const std::string&, int64_t, int64_t, const std::string&,
                          const std::string&, const std::string&, int64_t) {}
void trackTTSServerCrashed(int64_t, const std::string&) {}
void trackTTSEngineLoadFailed(const std::string&, const std::string&) {}

// --- model downloads ---
std::vector<std::string> activeDownloadIds() { return {}; }

}  // namespace pell
