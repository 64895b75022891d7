#pragma once
// Merging edits into a document: the page's cell deltas (updated, inserted and
// deleted cells) and voice patches of a whole document.
#include <string_view>

#include "documents/cell_data.h"

namespace pell {

// The statuses a delta may store: "idle", "done" and "stale". Others mark work
// running in the page and are ignored in updates ("idle" for inserted cells).
bool isStoredCellStatus(std::string_view status);
// The role whose voice speaks the cells of role `name` ("auto-narrator" for
// cells without one): the role of that name; for "auto-narrator" without a
// role of its own, the script's named narrator ("Narrator", "Erzähler", ...,
// the first in role order); else none. Points into d.roles.
const Role* speakingRole(const FileData& d, std::string_view name);
// The voice a cell is spoken with: in a script with roles, its role's (the
// narrator's, named or not, when the document has no such role); otherwise
// its own. Factors of 0 (not set) count as 1; a cell without a voice has the
// neutral one.
VoiceParams spokenVoice(const FileData& d, const Cell& c);
// A speed, pitch or volume factor as spoken: 0 (not set) counts as 1.
double oneIfZero(double v);
// Deletes, then updates (a later entry for the same id wins; only given fields
// change, never the audio link; a "done" cell whose text or spoken voice an update changes becomes
// "stale", whatever status the update gives), then inserts after their afterId
// (first when empty, last when not found). An absent cell list stays absent
// unless something is inserted.
void applyDelta(FileData& d, const CellDelta& delta);
// Sets the fields the patch gives (non-empty key, non-zero numbers) in the
// default voice and in every cell (neutral voice first where a cell has none);
// a "done" cell whose voice changed becomes "stale".
void applyVoicePatch(FileData& d, const VoiceParams& patch);

}  // namespace pell
