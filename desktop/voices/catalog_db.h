#pragma once
// Voice catalogue database (SQLite): one shared handle with a lock and a closed
// state, the voice records and queries, the support-folder records, the model
// install records, the file-hash cache and the voice imports.
//
// Errors travel as text: "" means success.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

struct sqlite3;

namespace pell {

struct App;

template <typename T>
struct DbResult {
  T value{};
  std::string error;
  bool ok() const { return error.empty(); }
};

// ---------------------------------------------------------------- handle

// Opens (creating and migrating) dravik_tts.db in the application data folder
// when the handle is not open yet; seeds an empty catalogue or repairs pack
// voices. Returns "" on success, else the error text. After closeDB it opens
// the file again; catalogue operations never do that on their own.
std::string initDB(App& app);
std::string initDB();

// Closes the handle; later operations fail with "database is closed".
void closeDB();

std::filesystem::path getDBPath();

// True while a handle is set and not closed.
bool dbIsOpen();

// Runs `fn` on the shared handle (opened first when needed) while holding its
// lock; `fn` must not call back into the catalogue. "" or the error text.
std::string withDB(const std::function<std::string(sqlite3*)>& fn);

// Start-hook step: finds and records the installed support folders
// (system voice pack, Ostrel voice pack, speech-recognition model).
void recordInstalledSupportDirs(App& app);

// ---------------------------------------------------------------- voices

struct Voice {
  int64_t id = 0;
  std::string key;
  std::string type;
  std::string msTTSKey;
  std::string name;
  std::string lang;
  std::string langDisplayText;
  std::string defaultVoice;
  std::string preview;
  std::string previewURL;  // filled by the library operations
  bool hasPreview = false;
  bool previewExists = false;
  std::string cover;
  std::string voice;
  std::vector<std::string> tags;
  std::vector<std::string> styles;
  int64_t isUsually = 0;
  std::string prompt;
  std::string engine;
};
void to_json(json& j, const Voice& v);

// One entry of a system voice list before it is written.
struct VoiceRow {
  std::string key, msTTSKey, name, lang, langDisplayText, defaultVoice, preview, cover, voice;
  std::string tagsJSON = "[]";
  std::string stylesJSON = "[]";
};

struct VoiceRows {
  std::vector<VoiceRow> rows;
  bool available = false;  // the pack's list gave at least one entry
  std::string error;
};

// The embedded system voice list followed by the pack's data/local_tts_voice_list.json
// under voicesDir (skipped when empty).
VoiceRows loadVoiceRows(const std::string& voicesDir);

// Turns a voice-list entry into a row (missing or non-text members read as "").
VoiceRow voiceRowFromEntry(const json& entry);

DbResult<std::vector<Voice>> getVoices(const std::string& category, const std::string& lang);
DbResult<std::vector<Voice>> searchVoices(const std::string& query, const std::string& category,
                                          const std::string& lang);
// value.has_value() is false when no voice has the key.
DbResult<std::optional<Voice>> getVoiceByKey(const std::string& key);
DbResult<std::vector<std::string>> getLanguages(const std::string& voiceType);
DbResult<std::vector<Voice>> getUsuallyVoices();
DbResult<std::vector<Voice>> getOstrelVoices();
DbResult<std::vector<Voice>> getKokoroVoices();
DbResult<std::vector<Voice>> getNativeVoices();

std::string updateVoiceUsually(const std::string& key, bool usually);

struct DesignedVoiceRecord {
  std::string voiceType;  // "design", "custom" or "clone"
  std::string key;
  std::string name;
  std::string lang;
  std::string langDisplayText;
  std::string defaultVoice;
  std::string voiceFile;
  std::string preview;
  std::string prompt;
  std::string cover;
  std::string engine;
  std::vector<std::string> tags;
};
std::string saveDesignedVoice(const DesignedVoiceRecord& r);
std::string deleteDesignedVoiceFromDB(const std::string& key);
std::string updateDesignedVoiceName(const std::string& key, const std::string& name);
std::string updateDesignedVoiceNameAndCover(const std::string& key, const std::string& name, const std::string& cover);
std::string deleteOstrelPackVoices();
std::string deleteSystemVoiceRows();

// Rebuilds the system voices from the installed system voice pack in one
// transaction; does nothing without an open database or without the pack.
std::string reinitDBWithExternVoices();

// ------------------------------------------------------- support folders

inline constexpr const char* kAssetExtern = "__asset_extern__";
inline constexpr const char* kAssetOstrel = "__asset_ostrel__";
inline constexpr const char* kAssetASR = "__asset_asr__";

// The root folder under which subFolder/probe exists, or nullopt.
// Stored record, then model download folders, then the default models folder;
// a hit outside the stored record is recorded.
std::optional<std::string> findInstalledSupportDir(const std::string& subFolder, const std::string& probe);
// Model download folders first, then the stored record, then the default folder.
std::optional<std::string> findInstalledSupportDirRowsFirst(const std::string& subFolder, const std::string& probe);
// The plain order, recording nothing.
std::optional<std::string> findInstalledSupportDirReadOnly(const std::string& subFolder, const std::string& probe);
void recordSupportDirsAt(const std::string& root);
// The installed system voice pack's voices folder (root/voices), or "".
std::string currentExternDir();
DbResult<std::string> getSupportDirRecord(const std::string& assetId);
std::string saveSupportDirRecord(const std::string& assetId, const std::string& root);

// ------------------------------------------------- model install records

struct AppliedModelInfo {
  std::string modelId;
  std::string appliedPath;
  std::string activeTier;
  std::string customModelsDir;
};
void to_json(json& j, const AppliedModelInfo& m);

std::string saveModelDownloadPath(const std::string& modelId, const std::string& folder);
// "" when there is no row; *error is set when the value is NULL or the read fails.
std::string getModelDownloadPath(const std::string& modelId, std::string* error);
std::string saveModelDownloadMirror(const std::string& modelId, const std::string& mirror);
std::string getModelDownloadMirror(const std::string& modelId, std::string* error);
std::string clearModelDownloadInfo(const std::string& modelId);
std::string saveModelAppliedPath(const std::string& modelId, const std::string& appliedPath,
                                 const std::string& activeTier, const std::string& customModelsDir);
std::string clearAppliedModel(const std::string& modelId);
std::string clearAppliedModels();
// Makes exactly these models applied, in one transaction: on failure the
// previous applied set stays as it was. "" or the error text.
std::string replaceAppliedModels(const std::vector<AppliedModelInfo>& models);
// Ids of model records (support-folder records left out) that hold a download
// folder. "" or the error text (also when the catalogue is not open).
std::string downloadedModelIds(std::vector<std::string>& out);
// Applied models ordered by model id. "" or the error text (then out is empty).
std::string getAppliedModelPaths(std::vector<AppliedModelInfo>& out);
// The applied model with the smallest id; "no rows in result set" when none.
std::string getAppliedModelPath(AppliedModelInfo& out);

// File-hash cache; never opens the database.
bool cachedFileHashMatches(const std::string& path, int64_t size, int64_t mtimeNs, const std::string& sha256);
void storeFileHash(const std::string& path, int64_t size, int64_t mtimeNs, const std::string& sha256);

// ------------------------------------------------------------ voice imports

// Operating-system and Kokoro voices from the speech server at app.ttsServerURL().
std::string syncNativeVoices(App& app);
std::string syncKokoroVoices(App& app);
// Preset voices of the installed Ostrel voice pack (no server call).
std::string syncOstrelVoices(App& app);
std::string syncOstrelVoices();

}  // namespace pell
