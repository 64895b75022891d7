#pragma once
// The page's operations on a document's cells: pages, edits, whole saves, the
// document's voice and the facts batch tasks read.
#include <cstdint>
#include <string>
#include <string_view>

#include "documents/cell_data.h"

namespace pell {

struct App;
class Bindings;

// Each takes app.mu for its whole run and throws std::runtime_error with the
// text the page shows: "invalid range", "no project open", "invalid file
// name", "invalid delta JSON: ...", "invalid patch JSON: ...", "failed to load
// file data: ...", or the read, decoding or write error.

// Cells [offset, offset+limit) with the audio address and presence of those
// that have audio; total is the document's cell count.
ChunkResponse getFileChunk(App& app, const std::string& fileName, int64_t offset, int64_t limit);
// Applies a delta (JSON text) to the stored document.
void saveCellsDelta(App& app, const std::string& fileName, const std::string& delta);
// Stores a whole record (JSON text) and answers it as stored (updatedAt stamped).
FileData saveFileDataOp(App& app, const std::string& data);
// Applies a voice patch (JSON text) to the stored document.
void setFileVoice(App& app, const std::string& fileName, const std::string& patch);
// The document's facts as OpenFile answers them (no cells), from its record.
FileData documentFacts(const FileData& d);
// The start of readFile's failure for a document without a data file.
inline constexpr std::string_view kDocumentNotFound = "document not found";
// The stored document's facts (documentFacts); never imports: a document
// without a data file fails with "document not found: <name>", one whose data
// file cannot be read with "failed to load file data: ...".
FileData readFile(App& app, const std::string& fileName);
// Counts of cells, characters, generated cells and voices of a document.
FileTaskMeta getFileTaskMeta(App& app, const std::string& fileName);

// GetFileChunk, SaveCellsDelta, SaveFileData, SetFileVoice, ReadFile, GetFileTaskMeta.
void bindFileData(Bindings& b);

}  // namespace pell
