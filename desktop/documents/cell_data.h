#pragma once
// Documents of a project: the folder layout and audio names, the cell data file
// (one JSON record per document), incremental cell edits, pages of cells and
// the facts that batch tasks read.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.h"

namespace pell {

struct App;
class Bindings;
class JsonReader;
class JsonWriter;

// ---- records -------------------------------------------------------------
// Numbers missing from a decoded record stay 0 (callers that make new records
// set the factors to 1 themselves).

struct VoiceParams {
  std::string voiceKey;
  double speed = 0;
  double pitch = 0;
  double volume = 0;

  static VoiceParams neutral() { return {"", 1, 1, 1}; }
  bool operator==(const VoiceParams&) const = default;
};

struct Role {
  std::string name;
  std::string voiceKey;
  double speed = 0;
  double pitch = 0;
  double volume = 0;

  bool operator==(const Role&) const = default;
};

struct Cell {
  std::string id;
  std::string text;
  std::string type;                        // omitted when empty
  std::optional<VoiceParams> voiceParams;  // omitted when absent
  std::string audioFile;                   // omitted when empty
  std::string status;
  std::string role;  // omitted when empty

  bool operator==(const Cell&) const = default;
};

struct FileData {
  std::string fileName;
  std::string mode;
  std::optional<std::vector<Role>> roles;  // null when absent
  std::optional<std::vector<Cell>> cells;  // null when absent
  VoiceParams defaultVoiceParams;
  std::string originalMd5;  // omitted when empty
  std::string sourcePath;   // omitted when empty
  Timestamp updatedAt;
  bool scriptCapable = false;   // omitted when false
  bool detectedScript = false;  // transient, never stored
  std::string dialogueType;     // transient, never stored

  std::vector<Cell>& cellList() {
    if (!cells) cells.emplace();
    return *cells;
  }
  size_t cellCount() const { return cells ? cells->size() : 0; }
};

struct CellInsert {
  Cell cell;
  std::string afterId;
};

struct CellDelta {
  std::vector<Cell> updated;
  // Per entry of `updated`: whether it carried a "text" (an empty one included).
  // Shorter than `updated` for deltas built in code: then only a non-empty text counts.
  std::vector<bool> textGiven;
  std::vector<CellInsert> inserted;
  std::vector<std::string> deleted;
};

struct ChunkResponse {
  std::vector<Cell> cells;
  int64_t total = 0;
  bool hasMore = false;
  int64_t offset = 0;
  int64_t limit = 0;
  std::map<std::string, std::string> audioUrls;
  std::map<std::string, bool> audioExists;
};

struct FileTaskMeta {
  std::string fileName;
  std::string sourcePath;  // omitted when empty
  std::string mode;
  std::optional<std::vector<Role>> roles;
  int64_t totalCells = 0;
  int64_t totalChars = 0;  // UTF-8 bytes
  int64_t generatedCells = 0;
  bool hasVoice = false;
  std::vector<std::string> voiceKeys;            // omitted when empty
  std::map<std::string, int64_t> voiceKeyCount;  // omitted when empty
};

// ---- encoding ------------------------------------------------------------

// Two-space indented (the cell data file form) or compact.
std::string encodeFileData(const FileData& d, bool indent = true);
// Throws std::runtime_error with the decoding error.
FileData decodeFileData(std::string_view text);
VoiceParams decodeVoiceParams(std::string_view text);
CellDelta decodeCellDelta(std::string_view text);
std::string encodeChunkResponse(const ChunkResponse& r);
std::string encodeFileTaskMeta(const FileTaskMeta& m);

void writeCell(JsonWriter& w, const Cell& c);
void writeRoles(JsonWriter& w, const std::optional<std::vector<Role>>& roles);
void writeVoiceParams(JsonWriter& w, const VoiceParams& v);

// ---- names and paths -----------------------------------------------------

// Any text made safe as one file or folder name (never empty, ".", "..").
std::string sanitizeForPath(std::string_view text);
// The document's folder under dravik_audio (".dir" appended for .epub).
std::string fileAudioDirName(std::string_view fileName);
// "%05d_" of index+1 and the first ten characters of the text, made safe.
std::string cellAudioName(int64_t index, std::string_view text);
// Extension from the last "." of the last path element, as written ("" when none).
std::string pathExtension(std::string_view path);

// Document names come from the page and become file names: "" when usable,
// else "invalid file name" (empty, ".", "..", a "/" or NUL, or too long).
std::string validateDocName(std::string_view name);

// Paths of the open project (app.projectPath, read as it is: callers hold app.mu).
std::filesystem::path filesMetaPath(const App& app);
std::filesystem::path configPath(const App& app);
std::filesystem::path fileDataPath(const App& app, std::string_view fileName);
std::filesystem::path fileAudioDir(const App& app, std::string_view fileName);
std::filesystem::path audioBasePath(const App& app);
// <application data folder>/recent.json; creates the folder first (failure ignored).
std::filesystem::path recentPath();

// ---- the cell data file --------------------------------------------------

// Both throw std::runtime_error: "no project open", "invalid file name", the
// read error ("open <path>: ..."), the decoding error or the write error.
// Callers that change the file hold app.mu around load and save.
FileData loadFileData(const App& app, std::string_view fileName);
// The same document shared, not copied: for readers that only look at it. Documents read or written
// last are kept decoded while their file on disk stays the version that was read or written.
std::shared_ptr<const FileData> loadFileDataShared(const App& app, std::string_view fileName);
// Stamps d.updatedAt, then writes the file atomically without the transient keys.
void saveFileData(const App& app, FileData& d);
// The same for a document the caller is done with: it is kept for later loads without a copy.
void saveFileData(const App& app, FileData&& d);

// Lowercase hex MD5 of the file's bytes, "" when it cannot be read.
std::string fileMD5(const std::filesystem::path& path);

// ---- edits and pages -----------------------------------------------------

// The statuses a delta may store: "idle", "done" and "stale". Others mark work
// running in the page and are ignored in updates ("idle" for inserted cells).
bool isStoredCellStatus(std::string_view status);
void applyDelta(FileData& d, const CellDelta& delta);

// Bound operations; each takes app.mu for its whole run. Errors throw OpError.
ChunkResponse getFileChunk(App& app, const std::string& fileName, int64_t offset, int64_t limit);
void saveCellsDelta(App& app, const std::string& fileName, const std::string& delta);
FileData saveFileDataOp(App& app, const std::string& data);
void setFileVoice(App& app, const std::string& fileName, const std::string& patch);
FileTaskMeta getFileTaskMeta(App& app, const std::string& fileName);

void bindFileData(Bindings& b);

}  // namespace pell
