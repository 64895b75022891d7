#pragma once
// Dialogue scripts: whether a text's lines are one (and which kind), and the
// cells and roles that a script becomes.
#include <string>
#include <string_view>
#include <vector>

#include "documents/cell_data.h"

namespace pell {

// 0: no dialogue, 1: one cue per line, 2: cues over several lines. A dialogue
// has a speaker who speaks twice, or one named as the narrator, and role lines
// in at least 0.3 of its lines. With `userSaysScript` (the user chose to
// import the text as a script) the share is not asked for: verse and
// hard-wrapped speeches run over many lines each.
int DetectDialogueType(const std::vector<std::string_view>& lines, bool userSaysScript = false);
// "normal", "dialogue-single-line" or "dialogue-multi-line".
const char* dialogueTypeName(int type);

struct DialogueScript {
  std::vector<Role> roles;
  std::vector<Cell> cells;
};

// The roles and cells of a script of kind 1 or 2 (see DetectDialogueType). These parsers never fail.
// A cue's text is all that follows its speaker's prefix, a leading stage
// direction included: script mode does not speak the direction, but its words
// stay in the document. Every cell has text.
DialogueScript ParseDialogueType1(const std::vector<std::string_view>& lines);
DialogueScript ParseDialogueType2(const std::vector<std::string_view>& lines);

struct RoleLine {
  std::string role;
  std::string direction;  // stage direction in (…) or （…） at the start of the text
  std::string text;
};
// A cue line's role, stage direction and text (role "" when the line has none).
RoleLine parseRoleLine(std::string_view line);

// The text's lines: CR LF made LF, split at LF, blank lines kept. The views
// point into `storage` or `text`.
std::vector<std::string_view> splitTextLines(std::string_view text, std::string& storage);

}  // namespace pell
