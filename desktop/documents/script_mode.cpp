// A document's mode (normal.
#include "documents/script_mode.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string_view>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/settings.h"
#include "documents/cell_data_json.h"
#include "documents/cell_edits.h"
#include "documents/conversion.h"
#include "documents/dialogue.h"
#include "documents/import.h"
#include "documents/roles.h"
#include "voices/voice_library.h"

namespace pell {

namespace {

FileData loadOrFail(const App& app, const std::string& fileName) {
  try {
    return loadFileData(app, fileName);
  } catch (const std::exception& e) {
    throw OpError(std::string("failed to load file data: ") + e.what());
  }
}

void saveOrFail(const App& app, FileData& d, const char* prefix = "") {
  try {
    saveFileData(app, d);
  } catch (const std::exception& e) {
    throw OpError(prefix + std::string(e.what()));
  }
}

// A cell without a role speaks as the unprefixed-text role.
std::string_view effectiveRole(const Cell& c) { return c.role.empty() ? std::string_view(kAutoNarrator) : c.role; }

Role* findRole(FileData& d, const std::string& name) {
  if (!d.roles) return nullptr;
  auto it = std::find_if(d.roles->begin(), d.roles->end(), [&](const Role& r) { return r.name == name; });
  return it == d.roles->end() ? nullptr : &*it;
}

// The lines of all cells, in cell order; the views point into d's cell texts.
std::vector<std::string_view> cellLines(const FileData& d) {
  std::vector<std::string_view> lines;
  if (!d.cells) return lines;
  for (const Cell& c : *d.cells) {
    std::string_view t = c.text;
    size_t start = 0;
    while (true) {
      size_t nl = t.find('\n', start);
      lines.push_back(t.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  return lines;
}

std::string shortLine(std::string_view line) {
  if (utf8::count(line) <= 80) return std::string(line);
  return std::string(line.substr(0, utf8::prefixBytes(line, 80))) + "...";
}

// Documents stored without a default voice while the catalogue could not
// tell theirs yet (an announced voice import still to come, a read that
// failed), by project: they get it once the voices are there
// (fillAwaitingDefaultVoices).
struct AwaitingDoc {
  std::string project, fileName, lang;
};
std::mutex gAwaitingMu;
std::vector<AwaitingDoc> gAwaiting;

// Notes a document for fillAwaitingDefaultVoices, once.
void noteAwaiting(const std::string& project, const std::string& fileName, const std::string& lang) {
  std::lock_guard l(gAwaitingMu);
  for (AwaitingDoc& a : gAwaiting)
    if (a.project == project && a.fileName == fileName) {
      a.lang = lang;
      return;
    }
  gAwaiting.push_back({project, fileName, lang});
}

// The default voice key of a document in normal mode: its own, else the
// catalogue's choice for the language ("" when none). Not waiting for an
// announced import (the caller did that before taking the mutex): a
// document whose voice cannot be told yet is noted for later. The caller
// holds app.mu.
std::string defaultKeyLocked(const App& app, FileData& d, const std::string& lang) {
  if (d.defaultVoiceParams.voiceKey.empty()) {
    const DefaultVoiceLookup found = lookUpDefaultVoice(app.projectPath, lang, std::chrono::milliseconds(0));
    d.defaultVoiceParams.voiceKey = found.key;
    if (!found.settled) {
      log::debug("[InitFileMode] fileName={} stored without a voice until the catalogue can tell it", d.fileName);
      noteAwaiting(app.projectPath, d.fileName, lang);
    }
  }
  return d.defaultVoiceParams.voiceKey;
}

// Gives the document's default voice to the cells of a normal-mode document
// that have none; answers whether any cell changed.
bool voiceCellsWithout(FileData& d, const std::string& key) {
  bool changed = false;
  for (Cell& c : d.cellList()) {
    if (!c.voiceParams) c.voiceParams = VoiceParams{key, 1, 1, 1};
    else if (c.voiceParams->voiceKey.empty()) c.voiceParams->voiceKey = key;
    else continue;
    changed = true;
  }
  return changed;
}

// A script answered "Normal mode" keeps its cells whole, without roles; the
// first switch to script mode parses them into cues (the user chose script
// mode: recurring speakers suffice, as in the script import). Roles the
// document has keep their voices. Cells that name a role were parsed before
// and stay as they are.
void parseScriptCells(FileData& d) {
  if (!d.scriptCapable || d.mode == "script" || !d.cells || d.cells->empty()) return;
  if (std::any_of(d.cells->begin(), d.cells->end(), [](const Cell& c) { return !c.role.empty(); })) return;
  const std::vector<std::string_view> lines = cellLines(d);
  const int type = DetectDialogueType(lines, true);
  if (type == 0) return;
  DialogueScript script = type == 1 ? ParseDialogueType1(lines) : ParseDialogueType2(lines);
  for (Role& r : script.roles)
    if (const Role* had = findRole(d, r.name)) r = *had;
  // `lines` views the old cells: replace them only after parsing.
  d.cells = std::move(script.cells);
  d.roles = std::move(script.roles);
}

}  // namespace

FileData scriptModeAnswer(const FileData& d) {
  FileData out;
  out.fileName = d.fileName;
  out.mode = d.mode;
  out.roles = d.roles;
  out.cells.emplace();
  out.defaultVoiceParams = d.defaultVoiceParams;
  out.originalMd5 = d.originalMd5;
  out.updatedAt = d.updatedAt;
  out.scriptCapable = d.scriptCapable;
  return out;
}

FileData initFileModeLocked(App& app, const std::string& fileName, const std::string& mode, const std::string& lang,
                            bool userSaysScript) {
  if (mode != "normal" && mode != "script") throw OpError("invalid mode: " + mode);
  FileData d = loadOrFail(app, fileName);
  // The mode is set once: later calls (a page without the document's facts)
  // leave the mode, the cells and their audio as they are.
  if (!d.mode.empty()) {
    log::debug("[InitFileMode] fileName={} keeps its mode {}", fileName, d.mode);
    return scriptModeAnswer(d);
  }

  int type = 0;
  {
    const std::vector<std::string_view> lines = cellLines(d);
    if (log::debugEnabled()) {
      log::debug("[InitFileMode] fileName={} mode={} cellCount={} lineCount={}", fileName, mode, d.cellCount(),
                 lines.size());
      for (size_t i = 0; i < lines.size() && i < 10; ++i)
        log::debug("[InitFileMode]   line[{}]: {}", i, shortLine(lines[i]));
    }
    type = DetectDialogueType(lines, userSaysScript);
    log::debug("[InitFileMode] detected dialogueType={}", dialogueTypeName(type));

    if (type != 0) {
      DialogueScript script = type == 1 ? ParseDialogueType1(lines) : ParseDialogueType2(lines);
      d.roles = std::move(script.roles);
      // Normal mode keeps the cells whole: a label that looked like a speaker
      // ("Zutaten:", "Present:") stays in the text that is shown and spoken.
      // The roles are kept for a later switch to script mode, which parses
      // the cells then. `lines` views the old cells: replace them only after
      // parsing.
      if (mode == "script") d.cells = std::move(script.cells);
    }
  }

  if (type == 0) {
    d.mode = "normal";
    const std::string key = defaultKeyLocked(app, d, lang);
    if (!key.empty()) voiceCellsWithout(d, key);
  } else {
    d.scriptCapable = true;
    d.mode = mode;
    if (mode == "normal") {
      const std::string key = defaultKeyLocked(app, d, lang);
      for (Cell& c : d.cellList())
        if (!c.voiceParams) c.voiceParams = VoiceParams{key, 1, 1, 1};
    }
  }

  saveOrFail(app, d);
  return scriptModeAnswer(d);
}

namespace {

// While the supervisor's voice import is announced and the catalogue is still
// empty, a default-voice lookup waits for the import. That wait happens here,
// before app.mu is taken, so that other document operations do not wait with
// it; the lookup under the mutex then finds the imported voices at once.
void awaitAnnouncedVoiceImport(App& app, const std::string& lang) {
  if (!waitForVoiceImports(std::chrono::milliseconds(0))) (void)getDefaultVoiceKey(app, lang);
}

}  // namespace

void fillAwaitingDefaultVoices(App& app) {
  std::lock_guard lock(app.mu);
  std::vector<AwaitingDoc> docs;
  {
    std::lock_guard l(gAwaitingMu);
    docs.swap(gAwaiting);
  }
  std::vector<AwaitingDoc> still;
  std::vector<std::string> filled;
  for (AwaitingDoc& a : docs) {
    // Only the open project's documents can be loaded; the others wait for it.
    if (a.project != app.projectPath.get()) {
      still.push_back(std::move(a));
      continue;
    }
    const DefaultVoiceLookup found = lookUpDefaultVoice(a.project, a.lang, std::chrono::milliseconds(0));
    if (found.key.empty()) {
      if (!found.settled) still.push_back(std::move(a));
      continue;
    }
    try {
      FileData d = loadFileData(app, a.fileName);
      // A voice chosen meanwhile, or a switch to script mode, stays as it is.
      if (!d.defaultVoiceParams.voiceKey.empty() || d.mode != "normal") continue;
      d.defaultVoiceParams.voiceKey = found.key;
      voiceCellsWithout(d, found.key);
      saveFileData(app, d);
      filled.push_back(a.fileName);
      log::debug("[InitFileMode] fileName={} gets the default voice {} now", a.fileName, found.key);
    } catch (const std::exception& e) {
      // Gone or damaged since: nothing to fill.
      log::debug("[InitFileMode] fileName={} keeps no voice: {}", a.fileName, e.what());
    }
  }
  {
    std::lock_guard l(gAwaitingMu);
    gAwaiting.insert(gAwaiting.end(), std::make_move_iterator(still.begin()), std::make_move_iterator(still.end()));
  }
  // The page reads the voices of what it shows again.
  if (!filled.empty()) app.emit("voices:updated", nullptr);
}

bool needsDefaultVoice(const FileData& d) {
  if (d.mode != "normal" || !d.defaultVoiceParams.voiceKey.empty() || !d.cells) return false;
  return std::none_of(d.cells->begin(), d.cells->end(),
                      [](const Cell& c) { return c.voiceParams && !c.voiceParams->voiceKey.empty(); });
}

bool fillNeededDefaultVoiceLocked(App& app, FileData& d) {
  if (!needsDefaultVoice(d)) return false;
  try {
    std::string lang = loadSettings(app).language;
    if (lang.empty()) lang = "en";
    const std::string project = app.projectPath.get();
    const DefaultVoiceLookup found = lookUpDefaultVoice(project, lang, std::chrono::milliseconds(0));
    if (found.key.empty()) {
      // The voices still to come fill it; with none at all it stays as it is.
      if (!found.settled) noteAwaiting(project, d.fileName, lang);
      return false;
    }
    FileData filled = d;
    filled.defaultVoiceParams.voiceKey = found.key;
    voiceCellsWithout(filled, found.key);
    saveFileData(app, filled);
    log::debug("[InitFileMode] fileName={} gets the default voice {} on opening", d.fileName, found.key);
    d = std::move(filled);
    return true;
  } catch (const std::exception& e) {
    // Opening goes on with the document as stored; the next opening tries again.
    log::debug("[InitFileMode] fileName={} keeps no voice: {}", d.fileName, e.what());
    return false;
  }
}

FileData initFileMode(App& app, const std::string& fileName, const std::string& mode, const std::string& lang) {
  awaitAnnouncedVoiceImport(app, lang);
  std::lock_guard lock(app.mu);
  return initFileModeLocked(app, fileName, mode, lang);
}

FileData toggleScriptMode(App& app, const std::string& fileName, bool toScript) {
  std::lock_guard lock(app.mu);
  FileData d = loadOrFail(app, fileName);
  if (toScript) parseScriptCells(d);
  if (toScript) {
    // Cells spoken in their own voice are done in script mode only when their role has that voice.
    std::vector<VoiceParams> before;
    if (d.cells)
      for (const Cell& c : *d.cells) before.push_back(spokenVoice(d, c));
    d.mode = "script";
    for (size_t i = 0; i < before.size(); ++i) {
      Cell& c = (*d.cells)[i];
      if (c.status == "done" && !(spokenVoice(d, c) == before[i])) c.status = "stale";
    }
  } else {
    if (d.cells) {
      const Role* narrator = speakingRole(d, kAutoNarrator);
      for (Cell& c : *d.cells) {
        const std::string_view role = effectiveRole(c);
        const Role* r = role == kAutoNarrator ? narrator : speakingRole(d, role);
        if (r && !r->voiceKey.empty()) c.voiceParams = VoiceParams{r->voiceKey, r->speed, r->pitch, r->volume};
      }
    }
    d.mode = "normal";
  }
  saveOrFail(app, d, "failed to save file data: ");
  return scriptModeAnswer(d);
}

void updateRoleVoice(App& app, const std::string& fileName, const std::string& roleName, const std::string& patchText) {
  std::lock_guard lock(app.mu);
  VoiceParams patch;
  try {
    patch = decodeVoiceParams(patchText);
  } catch (const std::exception& e) {
    throw OpError(std::string("invalid patch JSON: ") + e.what());
  }
  FileData d = loadOrFail(app, fileName);
  Role* r = findRole(d, roleName);
  if (!r) throw OpError("role not found: " + roleName);

  const Role before = *r;
  if (!patch.voiceKey.empty()) r->voiceKey = patch.voiceKey;
  if (patch.speed != 0) r->speed = patch.speed;
  if (patch.pitch != 0) r->pitch = patch.pitch;
  if (patch.volume != 0) r->volume = patch.volume;
  if (!(*r == before) && d.cells) {
    // Cells without a role of their own speak as the narrator, named or not.
    const bool narrates = speakingRole(d, kAutoNarrator) == r;
    for (Cell& c : *d.cells) {
      const std::string_view role = effectiveRole(c);
      if ((role == roleName || (narrates && role == kAutoNarrator)) && c.status == "done") c.status = "stale";
    }
  }
  saveOrFail(app, d);
}

void addScriptRole(App& app, const std::string& fileName, const std::string& roleName) {
  if (roleName.empty()) throw OpError("role name is empty");
  std::lock_guard lock(app.mu);
  FileData d = loadOrFail(app, fileName);
  if (findRole(d, roleName)) throw OpError("role already exists: " + roleName);
  if (!d.roles) d.roles.emplace();
  d.roles->push_back(Role{roleName, "", 1, 1, 1});
  saveOrFail(app, d);
}

void removeScriptRole(App& app, const std::string& fileName, const std::string& roleName) {
  std::lock_guard lock(app.mu);
  FileData d = loadOrFail(app, fileName);
  if (!findRole(d, roleName)) throw OpError("role not found: " + roleName);
  if (d.cells) {
    for (const Cell& c : *d.cells)
      if (effectiveRole(c) == roleName) throw OpError("role is in use by cell " + c.id + ", reassign cells first");
  }
  std::erase_if(*d.roles, [&](const Role& r) { return r.name == roleName; });
  saveOrFail(app, d);
}

std::optional<std::vector<Role>> getScriptRoles(App& app, const std::string& fileName) {
  std::lock_guard lock(app.mu);
  return loadOrFail(app, fileName).roles;
}

namespace {

// Last element of a path, trailing slashes ignored.
std::string lastPathElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

FileData importAsScript(App& app, const std::string& path) {
  const std::string lang = loadSettings(app).language;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) throw OpError("source file not found: " + path);
  awaitAnnouncedVoiceImport(app, lang);
  awaitConversionServerStart(app, path);
  // One hold of the mutex for both steps: the import procedure and the mode
  // setting expect it held, and neither the open project nor the new
  // document may change between them.
  std::lock_guard lock(app.mu);
  FileData imported = parseFileToMeta(app, path, lastPathElement(path), "", true);
  return initFileModeLocked(app, imported.fileName, "script", lang, true);
}

namespace {

RawJson rolesReply(const std::optional<std::vector<Role>>& roles) {
  JsonWriter w(false);
  writeRoles(w, roles);
  return {w.take()};
}

}  // namespace

void bindScriptMode(Bindings& b) {
  b.add("InitFileMode", [](App& a, std::string file, std::string mode, std::string lang) {
    return fileDataReply(initFileMode(a, file, mode, lang));
  });
  b.add("ToggleScriptMode",
        [](App& a, std::string file, bool toScript) { return fileDataReply(toggleScriptMode(a, file, toScript)); });
  b.add("UpdateRoleVoice",
        [](App& a, std::string file, std::string role, std::string patch) { updateRoleVoice(a, file, role, patch); });
  b.add("AddScriptRole", [](App& a, std::string file, std::string role) { addScriptRole(a, file, role); });
  b.add("RemoveScriptRole", [](App& a, std::string file, std::string role) { removeScriptRole(a, file, role); });
  b.add("ImportAsScript", [](App& a, std::string path) { return fileDataReply(importAsScript(a, path)); });
  b.add("GetScriptRoles", [](App& a, std::string file) { return rolesReply(getScriptRoles(a, file)); });
}

}  // namespace pell
