#pragma once
// Voice catalogue database (SQLite): one shared handle with a lock and a closed
// state, the voice records and queries, the support-folder records, the
// file-hash cache and the voice imports. The model install records in the same
// database are models/model_records.h.
//
// Every operation that can fail throws DbError; the few lookups that fall back
// to a default say so and never throw it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"

struct sqlite3;

namespace pell {

struct App;

// A failure of a catalogue operation; what() is the text the page receives
// ("database is closed", SQLite's message, a scan error, an unreadable voice
// list, a failed voice import, ...).
struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The catalogue file is damaged: SQLite finds no database, or a malformed
// one, in it, or what stands in its place cannot be opened (a folder, a file
// without read permission). what() names the file and the reason; a catalogue
// operation that meets such damage after the opening names the file in the
// same words.
struct DbDamaged : DbError {
  DbDamaged(const std::filesystem::path& f, const std::string& why)
      : DbError("the voice catalogue " + f.string() + " is damaged: " + why), file(f.string()), reason(why) {}
  std::string file;
  std::string reason;
};

// ---------------------------------------------------------------- handle

// Opens (creating and migrating) dravik_tts.db in the application data folder
// when the handle is not open yet; seeds an empty catalogue or repairs pack
// voices (a failed repair is logged, not thrown). Every page is checked first
// (SQLite's quick check). Throws DbError when the file cannot be opened,
// migrated or seeded; DbDamaged when it is no database or a malformed one, or
// when something in its place cannot be opened (the file is not touched; the
// handle of a file that opened stays, so what can be read still is). After
// closeDB it opens the file again; catalogue operations never do that on their
// own.
void initDB(App& app);
void initDB();

// Closes the handle; later operations fail with "database is closed".
void closeDB();

std::filesystem::path getDBPath();

// True while a handle is set and not closed.
bool dbIsOpen();

// Runs `fn` on the shared handle (opened first when needed) while holding its
// lock; `fn` must not call back into the catalogue. Throws DbError when there
// is no handle; what `fn` throws passes through.
void withDB(const std::function<void(sqlite3*)>& fn);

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

// The voice queries open the catalogue on demand and throw DbError when that
// fails, when it is closed or when a row cannot be read.
// Voices of a category ("design" takes every user voice, newest first; others
// by name), of one language when lang is not empty.
std::vector<Voice> getVoices(const std::string& category, const std::string& lang);
// Like getVoices, limited to voices whose name, tags, styles or language text
// contain the query (a LIKE pattern: "%" and "_" act as wildcards).
std::vector<Voice> searchVoices(const std::string& query, const std::string& category, const std::string& lang);
// The voice with the key; nullopt when no voice has it.
std::optional<Voice> getVoiceByKey(const std::string& key);
// getVoiceByKey for lists that leave out what they cannot read: nullopt also
// when the catalogue fails. Never throws DbError.
std::optional<Voice> getVoiceIfReadable(const std::string& key);
// The distinct languages of a voice type, sorted.
std::vector<std::string> getLanguages(const std::string& voiceType);
std::vector<Voice> getUsuallyVoices();
// The engine lists; the Ostrel and Kokoro ones keep the rows read before a
// failed step instead of throwing.
std::vector<Voice> getOstrelVoices();
std::vector<Voice> getKokoroVoices();
std::vector<Voice> getNativeVoices();

// The writers below open the catalogue on demand and throw DbError when that
// fails, when it is closed or when the statement fails. A key that matches no
// row is no error.
// Marks or unmarks a voice as a favourite.
void updateVoiceUsually(const std::string& key, bool usually);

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
// Inserts a user voice; throws DbError also when the key is taken.
void saveDesignedVoice(const DesignedVoiceRecord& r);
void deleteDesignedVoiceFromDB(const std::string& key);
void updateDesignedVoiceName(const std::string& key, const std::string& name);
void updateDesignedVoiceNameAndCover(const std::string& key, const std::string& name, const std::string& cover);
// Deletes the Ostrel pack's preset voices (user voices of that engine stay).
void deleteOstrelPackVoices();
// Deletes every system voice.
void deleteSystemVoiceRows();

// Rebuilds the system voices from the installed system voice pack in one
// transaction; does nothing without an open database or without the pack.
// Throws DbError when the voice list cannot be read or a step fails (the
// rows then stay as they were).
void reinitDBWithExternVoices();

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
// The stored root of a support asset: "" when there is none or the catalogue
// was never opened; throws DbError when it is closed or the read fails.
std::string getSupportDirRecord(const std::string& assetId);
// Stores the root of a support asset. Never opens the catalogue: throws
// DbError ("database not initialized" before the first opening) when there is
// no handle or the write fails.
void saveSupportDirRecord(const std::string& assetId, const std::string& root);

// File-hash cache; never opens the database.
bool cachedFileHashMatches(const std::string& path, int64_t size, int64_t mtimeNs, const std::string& sha256);
void storeFileHash(const std::string& path, int64_t size, int64_t mtimeNs, const std::string& sha256);

// ------------------------------------------------------------ voice imports

// The imports never open the catalogue: each throws DbError when it is not
// open ("database not initialized", "database is closed") or when the import
// fails; a failed insert of a single voice is logged and skipped.
// Operating-system and Kokoro voices from the trusted speech server; throws
// DbError also when there is none, it cannot be reached or its answer is bad
// ("failed to fetch native voices: ...", "kokoro voices endpoint returned 503").
void syncNativeVoices(App& app);
void syncKokoroVoices(App& app);
// Preset voices of the installed Ostrel voice pack (no server call); a missing
// pack or list is no error, an unreadable list is.
void syncOstrelVoices(App& app);
void syncOstrelVoices();

}  // namespace pell
