// The page's operations on a document's cells: pages, edits, whole saves, the
// document's voice and the facts batch tasks read.
#include "documents/cell_data_ops.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "base/fs.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/project_layout.h"
#include "core/resource_urls.h"
#include "documents/audio_folders.h"
#include "documents/cell_data_json.h"
#include "documents/cell_edits.h"

namespace pell {

// Both bounds are checked before the lock is taken. total counts every cell in the document,
// whatever the window.
ChunkResponse getFileChunk(App& app, const std::string& fileName, int64_t offset, int64_t limit) {
  if (offset < 0 || limit < 0) throw OpError("invalid range");
  std::lock_guard lock(app.mu);
  // Only the asked cells are kept; the rest of the file is still checked.
  const size_t lo = static_cast<size_t>(offset);
  std::shared_ptr<const FileData> d = loadFileDataShared(app, fileName);
  ChunkResponse r;
  r.total = static_cast<int64_t>(d->cellCount());
  r.offset = offset;
  r.limit = limit;
  // An offset at or past the end gives an empty page, and hasMore keeps its default.
  if (offset >= r.total) return r;
  // The check compares limit with what remains instead of adding offset + limit, so a huge limit
  // cannot overflow. With total 10, offset 8 and limit 5: end is 10, hasMore is false, and cells 8
  // and 9 are returned.
  const int64_t end = limit > r.total - offset ? r.total : offset + limit;
  r.hasMore = r.total > end;
  r.cells.assign(d->cells->begin() + static_cast<ptrdiff_t>(lo), d->cells->begin() + end);
  ResourceResolver resolver = newResourceResolver(app);
  // Audio addresses and presence are resolved only for the cells in this page.
  CellAudioResources res = fillCellAudioResources(r.cells, resolver);
  r.audioUrls = std::move(res.audioUrls);
  r.audioExists = std::move(res.audioExists);
  return r;
}

void saveCellsDelta(App& app, const std::string& fileName, const std::string& deltaText) {
  std::lock_guard lock(app.mu);
  // An edit made for a project that another page replaced since stays in its page.
  checkCallProject(app);
  CellDelta delta;
  try {
    // The project check runs before any decoding, and both decoding and loading errors get the
    // prefixes the page shows.
    delta = decodeCellDelta(deltaText);
  } catch (const std::exception& e) {
    throw OpError(std::string("invalid delta JSON: ") + e.what());
  }
  FileData d;
  try {
    d = loadFileData(app, fileName);
  } catch (const std::exception& e) {
    throw OpError(std::string("failed to load file data: ") + e.what());
  }
  // A cell comes back (an undo) with the link it had, which may name a folder
  // the document has left since (a rename) or a file gone meanwhile: it keeps
  // its own audio where that is, else it comes back unspoken.
  for (CellInsert& ins : delta.inserted) {
    Cell& c = ins.cell;
    if (c.audioFile.empty()) continue;
    c.audioFile = returningCellAudio(app, fileName, c.audioFile);
    // Example: a "done" cell whose audio file is gone gets an empty link back, so it becomes
    // "idle" rather than claiming audio it no longer has.
    if (c.audioFile.empty() && (c.status == "done" || c.status == "stale")) c.status = "idle";
  }
  applyDelta(d, delta);
  saveFileData(app, std::move(d));
}

// Unlike the delta and voice operations, this runs no project check, and decoding errors pass
// through without a prefix.
FileData saveFileDataOp(App& app, const std::string& data) {
  std::lock_guard lock(app.mu);
  FileData d = decodeFileData(data);
  saveFileData(app, d);
  return d;
}

void setFileVoice(App& app, const std::string& fileName, const std::string& patchText) {
  std::lock_guard lock(app.mu);
  checkCallProject(app);
  VoiceParams patch;
  try {
    patch = decodeVoiceParams(patchText);
  } catch (const std::exception& e) {
    throw OpError(std::string("invalid patch JSON: ") + e.what());
  }
  FileData d;
  try {
    d = loadFileData(app, fileName);
  } catch (const std::exception& e) {
    throw OpError(std::string("failed to load file data: ") + e.what());
  }
  applyVoicePatch(d, patch);
  saveFileData(app, std::move(d));
}

// Copies only the listed facts, so sourceInProject, projectSource and the transient fields stay at
// their defaults and writeFileData leaves them out.
FileData documentFacts(const FileData& d) {
  FileData out;
  out.fileName = d.fileName;
  out.mode = d.mode;
  out.roles = d.roles;
  out.defaultVoiceParams = d.defaultVoiceParams;
  out.scriptCapable = d.scriptCapable;
  out.originalMd5 = d.originalMd5;
  out.updatedAt = d.updatedAt;
  out.sourcePath = d.sourcePath;
  // An empty but present list, so the reply carries "cells": [] rather than null.
  out.cells.emplace();
  return out;
}

FileData readFile(App& app, const std::string& fileName) {
  std::lock_guard lock(app.mu);
  // The checks run in order: an open project, then the document name, then the calling project.
  // Each fails before anything is loaded.
  if (app.projectPath.empty()) throw OpError("no project open");
  checkDocName(fileName);
  checkCallProject(app);
  try {
    return documentFacts(*loadFileDataShared(app, fileName));
  } catch (const std::exception& e) {
    // Never imported here: a document deleted while a task speaks it stays deleted.
    if (fs::entryPresence(fileDataPath(app, fileName)) == fs::Presence::Absent)
      throw OpError(std::string(kDocumentNotFound) + ": " + fileName);
    throw OpError(std::string("failed to load file data: ") + e.what());
  }
}

FileTaskMeta getFileTaskMeta(App& app, const std::string& fileName) {
  std::lock_guard lock(app.mu);
  std::shared_ptr<const FileData> shared = loadFileDataShared(app, fileName);
  const FileData& d = *shared;
  FileTaskMeta m;
  m.fileName = d.fileName;
  m.sourcePath = d.sourcePath;
  m.mode = d.mode;
  m.roles = d.roles;
  m.totalCells = static_cast<int64_t>(d.cellCount());
  const bool script = d.mode == "script";
  if (script) {
    // A script has a voice only if it has at least one role and every role names a voice key. One
    // role without a key makes this false.
    m.hasVoice = d.roles && !d.roles->empty() &&
                 std::all_of(d.roles->begin(), d.roles->end(), [](const Role& r) { return !r.voiceKey.empty(); });
  }
  if (d.cells) {
    for (const Cell& c : *d.cells) {
      m.totalChars += static_cast<int64_t>(c.text.size());
      if (c.status == "done") ++m.generatedCells;
      // In a script, cells' own voices are not counted, so voiceKeyCount stays empty and the
      // encoder leaves it out.
      if (!script && c.voiceParams && !c.voiceParams->voiceKey.empty()) {
        ++m.voiceKeyCount[c.voiceParams->voiceKey];
        m.hasVoice = true;
      }
    }
  }
  // One entry per distinct key, in voiceKeyCount's iteration order.
  for (const auto& kv : m.voiceKeyCount) m.voiceKeys.push_back(kv.first);
  return m;
}

// GetFileChunk and GetFileTaskMeta answer with their compact encoders. SaveFileData and ReadFile
// answer through fileDataReply, which includes the transient keys.
void bindFileData(Bindings& b) {
  b.add("GetFileChunk", [](App& app, std::string name, int64_t offset, int64_t limit) {
    return RawJson{encodeChunkResponse(getFileChunk(app, name, offset, limit))};
  });
  b.add("SaveCellsDelta", [](App& app, std::string name, std::string delta) { saveCellsDelta(app, name, delta); });
  b.add("SaveFileData", [](App& app, std::string data) { return fileDataReply(saveFileDataOp(app, data)); });
  b.add("SetFileVoice", [](App& app, std::string name, std::string patch) { setFileVoice(app, name, patch); });
  b.add("ReadFile", [](App& app, std::string name) { return fileDataReply(readFile(app, name)); });
  b.add("GetFileTaskMeta",
        [](App& app, std::string name) { return RawJson{encodeFileTaskMeta(getFileTaskMeta(app, name))}; });
}

}  // namespace pell
