#pragma once
// Voice catalogue database (SQLite): one shared handle with a lock and a closed state.
#include <string>

namespace pell {

struct App;

// Opens (creating and migrating) dravik_tts.db in the application data folder.
// Returns "" on success, else the error text.
std::string initDB(App& app);

// Closes the handle; later calls fail with "database is closed".
void closeDB();

// Start-hook step: finds and records the installed support folders
// (system voice pack, Ostrel voice pack, speech-recognition model).
void recordInstalledSupportDirs(App& app);

}  // namespace pell
