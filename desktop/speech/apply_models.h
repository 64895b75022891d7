#pragma once
// Applying a set of installed models to the speech server, deleting a
// downloaded model with the packs no other model needs, and the removers of
// the shared voice packs.
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "models/model_store.h"

namespace pell {

struct App;
class Bindings;
class TTSProcess;

struct ApplyModelEntry {
  std::string modelId, tier;
};

// Starts a speech-server restart in the background, named by its source.
using RestartLauncher = std::function<void(const std::string& source)>;
// The production launcher: restartTTSServer on a detached thread.
RestartLauncher backgroundRestart(App& app);

// Checks every entry first ("unknown model: <id>", "unknown tier: <tier> for
// model <id>", "model <id> tier <tier> is not fully installed", "model <id>
// tier <tier>: file <path> is damaged ..." for a tier that is not intact, the
// speech-server start's check: tierFailingFile), then replaces
// the applied set in one transaction, so a failure leaves the previous set
// applied and the server untouched. Then rebuilds the system voices (failure
// only logged), emits voices:updated and model:applied, sets the onboarding
// flag and launches the restart. Throws OpError with the first failure of the
// checks, DbError when the applied set cannot be replaced.
void applyModels(App& app, const std::vector<ApplyModelEntry>& entries, const Manifest& manifest,
                 const RestartLauncher& restart);

// Deletes the model's variant folders, the packs that no other downloaded
// model lists, and its records. When the model is applied and the server runs,
// the server is stopped first and restarted however the deletion ends. Throws
// OpError: "unknown model: <id>", "failed to remove model files: ...".
void deleteModel(App& app, const std::string& modelId, const Manifest& manifest, TTSProcess& supervisor,
                 const RestartLauncher& restart);

// Whether another downloaded model (one with a download path) lists the pack in
// its requires or options; true when the catalogue cannot tell.
bool packStillNeeded(const Manifest& manifest, const std::string& packId, const std::string& exceptModelId);

// Remove the installed system / Ostrel voice pack (wherever it lies) and its
// catalogue rows, then emit voices:updated. Throw std::runtime_error
// "remove dir <path>: ...", or DbError when the rows cannot be deleted.
void removeExternPack(App& app);
void removeOstrelPack(App& app);

// Registers this file's operations with the page's bindings (core/bindings.h).
void bindApplyModels(Bindings& b);

}  // namespace pell
