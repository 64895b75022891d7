#pragma once
// Merging edits into a document: the page's cell deltas (updated, inserted and
// deleted cells) and voice patches of a whole document.
#include <string_view>

#include "documents/cell_data.h"

namespace pell {

// The statuses a delta may store: "idle", "done" and "stale". Others mark work
// running in the page and are ignored in updates ("idle" for inserted cells).
bool isStoredCellStatus(std::string_view status);
// Deletes, then updates (a later entry for the same id wins; only given fields
// change), then inserts after their afterId (first when empty, last when not
// found). An absent cell list stays absent unless something is inserted.
void applyDelta(FileData& d, const CellDelta& delta);
// Sets the fields the patch gives (non-empty key, non-zero numbers) in the
// default voice and in every cell (neutral voice first where a cell has none);
// a "done" cell whose voice changed becomes "stale".
void applyVoicePatch(FileData& d, const VoiceParams& patch);

}  // namespace pell
