#pragma once
// A document's records (cells, roles, voices, the page and task answers) and
// its cell data file: one JSON record per document in the project.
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
  // Where the import found the source: true for a file of the project folder
  // (then the document's source is the project's file of that name wherever
  // the project is), false for a file outside it (followed only where the
  // user chose it). Absent (omitted) in documents made in the program and in
  // records of earlier versions.
  std::optional<bool> sourceInProject;
  // A source anywhere under the project folder, as a path relative to it
  // ("sources/ch1.txt", "a.txt"): followed there wherever the project is.
  // Omitted when empty (an outside source, a document made in the program, a
  // record not settled yet). `sourceInProject` stays true only for a file
  // directly in the folder, which is all an earlier reader takes it for.
  std::string projectSource;
  Timestamp updatedAt;
  bool scriptCapable = false;   // omitted when false
  bool detectedScript = false;  // transient, never stored
  std::string dialogueType;     // transient, never stored
  // Transient: the pages (from 1) of a PDF that the speech server failed on,
  // left out of the import; omitted when none.
  std::vector<int64_t> skippedPages;
  // Transient: the recognition languages the speech server did not have for
  // the PDF's scanned pages (recognised with the others); omitted when none.
  std::vector<std::string> missingOcrLanguages;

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

// ---- the cell data file --------------------------------------------------

// The largest cell data file read: room for the largest document an import
// accepts (its text, escaped, plus each cell's keys), far below what would
// exhaust memory while decoding. No save writes a larger one, so every data
// file written is read back.
inline constexpr uint64_t kMaxDataFileBytes = uint64_t(1) << 30;
// The bound in force: kMaxDataFileBytes, lowered by tests.
uint64_t& maxDataFileBytes();

// Both throw std::runtime_error: "no project open", "invalid file name", "project
// folder not found: <path>" (the project moved away while open), the read error
// ("open <path>: ...", or fs::ReadError for a data file that is no regular file
// or larger than maxDataFileBytes()), the decoding error or the write error.
// A data file that failed to read or decode fails again with the same error,
// without a new read, while it stays the same version on disk.
// Callers that change the file hold app.mu around load and save.
// A loaded document's fileName is the name it was loaded by, whatever the file
// says, so that it is saved where it was read from.
FileData loadFileData(const App& app, std::string_view fileName);
// The same document shared, not copied: for readers that only look at it. Documents read or written
// last are kept decoded while their file on disk stays the version that was read or written.
std::shared_ptr<const FileData> loadFileDataShared(const App& app, std::string_view fileName);
// For readers that only look, without app.mu (the file statuses): the
// document in the data file at `path`, from the documents kept decoded or read
// anew (and then not kept, so that a walk over all documents does not push the
// open ones out). Throws as loadFileData, a remembered failure included.
std::shared_ptr<const FileData> peekFileDataAt(const std::filesystem::path& path, std::string_view fileName);
// Stamps d.updatedAt, then writes the file atomically without the transient keys,
// keeping an existing file's mode. Also throws OpError "project folder not
// found: <path>" (only the project's own folders are made), "cannot save
// ..." when the existing data file is read-only, a symbolic link or no file,
// and "... too large ..." when the file would pass maxDataFileBytes() (the
// earlier file then stays as it was).
void saveFileData(const App& app, FileData& d);
// The same for a document the caller is done with: it is kept for later loads without a copy.
void saveFileData(const App& app, FileData&& d);
// The same for a change to what the record notes of the document (not an
// edit): its `updatedAt` and the data file's modification time stay as they
// were, so that the document keeps its place in the list.
void resaveFileDataRecord(const App& app, FileData&& d);

// Throws OpError "no project open", or "project folder not found: <path>" when
// the open project's folder is gone (renamed or moved while open).
void checkProjectFolder(const App& app);

// A data file that exists but cannot be read or decoded is never written over:
// before a new import of the document, this renames it to "<name>.json.damaged"
// (numbered when taken) and answers that path. Answers an empty path when there
// is no data file or it loads. Throws OpError when it cannot be renamed, and
// what checkDocName throws. The user is told through the event "file:damaged"
// {file, keptAs, reason}, as for the state files. The caller holds app.mu.
std::filesystem::path setAsideDamagedDataFile(const App& app, std::string_view fileName);

}  // namespace pell
