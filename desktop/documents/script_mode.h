#pragma once
// A document's mode (normal: every cell has its own voice; script: every cell
// speaks as a role that carries the voice), the switch between the modes, the
// script's roles and the import of a file straight into script mode.
#include <optional>
#include <string>
#include <vector>

#include "documents/cell_data.h"

namespace pell {

struct App;
class Bindings;

// Every operation takes app.mu for its whole run; failures throw OpError.
// initFileMode sets the mode of a document that has none; a document that
// has one is answered as it is, unchanged. A script set to normal mode keeps
// its cells' text whole (labels included) with the roles beside them;
// toggleScriptMode to script mode parses such cells into cues then.
// initFileMode and toggleScriptMode answer the saved document without cells
// (see scriptModeAnswer). initFileMode and importAsScript first wait, without
// app.mu, for a voice import the supervisor has announced while the catalogue
// is empty, so that the document's default voice is found (at most
// kVoiceImportWait).
FileData initFileMode(App& app, const std::string& fileName, const std::string& mode, const std::string& lang);
FileData toggleScriptMode(App& app, const std::string& fileName, bool toScript);
// `patch` is the role's voice parameters as JSON.
void updateRoleVoice(App& app, const std::string& fileName, const std::string& roleName, const std::string& patch);
void addScriptRole(App& app, const std::string& fileName, const std::string& roleName);
void removeScriptRole(App& app, const std::string& fileName, const std::string& roleName);
// The document's roles; nullopt when it has none.
std::optional<std::vector<Role>> getScriptRoles(App& app, const std::string& fileName);
// Imports the file and sets script mode under one hold of app.mu, so that
// neither the project nor the document can change in between.
FileData importAsScript(App& app, const std::string& path);

// A normal-mode document that initFileMode stored without a default voice
// because the catalogue could not tell it yet (a voice import still to come,
// a read that failed) gets it here, with its cells that have none, once the
// catalogue names one: called when a voice import has run. Takes app.mu;
// only the open project's documents are filled (the others wait for it).
// Emits "voices:updated" when it filled any. Never fails.
void fillAwaitingDefaultVoices(App& app);

// Whether a document in normal mode has no voice at all: no default voice
// and none on any of its cells. Such a document never had one: initFileMode
// stores it so while the catalogue cannot name a voice (its voices still to
// come, or none at all), and a voice once given is never cleared (an empty
// key in a patch leaves the voice as it is). Never fails.
bool needsDefaultVoice(const FileData& d);
// Opening such a document (needsDefaultVoice) gives it the catalogue's default
// voice for the settings' interface language ("en" when none), with its cells,
// and saves it: so a document stored without a voice gets it in a later run
// or after a project switch too. When the catalogue cannot tell the voice
// yet it is noted for fillAwaitingDefaultVoices instead; with no voice at
// all it stays as it is. Answers whether `d` was filled and saved. Waits for
// nothing; the caller holds app.mu. Never fails.
bool fillNeededDefaultVoiceLocked(App& app, FileData& d);

// The same as initFileMode for a caller that already holds app.mu. With
// `userSaysScript` (the script import) a text whose speakers recur is a script
// whatever their share of the lines (see DetectDialogueType).
FileData initFileModeLocked(App& app, const std::string& fileName, const std::string& mode, const std::string& lang,
                            bool userSaysScript = false);

// The document as the mode operations answer it: no cell text, no source
// path and none of the import's transient fields.
FileData scriptModeAnswer(const FileData& d);

// Registers this file's operations with the page's bindings (core/bindings.h).
void bindScriptMode(Bindings& b);

}  // namespace pell
