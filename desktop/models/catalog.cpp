// Questions the page asks of the model catalogue beyond the whole manifest.
#include "models/catalog.h"

#include "base/log.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/resource_urls.h"
#include "models/model_records.h"
#include "voices/catalog_db.h"

namespace pell {

// getModelConfig and getModelConfigs set only the id and tier; mirror carries whatever the struct
// holds otherwise.
json toJson(const ModelConfig& c) {
  json j;
  j["activeModelId"] = c.activeModelId;
  j["activeTier"] = c.activeTier;
  j["mirror"] = c.mirror;
  return j;
}

namespace {

// The applied models; none when the catalogue cannot be read.
std::vector<AppliedModelInfo> appliedModels() {
  // Only DbError turns into an empty list; any other exception reaches the caller.
  try {
    return getAppliedModelPaths();
  } catch (const DbError&) {
    return {};
  }
}

// Empty for a variant the model does not list; otherwise the model's download folder joined with
// the variant's localDir.
std::string variantFolder(const std::string& modelId, const ManifestModel& m, const std::string& variant) {
  auto v = m.variants.find(variant);
  if (v == m.variants.end()) return "";
  return (modelDownloadDir(modelId) / v->second.localDir).string();
}

}  // namespace

// Unknown model and unknown variant throw distinct OpError texts.
std::string getModelPath(const std::string& modelId, const std::string& variant) {
  const Manifest& manifest = loadManifest();
  auto m = manifest.models.find(modelId);
  if (m == manifest.models.end()) throw OpError("unknown model: " + modelId);
  std::string dir = variantFolder(modelId, m->second, variant);
  if (dir.empty()) throw OpError("unknown variant: " + variant);
  return dir;
}

// The first applied model counts as active; with none, or an unreadable catalogue, the fields keep
// their defaults.
ModelConfig getModelConfig() {
  ModelConfig c;
  auto applied = appliedModels();
  if (!applied.empty()) {
    c.activeModelId = applied.front().modelId;
    c.activeTier = applied.front().activeTier;
  }
  log::debug("[GetModelConfig] from DB: modelID=\"{}\", activeTier=\"{}\"", c.activeModelId, c.activeTier);
  return c;
}

json getModelConfigs() {
  auto applied = appliedModels();
  // The page receives null, not an empty array, when nothing is applied.
  if (applied.empty()) return nullptr;
  json list = json::array();
  for (const auto& a : applied) list.push_back(toJson(ModelConfig{a.modelId, a.activeTier}));
  return list;
}

std::vector<std::string> getModelLanguages(const std::string& modelId) {
  const ManifestModel* m = findManifestModel(modelId);
  return m ? m->languages : std::vector<std::string>{};
}

std::vector<ManifestSpeaker> getModelSpeakers(App& app, const std::string& modelId) {
  const ManifestModel* m = findManifestModel(modelId);
  if (!m) return {};
  // The manifest's speakers are copied so that the preview fields set below stay out of it.
  std::vector<ManifestSpeaker> speakers = m->speakers;  // the shared manifest stays untouched
  ResourceResolver resolver = newResourceResolver(app);
  for (auto& s : speakers) {
    // hasPreview rests on the sample name alone; whether the file exists comes from fillPreviewURL
    // through the resolver.
    s.hasPreview = !s.previewSample.empty();
    std::tie(s.previewUrl, s.previewExists) = fillPreviewURL(s.previewSample, resolver);
  }
  return speakers;
}

std::string getActiveModelPath() {
  auto applied = appliedModels();
  return applied.empty() ? "" : applied.front().appliedPath;
}

// Empty when nothing is applied, when the first applied model is missing from the manifest or when
// it has no such variant.
std::string getActiveVariantPath(const std::string& variant) {
  auto applied = appliedModels();
  if (applied.empty()) return "";
  const std::string& id = applied.front().modelId;
  const ManifestModel* m = findManifestModel(id);
  return m ? variantFolder(id, *m, variant) : "";
}

// GetActiveCustomModelPath and GetActiveDesignModelPath are the "custom" and "design" variants of
// the first applied model.
void bindModelCatalog(Bindings& b) {
  b.add("GetModelPath", [](App&, std::string id, std::string variant) { return getModelPath(id, variant); });
  b.add("GetModelConfig", [](App&) { return toJson(getModelConfig()); });
  b.add("GetModelConfigs", [](App&) { return getModelConfigs(); });
  b.add("GetModelLanguages", [](App&, std::string id) { return json(getModelLanguages(id)); });
  b.add("GetModelSpeakers", [](App& app, std::string id) {
    json list = json::array();
    for (const auto& s : getModelSpeakers(app, id)) list.push_back(speakerToJson(s));
    return list;
  });
  b.add("GetActiveModelPath", [](App&) { return getActiveModelPath(); });
  b.add("GetActiveCustomModelPath", [](App&) { return getActiveVariantPath("custom"); });
  b.add("GetActiveDesignModelPath", [](App&) { return getActiveVariantPath("design"); });
}

}  // namespace pell
