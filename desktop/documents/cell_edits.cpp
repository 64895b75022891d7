// Merging edits into a document: the page's cell deltas and voice patches.
#include "documents/cell_edits.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "documents/roles.h"

namespace pell {

bool isStoredCellStatus(std::string_view status) { return status == "idle" || status == "done" || status == "stale"; }

double oneIfZero(double v) { return v == 0 ? 1 : v; }

const Role* speakingRole(const FileData& d, std::string_view name) {
  if (!d.roles) return nullptr;
  auto named = std::find_if(d.roles->begin(), d.roles->end(), [&](const Role& r) { return r.name == name; });
  if (named != d.roles->end()) return &*named;
  if (name != kAutoNarrator) return nullptr;
  // A script whose narrator has a name has no role for unprefixed text: a cell
  // added there later still speaks as the narrator.
  auto narrator = std::find_if(d.roles->begin(), d.roles->end(), [](const Role& r) { return isNarratorWord(r.name); });
  return narrator == d.roles->end() ? nullptr : &*narrator;
}

VoiceParams spokenVoice(const FileData& d, const Cell& c) {
  if (d.mode == "script" && d.roles && !d.roles->empty()) {
    const std::string_view want = c.role.empty() ? std::string_view(kAutoNarrator) : std::string_view(c.role);
    const Role* r = speakingRole(d, want);
    if (!r) r = speakingRole(d, kAutoNarrator);
    if (!r) return VoiceParams::neutral();
    return {r->voiceKey, oneIfZero(r->speed), oneIfZero(r->pitch), oneIfZero(r->volume)};
  }
  if (!c.voiceParams) return VoiceParams::neutral();
  const VoiceParams& v = *c.voiceParams;
  return {v.voiceKey, oneIfZero(v.speed), oneIfZero(v.pitch), oneIfZero(v.volume)};
}

void applyDelta(FileData& d, const CellDelta& delta) {
  // An absent list stays absent unless something is inserted.
  if (!d.cells && delta.inserted.empty()) return;
  std::vector<Cell>& cells = d.cellList();
  if (!delta.deleted.empty()) {
    std::unordered_set<std::string_view> gone(delta.deleted.begin(), delta.deleted.end());
    std::erase_if(cells, [&](const Cell& c) { return gone.count(c.id) > 0; });
  }
  if (!delta.updated.empty()) {
    std::unordered_map<std::string_view, const Cell*> byId;
    for (const Cell& u : delta.updated) byId[u.id] = &u;  // a later entry wins
    for (Cell& c : cells) {
      auto it = byId.find(c.id);
      if (it == byId.end()) continue;
      const Cell& u = *it->second;
      const std::string textBefore = c.text;
      const VoiceParams voiceBefore = spokenVoice(d, c);
      if (!u.role.empty()) c.role = u.role;
      // A text that was sent is taken even when empty: an emptied cell must stay empty.
      const size_t at = static_cast<size_t>(&u - delta.updated.data());
      const bool textGiven = at < delta.textGiven.size() ? delta.textGiven[at] : !u.text.empty();
      if (textGiven) c.text = u.text;
      if (!u.type.empty()) c.type = u.type;
      // Marks of work running in the page ("generating", "error") are never stored.
      if (isStoredCellStatus(u.status)) c.status = u.status;
      if (u.voiceParams) c.voiceParams = u.voiceParams;
      // The audio link is never taken from an update: the page sends whole
      // cells it held, whose link may name a folder the document has left (a
      // rename) and another document now uses. Only the audio save sets it,
      // and an undo brings a cell back with its own by inserting it.
      // Audio is done only for the text and voice it was made from.
      if (c.status == "done" && (c.text != textBefore || !(spokenVoice(d, c) == voiceBefore))) c.status = "stale";
    }
  }
  for (const CellInsert& ins : delta.inserted) {
    Cell cell = ins.cell;
    if (!cell.status.empty() && !isStoredCellStatus(cell.status)) cell.status = "idle";
    if (ins.afterId.empty()) {
      cells.insert(cells.begin(), std::move(cell));
      continue;
    }
    auto it = std::find_if(cells.begin(), cells.end(), [&](const Cell& c) { return c.id == ins.afterId; });
    if (it == cells.end()) cells.push_back(std::move(cell));
    else cells.insert(it + 1, std::move(cell));
  }
}

void applyVoicePatch(FileData& d, const VoiceParams& patch) {
  VoiceParams& def = d.defaultVoiceParams;
  if (!patch.voiceKey.empty()) def.voiceKey = patch.voiceKey;
  if (patch.speed != 0) def.speed = patch.speed;
  if (patch.pitch != 0) def.pitch = patch.pitch;
  if (patch.volume != 0) def.volume = patch.volume;
  if (d.cells) {
    for (Cell& c : *d.cells) {
      if (!c.voiceParams) c.voiceParams = VoiceParams::neutral();
      VoiceParams& v = *c.voiceParams;
      bool changed = false;
      if (!patch.voiceKey.empty() && patch.voiceKey != v.voiceKey) v.voiceKey = patch.voiceKey, changed = true;
      if (patch.speed != 0 && patch.speed != v.speed) v.speed = patch.speed, changed = true;
      if (patch.pitch != 0 && patch.pitch != v.pitch) v.pitch = patch.pitch, changed = true;
      if (patch.volume != 0 && patch.volume != v.volume) v.volume = patch.volume, changed = true;
      if (changed && c.status == "done") c.status = "stale";
    }
  }
}

}  // namespace pell
