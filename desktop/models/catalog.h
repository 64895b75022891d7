#pragma once
// Questions the page asks of the model catalogue beyond the whole manifest:
// the applied-model summary, a model's speakers with playable previews, and
// the folders of variants and of the active model.
#include <string>
#include <vector>

#include "base/json.h"
#include "models/model_store.h"

namespace pell {

struct App;
class Bindings;

struct ModelConfig {
  std::string activeModelId, activeTier, mirror = "huggingface";
};
json toJson(const ModelConfig& c);

// The variant's folder of the model. Throws OpError "unknown model: <id>",
// "unknown variant: <variant>" or the manifest's failure.
std::string getModelPath(const std::string& modelId, const std::string& variant);
// The rest never fails: an unreadable catalogue reads as no applied model, and
// a missing manifest or model as no entry.
// The first applied model and tier (empty when none).
ModelConfig getModelConfig();
json getModelConfigs();  // a list, or null when nothing is applied
// The manifest's languages of the model; empty when unknown.
std::vector<std::string> getModelLanguages(const std::string& modelId);
// The model's speakers with preview URLs the page can play; empty when unknown.
std::vector<ManifestSpeaker> getModelSpeakers(App& app, const std::string& modelId);
// The first applied model's folder; "" when none.
std::string getActiveModelPath();
std::string getActiveVariantPath(const std::string& variant);  // "custom" or "design"; "" when none

// Registers this file's operations with the page's bindings (core/bindings.h).
void bindModelCatalog(Bindings& b);

}  // namespace pell
