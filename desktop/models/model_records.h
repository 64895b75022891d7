#pragma once
// Model install records, kept in the catalogue database (voices/catalog_db.h):
// where each model was downloaded from and to, and which models are applied.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "voices/catalog_db.h"

namespace pell {

struct AppliedModelInfo {
  std::string modelId;
  std::string appliedPath;
  std::string activeTier;
  std::string customModelsDir;
};
void to_json(json& j, const AppliedModelInfo& m);

// The record writers open the catalogue on demand and throw DbError when that
// fails, when it is closed or when the statement fails.
// Records where a model was downloaded (creating its record when needed).
void saveModelDownloadPath(const std::string& modelId, const std::string& folder);
// The recorded download folder (mirror) of a model: "" when none is recorded,
// and also when the catalogue cannot be read. Never throws.
std::string getModelDownloadPath(const std::string& modelId);
// Records the mirror a model was downloaded from.
void saveModelDownloadMirror(const std::string& modelId, const std::string& mirror);
std::string getModelDownloadMirror(const std::string& modelId);
// Forgets a model's download folder and mirror (its applied state stays).
void clearModelDownloadInfo(const std::string& modelId);
// Marks a model applied with its path, tier and models folder, in one
// transaction.
void saveModelAppliedPath(const std::string& modelId, const std::string& appliedPath, const std::string& activeTier,
                          const std::string& customModelsDir);
// Unmarks one model, or every model, as applied.
void clearAppliedModel(const std::string& modelId);
void clearAppliedModels();
// Makes exactly these models applied, in one transaction: on failure the
// previous applied set stays as it was. Throws DbError.
void replaceAppliedModels(const std::vector<AppliedModelInfo>& models);
// Ids of model records (support-folder records left out) that hold a download
// folder. Never opens the catalogue: throws DbError also when it is not open.
std::vector<std::string> downloadedModelIds();
// Applied models ordered by model id (the catalogue opened on demand); throws
// DbError when it cannot be read.
std::vector<AppliedModelInfo> getAppliedModelPaths();
// The applied model with the smallest id, nullopt when none; throws DbError.
std::optional<AppliedModelInfo> getAppliedModelPath();

}  // namespace pell
