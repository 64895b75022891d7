#pragma once
// The open project's own voice list (.project_voices.json) and its recorded
// default voice (default_voice.json), both kept in the hidden project folder.
#include <optional>
#include <vector>

#include "base/json.h"
#include "voices/catalog_db.h"

namespace pell {

struct App;
class Bindings;

// nullopt when no project is open or the list cannot be read (the page gets
// []); an empty vector when no listed key is in the catalogue (null).
std::optional<std::vector<Voice>> getProjectVoices(App& app);
// Failures throw OpError; a successful change of the list emits voices:updated.
void addProjectVoice(App& app, const std::string& key);
void removeProjectVoice(App& app, const std::string& key);

// Records the project's default voice. Throws OpError without a project,
// std::runtime_error when the file cannot be written.
void setProjectDefaultVoice(App& app, const std::string& key);
// nullopt when none is recorded, the file is broken or the key is unknown;
// a catalogue failure throws.
std::optional<Voice> getProjectDefaultVoice(App& app);
// Forgets the default voice; throws OpError without a project.
void clearProjectDefaultVoice(App& app);
// {projectOpen, projectPath[, defaultVoice]}.
json getProjectInfo(App& app);

// Registers this file's operations with the page's bindings (core/bindings.h).
void bindProjectVoices(Bindings& b);

}  // namespace pell
