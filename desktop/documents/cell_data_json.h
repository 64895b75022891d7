#pragma once
// JSON codec of the cell data file (one record per document) and of the
// document records the page receives: pages of cells and batch task facts.
#include <string>
#include <string_view>

#include "base/json.h"
#include "documents/cell_data.h"

namespace pell {

class JsonWriter;

// The record with every key, transient ones included: two-space indented (the
// cell data file's layout) or compact (answers to the page).
std::string encodeFileData(const FileData& d, bool indent = true);
// encodeFileData's compact text as a reply value.
RawJson fileDataReply(const FileData& d);
// The stored form: two-space indented, without detectedScript and dialogueType.
std::string encodeStoredFileData(const FileData& d);
// The stored form written by `w` (an indenting writer gives encodeStoredFileData's
// bytes): a writer with a sink streams a large document to its file.
void writeStoredFileData(JsonWriter& w, const FileData& d);
// Decoding: unknown keys are skipped, null leaves a value as it is (and makes a
// list or a nested record absent), a value of the wrong kind fails. Each throws
// std::runtime_error with the decoding error. A record may follow a UTF-8
// byte-order mark.
FileData decodeFileData(std::string_view text);
VoiceParams decodeVoiceParams(std::string_view text);
CellDelta decodeCellDelta(std::string_view text);
// Compact JSON of a page of cells and of a document's task facts.
std::string encodeChunkResponse(const ChunkResponse& r);
std::string encodeFileTaskMeta(const FileTaskMeta& m);

// The records' JSON forms written into a larger document.
void writeCell(JsonWriter& w, const Cell& c);
void writeRoles(JsonWriter& w, const std::optional<std::vector<Role>>& roles);
void writeVoiceParams(JsonWriter& w, const VoiceParams& v);

}  // namespace pell
