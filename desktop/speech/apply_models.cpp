// Applying and deleting models, and removing the voice packs a deletion frees.
#include "speech/apply_models.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "core/app.h"
#include "core/bindings.h"
#include "speech/server_control.h"
#include "speech/supervisor.h"
#include "voices/catalog_db.h"

namespace pell {

namespace stdfs = std::filesystem;

namespace {

// A manifest-relative folder under a root; nullopt for one that is empty or
// would leave the root (deleting it would take the whole download folder).
std::optional<stdfs::path> childFolder(const stdfs::path& root, const std::string& rel) {
  // Any "." or ".." component is refused, even a harmless one: "a/../b" and "./a" give nullopt,
  // while "base" gives root/base.
  stdfs::path r(rel);
  if (rel.empty() || r.is_absolute()) return std::nullopt;
  for (const auto& part : r)
    if (part == ".." || part == ".") return std::nullopt;
  return root / r;
}

bool lists(const std::vector<std::string>& v, const std::string& id) {
  return std::find(v.begin(), v.end(), id) != v.end();
}

// The folder is removed only when findInstalledSupportDir finds it; the rows are deleted and
// voices:updated is emitted even when none was found. A failed removal throws before any row is
// touched.
void removePack(App& app, const char* subdir, const char* probe, const char* label, void (*deleteRows)()) {
  if (auto root = findInstalledSupportDir(subdir, probe)) {
    const stdfs::path dir = stdfs::path(*root) / subdir;
    std::error_code ec;
    stdfs::remove_all(dir, ec);
    if (ec) throw std::runtime_error("remove dir " + dir.string() + ": " + ec.message());
    log::debug("[DeleteModel] removed {}: {}", label, dir.string());
  }
  deleteRows();
  app.emit("voices:updated", nullptr);
}

}  // namespace

// Each call starts its own detached thread and returns at once; the thread holds app by reference,
// so app must outlive every restart.
RestartLauncher backgroundRestart(App& app) {
  return [&app](const std::string& source) {
    std::thread([&app, source] {
      // Nobody waits for a background restart: its failure is only logged.
      try {
        restartTTSServer(app, source);
      } catch (const std::exception& e) {
        log::debug("[TTS] restart ({}) failed: {}", source, e.what());
      }
    }).detach();
  };
}

// Every entry is checked before anything is stored, so an unknown model or tier, or an incomplete
// or damaged tier, throws OpError and leaves the applied set as it was. An empty list replaces the
// applied set with none.
void applyModels(App& app, const std::vector<ApplyModelEntry>& entries, const Manifest& manifest,
                 const RestartLauncher& restart) {
  std::vector<AppliedModelInfo> chosen;
  for (const auto& e : entries) {
    auto m = manifest.models.find(e.modelId);
    if (m == manifest.models.end()) throw OpError("unknown model: " + e.modelId);
    auto t = m->second.tiers.find(e.tier);
    if (t == m->second.tiers.end()) throw OpError("unknown tier: " + e.tier + " for model " + e.modelId);
    const stdfs::path dir = modelDownloadDir(e.modelId);
    if (!isTierInstalledV2(m->second.variants, t->second, dir))
      throw OpError("model " + e.modelId + " tier " + e.tier + " is not fully installed");
    // What the speech-server start would refuse is not applied: a file damaged at its own size is named.
    const std::string damaged = tierFailingFile(m->second.variants, t->second, dir);
    if (!damaged.empty())
      throw OpError("model " + e.modelId + " tier " + e.tier + ": file " + damaged +
                    " is damaged (its SHA-256 is not the catalogue's); download the model again to repair it");
    auto base = m->second.variants.find("base");
    // The applied path is the "base" variant's folder when the model has one, otherwise the
    // model's whole download folder.
    const stdfs::path basePath = base != m->second.variants.end() ? dir / base->second.localDir : dir;
    chosen.push_back(AppliedModelInfo{e.modelId, basePath.string(), e.tier, ""});
  }
  replaceAppliedModels(chosen);
  // The new set is applied: system voices that cannot be rebuilt now keep
  // their old rows until the next rebuild.
  try {
    // Only DbError is caught here; any other exception propagates after the applied set has
    // already been replaced.
    reinitDBWithExternVoices();
  } catch (const DbError& e) {
    log::debug("[ApplyModels] reinitDB error: {}", e.what());
  }
  app.emit("voices:updated", nullptr);
  json list = json::array();
  for (const auto& e : entries) list.push_back(json{{"modelId", e.modelId}, {"tier", e.tier}});
  app.emit("model:applied", json{{"models", list}});
  markOnboarded();
  // The restart comes last, after the events and the onboarding mark; with backgroundRestart this
  // call returns at once.
  restart("ApplyModels");
}

// Answers true when any downloaded model other than exceptModelId lists the pack as required or
// optional; downloaded models missing from the manifest are ignored.
bool packStillNeeded(const Manifest& manifest, const std::string& packId, const std::string& exceptModelId) {
  std::vector<std::string> ids;
  try {
    ids = downloadedModelIds();
  } catch (const DbError& e) {
    // Keeping a pack that may still be needed is the safe answer.
    log::debug("[DeleteModel] packStillNeeded query failed: {}", e.what());
    return true;
  }
  for (const auto& id : ids) {
    if (id == exceptModelId) continue;
    auto m = manifest.models.find(id);
    if (m == manifest.models.end()) continue;
    if (lists(m->second.requires_, packId) || lists(m->second.options, packId)) return true;
  }
  return false;
}

void removeExternPack(App& app) {
  removePack(app, "voices/data", "local_tts_voice_list.json", "extern voice pack", deleteSystemVoiceRows);
}

void removeOstrelPack(App& app) {
  removePack(app, "voices/data_ostrel", "ostrel_tts_voice_list.json", "ostrel voice pack", deleteOstrelPackVoices);
}

void deleteModel(App& app, const std::string& modelId, const Manifest& manifest, TTSProcess& supervisor,
                 const RestartLauncher& restart) {
  std::vector<AppliedModelInfo> applied;
  try {
    applied = getAppliedModelPaths();
  } catch (const DbError&) {
    // a failure counts as none applied
  }
  // When the applied list cannot be read, wasApplied is false: the server is not stopped and no
  // applied record is cleared.
  const bool wasApplied =
      std::any_of(applied.begin(), applied.end(), [&](const AppliedModelInfo& a) { return a.modelId == modelId; });
  // The server stopped here comes back however the deletion ends.
  struct RestartAfter {
    // The destructor runs on every exit, throws included, but launches only when this call stopped
    // the server, so a deletion that fails midway still brings the server back.
    const RestartLauncher* launch = nullptr;
    ~RestartAfter() {
      if (launch) (*launch)("DeleteModel");
    }
  } restartAfter;
  if (wasApplied && supervisor.isRunning()) {
    supervisor.stop(&app);
    restartAfter.launch = &restart;
  }

  auto m = manifest.models.find(modelId);
  // An unknown model throws only after a possible stop; restartAfter then restarts the server.
  if (m == manifest.models.end()) throw OpError("unknown model: " + modelId);
  const ManifestModel& model = m->second;
  const stdfs::path dir = modelDownloadDir(modelId);
  for (const auto& [name, v] : model.variants) {
    // A variant whose folder is empty or would leave the download folder is skipped, not removed.
    auto folder = childFolder(dir, v.localDir);
    if (!folder || !stdfs::exists(*folder)) continue;
    std::error_code ec;
    stdfs::remove_all(*folder, ec);
    // The first failed removal stops the deletion: earlier variant folders are already gone, while
    // the packs and records are left as they were.
    if (ec) throw OpError("failed to remove model files: " + ec.message());
  }

  std::vector<std::string> packs = model.requires_;
  packs.insert(packs.end(), model.options.begin(), model.options.end());
  for (const auto& pack : packs) {
    // Only the packs named "extern" and "ostrel" have removers; any other pack id is skipped.
    void (*remover)(App&) = pack == "extern" ? removeExternPack : pack == "ostrel" ? removeOstrelPack : nullptr;
    // This model's download record is still present at this point, so it has to be excluded
    // explicitly, or its own pack would always look needed.
    if (!remover || packStillNeeded(manifest, pack, modelId)) continue;
    try {
      // A failed pack removal is logged and the deletion goes on.
      remover(app);
    } catch (const std::exception& e) {
      log::debug("[DeleteModel] pack {} removal failed: {}", pack, e.what());
    }
  }

  static const struct {
    const char* folder;
    const char* probe;
    const char* label;
  } shared[] = {{"voices/data", "local_tts_voice_list.json", "extern voice pack"},
                {"voices/data_ostrel", "ostrel_tts_voice_list.json", "ostrel voice pack"},
                {"qwen3-asr", "encoder.int8.onnx", "qwen3-asr model"}};
  // This step only logs; no shared folder is removed.
  for (const auto& s : shared)
    if (stdfs::exists(dir / s.folder / s.probe))
      log::debug(
          "[DeleteModel] WARNING: {} holds shared asset \"{}\" at {} — other models may need it, re-download "
          "after removal",
          modelId, s.label, (dir / s.folder).string());

  // The model's files are gone whatever happens here: a record that cannot be
  // cleared is logged rather than failing the deletion.
  try {
    // Both clears share one try, so when clearing the download info throws, the applied record is
    // not cleared either.
    clearModelDownloadInfo(modelId);
    if (wasApplied) clearAppliedModel(modelId);
  } catch (const DbError& e) {
    log::debug("[DeleteModel] clearing the records of {} failed: {}", modelId, e.what());
  }
}

void bindApplyModels(Bindings& b) {
  b.add("ApplyModels", [](App& app, json list) {
    // A null argument counts as an empty list, which applies no models.
    if (!list.is_array() && !list.is_null()) throw OpError("ApplyModels: argument 1: list expected");
    std::vector<ApplyModelEntry> entries;
    if (list.is_array())
      for (const auto& e : list) {
        // value() with a null default makes a missing key fail the is_string test, just as a value
        // of the wrong type would.
        if (!e.is_object() || !e.value("modelId", json()).is_string() || !e.value("tier", json()).is_string())
          throw OpError("ApplyModels: argument 1: entries need modelId and tier texts");
        entries.push_back(ApplyModelEntry{e["modelId"].get<std::string>(), e["tier"].get<std::string>()});
      }
    applyModels(app, entries, loadManifest(), backgroundRestart(app));
  });
  b.add("DeleteModel", [](App& app, std::string id) {
    const Manifest& m = loadManifest();
    deleteModel(app, id, m, ttsProc(), backgroundRestart(app));
  });
}

}  // namespace pell
