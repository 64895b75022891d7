// Dialogue scripts.
#include "documents/dialogue.h"

#include <algorithm>
#include <unordered_set>

#include "base/utf8.h"
#include "documents/roles.h"

namespace pell {

namespace {

// Role names in order of first appearance. Looked up by hash: a script may
// name tens of thousands of speakers, one lookup per line.
struct RoleOrder {
  // names keeps the order in which roles first appear, while seen gives average constant-time
  // lookups. Adding a name a second time changes nothing.
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  void add(const std::string& name) {
    if (seen.insert(name).second) names.push_back(name);
  }
  bool has(const std::string& name) const { return seen.count(name) != 0; }
};

// Unprefixed text takes the narrator's name when the script has one; else
// every script keeps a role for unprefixed text.
DialogueScript finish(RoleOrder order, std::vector<Cell> cells) {
  // There are three cases. With both an alias and the automatic role, unprefixed cells move to the
  // alias and the automatic role leaves the list. With neither, the automatic role goes first.
  // Otherwise the list stays as it is.
  const std::string alias = findNarratorAlias(order.names);
  const bool autoSeen = order.has(kAutoNarrator);
  if (!alias.empty() && autoSeen) {
    for (Cell& c : cells)
      if (c.role == kAutoNarrator) c.role = alias;
    std::erase(order.names, std::string(kAutoNarrator));
  } else if (alias.empty() && !autoSeen) {
    order.names.insert(order.names.begin(), kAutoNarrator);
  }
  DialogueScript out;
  out.cells = std::move(cells);
  for (const std::string& n : order.names) out.roles.push_back(Role{n, "", 1, 1, 1});
  return out;
}

Cell cueCell(std::string id, std::string text, std::string role) {
  Cell c;
  c.id = std::move(id);
  c.text = std::move(text);
  c.status = "idle";
  c.role = std::move(role);
  return c;
}

}  // namespace

// Only a CR directly before LF is removed; a lone CR stays. The copy is made only when CRLF
// occurs. Example: "a\r\n\nb" gives "a", "", "b", and a trailing LF adds a final empty line.
std::vector<std::string_view> splitTextLines(std::string_view text, std::string& storage) {
  if (text.find("\r\n") != std::string_view::npos) {
    storage.clear();
    storage.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      storage.push_back(text[i]);
    }
    text = storage;
  }
  std::vector<std::string_view> lines;
  size_t i = 0;
  for (;;) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(i));
      break;
    }
    lines.push_back(text.substr(i, nl - i));
    i = nl + 1;
  }
  return lines;
}

const char* dialogueTypeName(int type) {
  switch (type) {
    case 1: return "dialogue-single-line";
    case 2: return "dialogue-multi-line";
    default: return "normal";
  }
}

// A run of two plain lines marks the multi-line kind, and so does a prefix with no cue. Example:
// 10 non-blank lines with 2 role lines from a recurring speaker gives 0.2, which is below 0.3, so
// the result is 0 unless userSaysScript.
int DetectDialogueType(const std::vector<std::string_view>& lines, bool userSaysScript) {
  size_t roleLines = 0, nonBlank = 0, plainRun = 0;
  bool multiLine = false, emptyCue = false;
  // A script's speakers recur: a label that heads one line ("Adresse:",
  // "Er sagte:", "Nota:") is no evidence of one. A speaker named as the
  // narrator is a script's own mark, even once.
  std::unordered_set<std::string> named;
  bool speakerRecurs = false;
  for (std::string_view raw : lines) {
    std::string_view t = utf8::trimSpace(raw);
    if (t.empty()) continue;
    ++nonBlank;
    RolePrefix p = ParseRolePrefix(t);
    if (p.found) {
      // Once the flag is set, short-circuiting stops any further inserts into named.
      if (!speakerRecurs && (!named.insert(p.role).second || isNarratorWord(p.role))) speakerRecurs = true;
      ++roleLines;
      plainRun = 0;
      if (utf8::trimSpace(p.text).empty()) emptyCue = true;
    } else if (++plainRun >= 2) {
      multiLine = true;
    }
  }
  if (!speakerRecurs) return 0;
  if (!userSaysScript && static_cast<double>(roleLines) / static_cast<double>(nonBlank) < 0.3) return 0;
  return multiLine || emptyCue ? 2 : 1;
}

// Only a direction at the very start of the text is taken, full-width brackets tried before ASCII.
// Example: text "(softly) hi" gives direction "softly" and text "hi". An empty "()" or an unclosed
// one leaves the text whole.
RoleLine parseRoleLine(std::string_view line) {
  RolePrefix p = ParseRolePrefix(line);
  RoleLine out;
  out.role = std::move(p.role);
  std::string_view text = utf8::trimSpace(p.text);
  for (auto [open, close] : {std::pair<std::string_view, std::string_view>{"（", "）"}, {"(", ")"}}) {
    if (text.substr(0, open.size()) != open) continue;
    size_t end = text.find(close, open.size());
    if (end == std::string_view::npos || end == open.size()) break;
    out.direction = std::string(utf8::trimSpace(text.substr(open.size(), end - open.size())));
    text = utf8::trimSpace(text.substr(end + close.size()));
    break;
  }
  out.text = std::string(text);
  return out;
}

// Each non-blank line adds its role, whatever ParseRolePrefix gives. Cell ids use the line index,
// so skipped blank lines leave gaps in the numbering.
DialogueScript ParseDialogueType1(const std::vector<std::string_view>& lines) {
  RoleOrder order;
  std::vector<Cell> cells;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = utf8::trimSpace(lines[i]);
    if (t.empty()) continue;
    RolePrefix p = ParseRolePrefix(t);
    order.add(p.role);
    // A bare "Name:" (which detection gives to kind 2) makes no empty cell.
    if (std::string_view cue = utf8::trimSpace(p.text); !cue.empty())
      cells.push_back(cueCell("dialogue1_" + std::to_string(i), std::string(cue), p.role));
  }
  return finish(std::move(order), std::move(cells));
}

// Plain lines gather under the current speaker and are joined with LF. Text before the first
// prefix goes to kAutoNarrator. Ids count cells, so they run without gaps. A bare "Name:" takes
// the plain lines that follow it as its cue.
DialogueScript ParseDialogueType2(const std::vector<std::string_view>& lines) {
  RoleOrder order;
  std::vector<Cell> cells;
  std::string current = kAutoNarrator;
  std::vector<std::string> pending;
  auto endCue = [&] {
    if (pending.empty()) return;
    std::string text;
    for (size_t k = 0; k < pending.size(); ++k) {
      if (k) text.push_back('\n');
      text += pending[k];
    }
    cells.push_back(cueCell("dialogue2_" + std::to_string(cells.size()), std::move(text), current));
    order.add(current);
    pending.clear();
  };
  for (std::string_view raw : lines) {
    std::string_view t = utf8::trimSpace(raw);
    if (t.empty()) continue;
    RolePrefix p = ParseRolePrefix(t);
    if (!p.found) {
      pending.emplace_back(t);
      continue;
    }
    endCue();
    current = std::move(p.role);
    order.add(current);
    if (std::string_view cue = utf8::trimSpace(p.text); !cue.empty()) pending.emplace_back(cue);
  }
  endCue();
  return finish(std::move(order), std::move(cells));
}

}  // namespace pell
