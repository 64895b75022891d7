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

std::string getModelPath(const std::string& modelId, const std::string& variant);  // throws OpError
ModelConfig getModelConfig();
json getModelConfigs();  // a list, or null when nothing is applied
std::vector<std::string> getModelLanguages(const std::string& modelId);
std::vector<ManifestSpeaker> getModelSpeakers(App& app, const std::string& modelId);
std::string getActiveModelPath();
std::string getActiveVariantPath(const std::string& variant);  // "custom" or "design"

void bindModelCatalog(Bindings& b);

}  // namespace pell
