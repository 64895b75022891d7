#pragma once
// Voice catalogue database (SQLite): one shared handle with a lock and a closed state.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace pell {

struct App;

// One applied model's install record.
struct AppliedModelInfo {
  std::string modelId;
  std::string appliedPath;
  std::string activeTier;
  std::string customModelsDir;  // empty when null
};

// Opens (creating and migrating) dravik_tts.db in the application data folder.
// Returns "" on success, else the error text.
std::string initDB(App& app);

// Closes the handle; later calls fail with "database is closed".
void closeDB();

// Start-hook step: finds and records the installed support folders
// (system voice pack, Ostrel voice pack, speech-recognition model).
void recordInstalledSupportDirs(App& app);

// --- model install records and file hashes ---

// Applied models ordered by model id. "" or the error text.
std::string getAppliedModelPaths(std::vector<AppliedModelInfo>& out);

// Clears the model's applied mark (a missing row is no error). "" or the error text.
std::string clearAppliedModel(const std::string& modelId);

// The recorded download folder / mirror of the model: "" when there is no row;
// *error is set when the value is null or the read fails.
std::string getModelDownloadPath(const std::string& modelId, std::string* error);
std::string getModelDownloadMirror(const std::string& modelId, std::string* error);

// Remembered verifications; both do nothing (false) while the database is not open.
bool cachedFileHashMatches(const std::string& path, int64_t size, int64_t mtimeNs, const std::string& sha256);
void storeFileHash(const std::string& path, int64_t size, int64_t mtimeNs, const std::string& sha256);

// Runs `fn` on the shared handle (opened first when needed). "" or the error text.
std::string withDB(const std::function<std::string(sqlite3*)>& fn);

// --- support folders ---

// A folder under which sub/probe exists (recorded, then model download folders,
// then the default models folder); a hit from the scan is recorded.
std::optional<std::string> findInstalledSupportDir(const std::string& sub, const std::string& probe);
// The same search, recording nothing.
std::optional<std::string> findInstalledSupportDirReadOnly(const std::string& sub, const std::string& probe);

// --- voice imports after the speech server became ready ("" or the error text) ---
std::string syncNativeVoices(App& app);
std::string syncKokoroVoices(App& app);
std::string syncOstrelVoices(App& app);

}  // namespace pell
