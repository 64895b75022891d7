// Placeholders for services whose subsystems have not landed yet. Each
// subsystem deletes its placeholders here when its real code lands.
#include "app.h"
#include "db.h"
#include "download.h"
#include "tts_process.h"

namespace pell {

// --- voice catalogue ---
std::string initDB(App&) { return "voice database not available"; }
void closeDB() {}
void recordInstalledSupportDirs(App&) {}

// --- speech-server supervisor ---
void ttsMarkClosing() {}
void ttsStop(App*) {}
std::string startTTSServer(App&) { return "speech server not available"; }

// --- model downloads ---
std::vector<std::string> activeDownloadIds() { return {}; }

}  // namespace pell
