// Model install records in the catalogue database: where each model was
// downloaded from and to, and which models the speech server runs.
#include "models/model_records.h"

#include <sqlite3.h>

#include "base/log.h"
#include "voices/catalog_db_internal.h"

namespace pell {

// The json library finds this overload by argument-dependent lookup, so an AppliedModelInfo, or a
// vector of them, converts to an object with these four camelCase keys.
void to_json(json& j, const AppliedModelInfo& m) {
  j = json{{"modelId", m.modelId},
           {"appliedPath", m.appliedPath},
           {"activeTier", m.activeTier},
           {"customModelsDir", m.customModelsDir}};
}

namespace {

// A text of the model's row: "" when there is no row, the value is NULL or the
// catalogue cannot be read (every caller then falls back to its default).
std::string recordedText(const char* sql, const std::string& modelId) {
  // A connection that tests false, because the catalogue cannot be had, gives "" instead of an
  // exception; this is what keeps the getters from throwing.
  dbi::Conn c = dbi::tryAcquire(dbi::Open::OnDemand);
  if (!c) return "";
  dbi::Stmt st(c, sql);
  if (!st.ok()) return "";
  st.bind(1, modelId);
  // A step that fails also lands here, so a statement error cannot be told apart from a missing
  // row.
  if (st.step() != SQLITE_ROW) return "";
  // A NULL column gives nullopt, which is also turned into "".
  return st.text(0).value_or("");
}

}  // namespace

void saveModelDownloadPath(const std::string& modelId, const std::string& folder) {
  // Only download_path is written. On an existing row the mirror and the applied columns stay as
  // they were.
  dbi::execOnDemand(
      "INSERT INTO model_paths (model_id, download_path) VALUES (?, ?) "
      "ON CONFLICT(model_id) DO UPDATE SET download_path = excluded.download_path",
      {modelId, folder});
}

std::string getModelDownloadPath(const std::string& modelId) {
  return recordedText("SELECT download_path FROM model_paths WHERE model_id = ?", modelId);
}

void saveModelDownloadMirror(const std::string& modelId, const std::string& mirror) {
  // This writes the mirror column alone, so a recorded download path survives.
  dbi::execOnDemand(
      "INSERT INTO model_paths (model_id, download_mirror) VALUES (?, ?) "
      "ON CONFLICT(model_id) DO UPDATE SET download_mirror = excluded.download_mirror",
      {modelId, mirror});
}

std::string getModelDownloadMirror(const std::string& modelId) {
  return recordedText("SELECT download_mirror FROM model_paths WHERE model_id = ?", modelId);
}

void clearModelDownloadInfo(const std::string& modelId) {
  // A model with no row is left without one: an UPDATE creates nothing.
  dbi::execOnDemand("UPDATE model_paths SET download_path = NULL, download_mirror = NULL WHERE model_id = ?",
                    {modelId});
}

namespace {

// The applied flag comes through excluded and so is always 1. The download columns are not in the
// SET list and keep their values.
constexpr const char* kUpsertApplied =
    "INSERT INTO model_paths (model_id, applied_path, active_tier, custom_models_dir, is_applied) "
    "VALUES (?, ?, ?, ?, 1) ON CONFLICT(model_id) DO UPDATE SET applied_path = excluded.applied_path, "
    "active_tier = excluded.active_tier, custom_models_dir = excluded.custom_models_dir, "
    "is_applied = excluded.is_applied";

// Marks one model applied inside the caller's transaction. Throws DbError.
void upsertAppliedLocked(dbi::Conn& c, const AppliedModelInfo& m) {
  dbi::Stmt st(c, kUpsertApplied);
  st.require();
  st.bind(1, m.modelId).bind(2, m.appliedPath).bind(3, m.activeTier).bind(4, m.customModelsDir);
  // Any result but SQLITE_DONE throws, so the caller's transaction never reaches its commit.
  if (st.step() != SQLITE_DONE) throw DbError(st.lastError());
}

}  // namespace

void saveModelAppliedPath(const std::string& modelId, const std::string& appliedPath, const std::string& activeTier,
                          const std::string& customModelsDir) {
  // Each value is dumped as a JSON string, so an empty or space-padded argument shows up quoted in
  // the log.
  log::debug("[SaveModelAppliedPath] called: modelID={}, appliedPath={}, activeTier={}, customModelsDir={}",
             json(modelId).dump(), json(appliedPath).dump(), json(activeTier).dump(), json(customModelsDir).dump());
  // This only logs. The acquire on the next line opens the catalogue on demand.
  if (dbi::dbAbsent()) log::debug("[SaveModelAppliedPath] db is nil, calling initDB()");
  dbi::Conn c = dbi::acquire(dbi::Open::OnDemand);
  dbi::Transaction tx(c);
  upsertAppliedLocked(c, {modelId, appliedPath, activeTier, customModelsDir});
  // The commit is reached only when the upsert returned; an exception leaves the transaction
  // uncommitted.
  tx.commit();
  log::debug("[SaveModelAppliedPath] commit success");
}

void clearAppliedModel(const std::string& modelId) {
  dbi::execOnDemand("UPDATE model_paths SET is_applied = 0 WHERE model_id = ?", {modelId});
}

void clearAppliedModels() {
  try {
    dbi::execOnDemand("UPDATE model_paths SET is_applied = 0", {});
  } catch (const DbError& e) {
    log::debug("[ClearAppliedModels] failed: {}", e.what());
    // The failure is rethrown after logging, so callers still see the DbError.
    throw;
  }
  log::debug("[ClearAppliedModels] done");
}

void replaceAppliedModels(const std::vector<AppliedModelInfo>& models) {
  dbi::Conn c = dbi::acquire(dbi::Open::OnDemand);
  dbi::Transaction tx(c);
  try {
    // Every row is cleared first, inside the same transaction. Models missing from the list keep
    // their rows with is_applied = 0, and an empty list leaves nothing applied.
    c.exec("UPDATE model_paths SET is_applied = 0");
    // If an id appears twice, the later entry's path, tier and folder overwrite the earlier one.
    for (const auto& m : models) upsertAppliedLocked(c, m);
  } catch (const DbError& e) {
    log::debug("[ApplyModels] applied set unchanged: {}", e.what());
    throw;
  }
  tx.commit();
}

std::vector<std::string> downloadedModelIds() {
  // ExistingOnly never opens the catalogue.
  dbi::Conn c = dbi::acquire(dbi::Open::ExistingOnly);
  // The escaped underscores are literal, so only ids starting with two underscores are left out;
  // "__x" is dropped and "kokoro" is kept. Without ESCAPE, each _ would match any character and
  // drop every id of two or more characters.
  dbi::Stmt st(c,
               "SELECT model_id FROM model_paths WHERE model_id NOT LIKE '\\_\\_%' ESCAPE '\\' "
               "AND download_path IS NOT NULL AND download_path != ''");
  st.require();
  std::vector<std::string> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW)
    if (auto v = st.text(0)) out.push_back(*v);
  // The loop stopped on an error rather than at the end, so the partial list is discarded.
  if (rc != SQLITE_DONE) throw DbError(st.lastError());
  return out;
}

std::vector<AppliedModelInfo> getAppliedModelPaths() {
  if (dbi::dbAbsent()) log::debug("[GetAppliedModelPaths] db is nil, calling initDB()");
  dbi::Conn c = dbi::acquire(dbi::Open::OnDemand);
  // Only custom_models_dir is coalesced. A NULL in any of the first three columns becomes a scan
  // error below.
  dbi::Stmt st(c,
               "SELECT model_id, applied_path, active_tier, COALESCE(custom_models_dir, '') FROM model_paths "
               "WHERE is_applied = 1 ORDER BY model_id");
  // The prepare error is logged here because require() on the next line does not return when it
  // fails.
  if (!st.ok()) log::debug("[GetAppliedModelPaths] query error: {}", st.error());
  st.require();
  std::vector<AppliedModelInfo> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    AppliedModelInfo m;
    for (int col = 0; col < 4; ++col) {
      auto v = st.text(col);
      if (!v) {
        std::string err = st.nullScanError(col);
        log::debug("[GetAppliedModelPaths] scan error: {}", err);
        throw DbError(err);
      }
      (col == 0 ? m.modelId : col == 1 ? m.appliedPath : col == 2 ? m.activeTier : m.customModelsDir) = *v;
    }
    out.push_back(std::move(m));
  }
  // This is logged before the step result is checked, so after an error the count can be partial.
  log::debug("[GetAppliedModelPaths] found {} applied models", out.size());
  if (rc != SQLITE_DONE) throw DbError(st.lastError());
  return out;
}

std::optional<AppliedModelInfo> getAppliedModelPath() {
  // The rows come ordered by model_id, so front() is the smallest id.
  auto all = getAppliedModelPaths();
  if (all.empty()) return std::nullopt;
  return all.front();
}

}  // namespace pell
