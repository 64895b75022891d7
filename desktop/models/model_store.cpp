// The embedded model manifest, model folders, installed-state checks and the resource gate.
#include "models/model_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include "base/embedded.h"
#include "base/file_digest.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/paths.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/dialogs.h"
#include "core/hardware.h"
#include "core/state_files.h"

namespace pell {

namespace stdfs = std::filesystem;

// ---------------------------------------------------------------- manifest codec

namespace {

// A catalogue file standing in for the embedded one (tests): well above its size.
constexpr uint64_t kMaxManifestBytes = 16u << 20;

// The member's value, or nullptr when it is absent or null.
const json* member(const json& j, const char* key) {
  // A JSON null counts as absent, so field() leaves the default in place for both.
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

template <typename T>
void field(const json& j, const char* key, T& out) {
  // get<T> throws when the member has the wrong type, which fails the whole parseManifest call.
  if (const json* v = member(j, key)) out = v->get<T>();
}

void requireObject(const json& j, const char* what) {
  if (!j.is_object()) throw std::runtime_error(std::string(what) + ": object expected");
}

// Calls each(name, value) for every entry of an object member; absent or null has none.
template <typename F>
void forEachEntry(const json& j, const char* key, F each) {
  const json* m = member(j, key);
  if (!m) return;
  // A present member that is not an object is an error, while absent or null yields no entries.
  requireObject(*m, key);
  for (auto& [name, v] : m->items()) each(name, v);
}

ManifestFile fileFrom(const json& j) {
  requireObject(j, "file");
  ManifestFile f;
  field(j, "path", f.path);
  field(j, "size", f.size);
  field(j, "sha256", f.sha256);
  return f;
}

ManifestTier tierFrom(const json& j) {
  requireObject(j, "tier");
  ManifestTier t;
  field(j, "label", t.label);
  field(j, "description", t.description);
  field(j, "memoryRequired", t.memoryRequired);
  forEachEntry(j, "variantFiles", [&](const std::string& name, const json& list) {
    // A null list still creates an empty entry for the variant. Any other non-array value stops
    // the parse.
    if (!list.is_array() && !list.is_null()) throw std::runtime_error("variantFiles: list expected");
    auto& dst = t.variantFiles[name];
    if (list.is_array())
      for (const auto& f : list) dst.push_back(fileFrom(f));
  });
  return t;
}

ManifestSpeaker speakerFrom(const json& j) {
  requireObject(j, "speaker");
  ManifestSpeaker s;
  field(j, "id", s.id);
  field(j, "description", s.description);
  field(j, "nativeLang", s.nativeLang);
  field(j, "dialect", s.dialect);
  field(j, "previewSample", s.previewSample);
  field(j, "previewUrl", s.previewUrl);
  field(j, "hasPreview", s.hasPreview);
  field(j, "previewExists", s.previewExists);
  return s;
}

ManifestModel modelFrom(const json& j) {
  requireObject(j, "model");
  ManifestModel m;
  field(j, "label", m.label);
  field(j, "description", m.description);
  field(j, "languages", m.languages);
  // A speakers value that is not an array is skipped silently, unlike the object members, which
  // throw.
  if (auto it = j.find("speakers"); it != j.end() && it->is_array())
    for (const auto& s : *it) m.speakers.push_back(speakerFrom(s));
  field(j, "features", m.features);
  field(j, "requires", m.requires_);
  field(j, "options", m.options);
  forEachEntry(j, "variants", [&](const std::string& name, const json& v) {
    requireObject(v, "variant");
    ManifestVariant mv;
    field(v, "remoteDir", mv.remoteDir);
    field(v, "localDir", mv.localDir);
    // Duplicate keys are not possible here because the entries come from a JSON object.
    m.variants[name] = mv;
  });
  forEachEntry(j, "tiers", [&](const std::string& name, const json& t) { m.tiers[name] = tierFrom(t); });
  field(j, "rtfEstimates", m.rtfEstimates);
  return m;
}

VoicePack packFrom(const json& j) {
  requireObject(j, "voice pack");
  VoicePack p;
  field(j, "label", p.label);
  field(j, "description", p.description);
  field(j, "remoteFile", p.remoteFile);
  field(j, "remoteFiles", p.remoteFiles);
  field(j, "size", p.size);
  field(j, "sha256", p.sha256);
  forEachEntry(j, "files", [&](const std::string& name, const json& f) {
    VoicePackFile vf;
    field(f, "remoteFiles", vf.remoteFiles);
    field(f, "size", vf.size);
    field(f, "sha256", vf.sha256);
    p.files[name] = vf;
  });
  // An installedProbe that is absent or null leaves the optional empty.
  if (const json* probe = member(j, "installedProbe")) {
    requireObject(*probe, "installedProbe");
    InstalledProbe ip;
    field(*probe, "subdir", ip.subdir);
    field(*probe, "files", ip.files);
    p.installedProbe = ip;
  }
  return p;
}

}  // namespace

Manifest parseManifest(const std::string& text) {
  // Malformed text throws from parse. Unknown keys are ignored, and missing ones keep the struct
  // defaults.
  json j = json::parse(text);
  requireObject(j, "manifest");
  Manifest m;
  field(j, "version", m.version);
  field(j, "mirrors", m.mirrors);
  field(j, "defaultMirror", m.defaultMirror);
  forEachEntry(j, "models", [&](const std::string& id, const json& v) { m.models[id] = modelFrom(v); });
  forEachEntry(j, "voicePacks", [&](const std::string& id, const json& v) { m.voicePacks[id] = packFrom(v); });
  return m;
}

json speakerToJson(const ManifestSpeaker& s) {
  json j = json::object();
  j["id"] = s.id;
  j["description"] = s.description;
  j["nativeLang"] = s.nativeLang;
  // The three optional speaker fields are omitted when empty; the other fields are always written.
  if (!s.dialect.empty()) j["dialect"] = s.dialect;
  if (!s.previewSample.empty()) j["previewSample"] = s.previewSample;
  if (!s.previewUrl.empty()) j["previewUrl"] = s.previewUrl;
  j["hasPreview"] = s.hasPreview;
  j["previewExists"] = s.previewExists;
  return j;
}

json manifestToJson(const Manifest& m) {
  // The object is built by hand, so an empty map is written as {}.
  auto strMap = [](const std::map<std::string, std::string>& mp) {
    json j = json::object();
    for (const auto& [k, v] : mp) j[k] = v;
    return j;
  };
  json out = json::object();
  out["version"] = m.version;
  out["mirrors"] = strMap(m.mirrors);
  out["defaultMirror"] = m.defaultMirror;
  json models = json::object();
  for (const auto& [id, md] : m.models) {
    json jm = json::object();
    jm["label"] = md.label;
    jm["description"] = md.description;
    jm["languages"] = md.languages;
    json sp = json::array();
    for (const auto& s : md.speakers) sp.push_back(speakerToJson(s));
    // The key is always an array, even for a model without speakers.
    jm["speakers"] = sp;
    json feats = json::object();
    for (const auto& [k, v] : md.features) feats[k] = v;
    jm["features"] = feats;
    jm["requires"] = md.requires_;
    jm["options"] = md.options;
    json vars = json::object();
    for (const auto& [k, v] : md.variants) vars[k] = json{{"remoteDir", v.remoteDir}, {"localDir", v.localDir}};
    jm["variants"] = vars;
    json tiers = json::object();
    for (const auto& [k, t] : md.tiers) {
      json jt = json::object();
      jt["label"] = t.label;
      jt["description"] = t.description;
      jt["memoryRequired"] = t.memoryRequired;
      json vf = json::object();
      for (const auto& [vn, files] : t.variantFiles) {
        json list = json::array();
        for (const auto& f : files) list.push_back(json{{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
        vf[vn] = list;
      }
      jt["variantFiles"] = vf;
      tiers[k] = jt;
    }
    jm["tiers"] = tiers;
    json rtf = json::object();
    for (const auto& [cls, byTier] : md.rtfEstimates) {
      json jc = json::object();
      for (const auto& [t, v] : byTier) jc[t] = v;
      rtf[cls] = jc;
    }
    jm["rtfEstimates"] = rtf;
    models[id] = jm;
  }
  out["models"] = models;
  json packs = json::object();
  for (const auto& [id, p] : m.voicePacks) {
    json jp = json::object();
    jp["label"] = p.label;
    jp["description"] = p.description;
    jp["remoteFile"] = p.remoteFile;
    jp["remoteFiles"] = strMap(p.remoteFiles);
    jp["size"] = p.size;
    jp["sha256"] = p.sha256;
    // The files key appears only for packs that list per-file entries.
    if (!p.files.empty()) {
      json files = json::object();
      for (const auto& [name, f] : p.files)
        files[name] = json{{"remoteFiles", strMap(f.remoteFiles)}, {"size", f.size}, {"sha256", f.sha256}};
      jp["files"] = files;
    }
    if (p.installedProbe)
      jp["installedProbe"] = json{{"subdir", p.installedProbe->subdir}, {"files", p.installedProbe->files}};
    else jp["installedProbe"] = nullptr;
    packs[id] = jp;
  }
  out["voicePacks"] = packs;
  return out;
}

const Manifest& loadManifest() {
  static std::once_flag once;
  static std::string error;
  static std::unique_ptr<Manifest> kept;
  // Everything runs once per process. Success and failure are both kept in the statics, so a
  // broken manifest is not read again.
  std::call_once(once, [] {
    std::optional<std::string> text;
    if (auto d = embedded::find("data/models/manifest.json")) text = std::string(*d);
    // End-to-end tests serve generated model files whose sizes and hashes no
    // real catalogue lists: with the test hooks on, a catalogue file may stand in.
    const char* hooks = std::getenv("PELLAPP_TEST_HOOKS");
    const char* file = std::getenv("PELLAPP_TEST_MANIFEST");
    // The override needs PELLAPP_TEST_HOOKS to be exactly "1" and a non-empty path. If that file
    // cannot be read, text becomes empty and the embedded copy is not used either.
    if (hooks && std::string(hooks) == "1" && file && *file) text = fs::readRegularFileOrNone(file, kMaxManifestBytes);
    if (!text) {
      error = "read embedded manifest: file does not exist";
      return;
    }
    try {
      kept = std::make_unique<Manifest>(parseManifest(*text));
    } catch (const std::exception& e) {
      error = std::string("parse manifest: ") + e.what();  // kept, so that every later call fails alike
    }
  });
  // After a failed load, every call throws the same stored message.
  if (!kept) throw OpError(error);
  return *kept;
}

// ---------------------------------------------------------------- folders

stdfs::path modelsBasePath() { return paths::appDataPath() / "models"; }

stdfs::path modelDownloadDir(const std::string& modelId, std::string* recorded) {
  // A recorded folder wins and is reported through recorded. Otherwise recorded is left untouched
  // and the shared models folder is used.
  std::string p = getModelDownloadPath(modelId);
  if (!p.empty()) {
    if (recorded) *recorded = p;
    return p;
  }
  return modelsBasePath();
}

stdfs::path modelDownloadDir(const std::string& modelId) { return modelDownloadDir(modelId, nullptr); }

std::string getModelDir(const std::string& modelId) {
  // An empty id asks for the shared models folder itself, without a catalogue lookup.
  if (modelId.empty()) return modelsBasePath().string();
  return modelDownloadDir(modelId).string();
}

std::string selectModelDir() {
  const stdfs::path base = modelsBasePath();
  try {
    if (!base.empty()) fs::ensureDir(base);
  } catch (const std::exception&) {
    // The picker opens all the same, one level up: the user may choose another folder.
  }
  auto chosen = dialogs().chooseFolder("Select model download path", base.string());
  // A cancelled dialog and an empty choice are both reported as OpError "cancelled".
  if (!chosen || chosen->empty()) throw OpError("cancelled");
  return *chosen;
}

// ---------------------------------------------------------------- installed state

namespace {
// This counts full digests computed by verifyFile; cache hits are not counted. hashedFileCount()
// exposes the value.
std::atomic<uint64_t> gHashed{0};

// Joins a manifest-relative path ("a/b") under a folder; the manifest is
// compiled in, but a path that would leave the folder is still refused.
std::optional<stdfs::path> joinInside(const stdfs::path& dir, const std::string& rel) {
  stdfs::path r(rel);
  // Empty and absolute paths are refused, and so is any path with a ".." part: "a/../b" is
  // refused, while "./a/b" normalises to dir/a/b.
  if (rel.empty() || r.is_absolute()) return std::nullopt;
  for (const auto& part : r)
    if (part == "..") return std::nullopt;
  return (dir / r).lexically_normal();
}

// Sizes checks presence and size only. Fresh hashes every file again. Cached hashes through the
// stored digest cache.
enum class Strength { Sizes, Fresh, Cached };

// `failed`, when given, receives the first file that fails the check.
bool tierWalk(const VariantMap& variants, const ManifestTier& tier, const stdfs::path& dir, Strength s,
              std::string* failed = nullptr) {
  for (const auto& [vname, files] : tier.variantFiles) {
    auto v = variants.find(vname);
    // Each variant the tier lists must exist in the model's variants; a missing one fails the
    // whole tier.
    if (v == variants.end()) {
      if (s == Strength::Sizes) log::debug("[Status] variant \"{}\" not found in manifest", vname);
      if (s == Strength::Cached) log::debug("[Gate] variant \"{}\" not found in manifest", vname);
      if (failed) *failed = (dir / vname).string();
      return false;
    }
    auto vdir = joinInside(dir, v->second.localDir);
    for (const auto& f : files) {
      // A refused localDir or file path leaves p empty, and the file then fails like a missing
      // one.
      std::optional<stdfs::path> p = vdir ? joinInside(*vdir, f.path) : std::nullopt;
      std::optional<FileStamp> st = p ? fileStamp(*p) : std::nullopt;
      // A listed size must match exactly. With no size listed (0 or less), any non-empty file
      // passes: a 10-byte file passes and a 0-byte file fails.
      bool sizeOk = st && (f.size > 0 ? st->size == f.size : st->size > 0);
      if (!sizeOk) {
        // When the join was refused, the path is built without the inside check, only so that the
        // log and failing-file report can name it.
        std::string shown = p ? p->string() : (dir / v->second.localDir / f.path).string();
        if (s == Strength::Sizes)
          log::debug("[Status] file missing or size mismatch: {} (expected={}, actual_size={})", shown, f.size,
                     st ? std::to_string(st->size) : "cannot examine file");
        if (s == Strength::Cached) log::debug("[Gate] file missing or size mismatch: {} (expected={})", shown, f.size);
        if (failed) *failed = shown;
        return false;
      }
      // p is set here, since sizeOk needed a stamp.
      if (f.size <= 0 && s != Strength::Fresh)
        log::debug("[Gate] size of {} not known to this build: present, unverified", p->string());
      // Fresh compares full digests, so a file damaged without a size change fails here.
      if (s == Strength::Fresh && !verifyFile(*p, f.sha256)) {
        if (failed) *failed = p->string();
        return false;
      }
      if (s == Strength::Cached && !verifyFileCached(*p, f.sha256)) {
        log::debug("[Gate] sha256 mismatch: {}", p->string());
        if (failed) *failed = p->string();
        return false;
      }
    }
  }
  // A tier that lists no variants passes every strength.
  return true;
}
}  // namespace

std::optional<FileStamp> fileStamp(const stdfs::path& path) {
  struct stat st {};
  // stat follows symlinks, so the stamp describes the target file.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp fs;
  fs.size = static_cast<int64_t>(st.st_size);
  // The change time is in nanoseconds: 5 s and 7 ns give 5000000007. It changes on writes and on
  // metadata changes, which invalidates cached digests.
  fs.timeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  return fs;
}

uint64_t hashedFileCount() { return gHashed.load(); }

bool verifyFile(const stdfs::path& path, const std::string& expectedSha256) {
  std::string actual;
  try {
    // A read failure returns false here and is not counted as a hash.
    actual = digest::fileSha256(path);
  } catch (const std::exception&) {
    return false;  // an unreadable file is no intact copy
  }
  // The counter counts every completed digest, whether it matched or not.
  gHashed++;
  return actual == expectedSha256;
}

bool verifyFileCached(const stdfs::path& path, const std::string& expectedSha256) {
  if (expectedSha256.empty()) {
    // This build knows no digest for the file: it passes by its size and is
    // reported as unverified.
    log::debug("[Gate] no known sha256 for {}: unverified", path.string());
    return true;
  }
  auto before = fileStamp(path);
  if (!before) return false;
  // A cache entry counts only when path, size, change time and expected digest all agree.
  if (cachedFileHashMatches(path.string(), before->size, before->timeNs, expectedSha256)) return true;
  if (!verifyFile(path, expectedSha256)) return false;
  auto after = fileStamp(path);
  // The digest is stored only if the file did not change while it was hashed. Otherwise it still
  // passes this time but will be hashed again next time.
  if (after && after->size == before->size && after->timeNs == before->timeNs)
    storeFileHash(path.string(), before->size, before->timeNs, expectedSha256);
  return true;
}

bool isTierInstalledV2(const VariantMap& v, const ManifestTier& t, const stdfs::path& dir) {
  return tierWalk(v, t, dir, Strength::Sizes);
}
bool isTierCurrent(const VariantMap& v, const ManifestTier& t, const stdfs::path& dir) {
  return tierWalk(v, t, dir, Strength::Fresh);
}
bool tierIntact(const VariantMap& v, const ManifestTier& t, const stdfs::path& dir) {
  return tierWalk(v, t, dir, Strength::Cached);
}
std::string tierFailingFile(const VariantMap& v, const ManifestTier& t, const stdfs::path& dir) {
  std::string failed;
  if (tierWalk(v, t, dir, Strength::Cached, &failed)) return "";
  // When no file was named, the folder itself is reported.
  return failed.empty() ? dir.string() : failed;
}

bool kokoroDictInstalled(const stdfs::path& modelDir, const std::string& lang) {
  const stdfs::path dir = modelDir / "kokoro" / "dicts" / lang;
  // Only zh and ja have dictionaries; any other language reports false.
  if (lang == "zh") return fs::pathExists(dir / "dict.txt");
  if (lang == "ja") return fs::pathExists(dir / "unidic" / "sys.dic");
  return false;
}

json modelStatuses(const Manifest& m, const std::vector<std::string>& ids) {
  // An empty id list means every model in the manifest.
  std::set<std::string> wanted(ids.begin(), ids.end());
  // The applied tiers are shown as the speech-server start sees them: a file
  // damaged at its own size makes its tier not installed, so that the page
  // offers to download it again.
  std::set<std::pair<std::string, std::string>> applied;
  try {
    for (const auto& a : getAppliedModelPaths()) applied.emplace(a.modelId, a.activeTier);
  } catch (const DbError& e) {
    log::debug("[Status] applied models unknown: {}", e.what());
  }
  json list = json::array();
  for (const auto& [id, model] : m.models) {
    if (!wanted.empty() && !wanted.count(id)) continue;
    std::string recorded;
    stdfs::path dir = modelDownloadDir(id, &recorded);
    json st = json::object();
    st["modelId"] = id;
    st["label"] = model.label;
    json tiers = json::object();
    for (const auto& [tname, tier] : model.tiers) {
      bool ok = isTierInstalledV2(model.variants, tier, dir);
      // Only the applied tier of a model pays for the cached digest check on top of the size
      // check.
      if (ok && applied.count({id, tname})) ok = tierIntact(model.variants, tier, dir);
      tiers[tname] = ok;
      log::debug("[Status] {}/{} installed={} (path={})", id, tname, ok, dir.string());
    }
    st["installedTiers"] = tiers;
    // Only ids beginning with "kokoro" report dictionaries; all others get null.
    if (id.size() >= 6 && id.rfind("kokoro", 0) == 0) {
      st["installedDicts"] = json{{"zh", kokoroDictInstalled(dir, "zh")}, {"ja", kokoroDictInstalled(dir, "ja")}};
    } else {
      st["installedDicts"] = nullptr;
    }
    // This is "" when the model uses the shared models folder and has no recorded folder.
    st["downloadPath"] = recorded;
    st["downloadMirror"] = getModelDownloadMirror(id);
    list.push_back(std::move(st));
  }
  // When no model is listed, for example ids that match none, the result is null rather than an
  // empty array.
  if (list.empty()) return nullptr;
  return list;
}

const ManifestModel* findManifestModel(const std::string& modelId) {
  const Manifest* m = nullptr;
  try {
    m = &loadManifest();
  } catch (const OpError&) {
    return nullptr;  // the operations that need the manifest report why it is missing
  }
  auto it = m->models.find(modelId);
  // The pointer refers into the manifest loaded once and kept for the rest of the process.
  return it == m->models.end() ? nullptr : &it->second;
}

json getModelStatuses(const std::vector<std::string>& ids) { return modelStatuses(loadManifest(), ids); }

bool isModelCurrent(const std::string& modelId, const std::string& tierName) {
  const Manifest& m = loadManifest();
  auto mi = m.models.find(modelId);
  if (mi == m.models.end()) throw OpError("unknown model: " + modelId);
  auto ti = mi->second.tiers.find(tierName);
  if (ti == mi->second.tiers.end()) throw OpError("unknown tier: " + tierName);
  // This uses Fresh, so every file of the tier is hashed again, bypassing the cache; unknown ids
  // or tiers throw first.
  return isTierCurrent(mi->second.variants, ti->second, modelDownloadDir(modelId));
}

// ---------------------------------------------------------------- resource gate

json resourceStatusToJson(const ResourceStatus& s) {
  json j = json::object();
  // Empty lists are sent as null rather than [].
  j["modelsMissing"] = s.modelsMissing.empty() ? json(nullptr) : json(s.modelsMissing);
  j["requiresMissing"] = s.requiresMissing.empty() ? json(nullptr) : json(s.requiresMissing);
  j["shareMissing"] = s.shareMissing;
  return j;
}

std::string describe(const ResourceStatus& s) {
  auto list = [](const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
    return out + "]";
  };
  // Example output: {ModelsMissing:[a b] RequiresMissing:[] ShareMissing:false}.
  return "{ModelsMissing:" + list(s.modelsMissing) + " RequiresMissing:" + list(s.requiresMissing) +
         " ShareMissing:" + (s.shareMissing ? "true" : "false") + "}";
}

// A probe needs both a subdir and at least one file to be checked at all.
static bool probeUsable(const std::optional<InstalledProbe>& p) { return p && !p->subdir.empty() && !p->files.empty(); }

bool packProbePresentAt(const stdfs::path& folder, const std::optional<InstalledProbe>& probe) {
  if (!probeUsable(probe)) return false;
  for (const auto& f : probe->files)
    if (!fs::pathExists(folder / probe->subdir / f)) return false;
  return true;
}

std::optional<stdfs::path> findInstalledPack(const Manifest& m, const std::string& packId) {
  auto it = m.voicePacks.find(packId);
  if (it == m.voicePacks.end() || !probeUsable(it->second.installedProbe)) return std::nullopt;
  const InstalledProbe& probe = *it->second.installedProbe;
  std::optional<stdfs::path> folder;
  // The folder is found by the first probe file alone, first among support folders and then under
  // app data. All probe files must be present at the folder found.
  if (auto d = findInstalledSupportDir(probe.subdir, probe.files.front())) folder = *d;
  if (!folder) {
    stdfs::path app = paths::appDataPath();
    if (!app.empty() && fs::pathExists(app / probe.subdir / probe.files.front())) folder = app;
  }
  if (folder && packProbePresentAt(*folder, probe)) return folder;
  return std::nullopt;
}

ModelResourceState probeSharedPacks(const Manifest& m) {
  ModelResourceState st;
  for (const auto& [id, p] : m.voicePacks)
    if (probeUsable(p.installedProbe)) st[id] = findInstalledPack(m, id).has_value();
  return st;
}

ResourceStatus appliedGateFlags(const std::vector<AppliedModelInfo>& applied, const Manifest& m,
                                const ModelResourceState& state,
                                const std::function<stdfs::path(const std::string&)>& dirOf) {
  ResourceStatus out;
  std::map<std::string, std::vector<std::string>> needers;  // pack -> models that need it
  std::vector<std::string> packOrder;
  for (const auto& a : applied) {
    auto mi = m.models.find(a.modelId);
    // Applied records whose model or tier the manifest no longer lists are skipped, not reported.
    if (mi == m.models.end()) continue;
    auto ti = mi->second.tiers.find(a.activeTier);
    if (ti == mi->second.tiers.end()) continue;
    // dirOf supplies each model's folder, so this function needs no catalogue access itself.
    if (!tierIntact(mi->second.variants, ti->second, dirOf(a.modelId))) out.modelsMissing.push_back(a.modelId);
    for (const auto& pack : mi->second.requires_) {
      auto s = state.find(pack);
      // A pack the state does not mention counts as present.
      bool present = s == state.end() || s->second;
      if (present) continue;
      // packOrder keeps the order in which packs were first found missing, so the output follows
      // the applied order.
      if (!needers.count(pack)) packOrder.push_back(pack);
      needers[pack].push_back(a.modelId);
    }
  }
  for (const auto& pack : packOrder) {
    const auto& who = needers[pack];
    // A missing pack needed by two or more entries sets only shareMissing. One needed by a single
    // model adds that model once: with p needed by A and B, and q by A, the result is shareMissing
    // true and requiresMissing [A].
    if (who.size() >= 2) {
      out.shareMissing = true;
    } else if (std::find(out.requiresMissing.begin(), out.requiresMissing.end(), who[0]) == out.requiresMissing.end()) {
      out.requiresMissing.push_back(who[0]);
    }
  }
  return out;
}

std::pair<ResourceStatus, bool> gateFlagsFor(const std::vector<AppliedModelInfo>& applied) {
  const Manifest* m = nullptr;
  try {
    m = &loadManifest();
  } catch (const OpError&) {
    // The false flag tells the caller that nothing was checked.
    return {ResourceStatus{}, false};  // the caller tells the user; without a manifest nothing can be checked
  }
  auto state = probeSharedPacks(*m);
  // Shared packs are probed once, before the per-model walk.
  return {appliedGateFlags(applied, *m, state, [](const std::string& id) { return modelDownloadDir(id); }), true};
}

ResourceStatus checkResources() {
  try {
    return gateFlagsFor(getAppliedModelPaths()).first;
  } catch (const DbError&) {
    // An unreadable catalogue gives an empty status, so nothing is reported missing.
    return {};  // an unreadable catalogue blocks nothing
  }
}

bool isOnboarded() {
  std::string value;
  try {
    withDB([&](sqlite3* db) {
      sqlite3_stmt* st = nullptr;
      // A failed prepare returns early and leaves value empty, so the app counts as not onboarded.
      if (sqlite3_prepare_v2(db, "SELECT value FROM app_config WHERE key = 'user_onboarded'", -1, &st, nullptr) !=
          SQLITE_OK)
        return;
      if (sqlite3_step(st) == SQLITE_ROW)
        if (const unsigned char* t = sqlite3_column_text(st, 0)) value = reinterpret_cast<const char*>(t);
      sqlite3_finalize(st);
    });
  } catch (const DbError&) {
    return false;  // an unreadable catalogue shows the onboarding again
  }
  // Any non-empty stored value counts as onboarded.
  return !value.empty();
}

void markOnboarded() {
  // Best effort: a flag that is not stored only shows the onboarding again.
  try {
    withDB([](sqlite3* db) {
      // The statement's result code is not checked.
      sqlite3_exec(db,
                   "INSERT OR REPLACE INTO app_config (key, value, signature) VALUES ('user_onboarded', 'true', '')",
                   nullptr, nullptr, nullptr);
    });
  } catch (const DbError&) {
  }
}

json externVoiceStatus() {
  auto notInstalled = json{{"installed", false}, {"count", 0}};
  // The support folder is found by the list file itself.
  auto dir = findInstalledSupportDir("voices/data", "local_tts_voice_list.json");
  if (!dir) return notInstalled;
  auto text = fs::readRegularFileOrNone(stdfs::path(*dir) / "voices" / "data" / "local_tts_voice_list.json",
                                        kMaxListStateBytes);
  // An unreadable list also reports the voices as not installed.
  if (!text) return notInstalled;
  try {
    json j = json::parse(*text);
    // The count is the length of the data array.
    if (j.is_object() && j.contains("data") && j["data"].is_array())
      return json{{"installed", true}, {"count", j["data"].size()}};
    if (j.is_object() && (!j.contains("data") || j["data"].is_null())) return json{{"installed", true}, {"count", 0}};
  } catch (const std::exception&) {
  }
  // Once the file was read, a parse error or an unexpected shape still reports installed, with
  // count 0.
  return json{{"installed", true}, {"count", 0}};
}

// ---------------------------------------------------------------- bound operations

double getRTFEstimate(const std::string& modelId, const std::string& tier) {
  const ManifestModel* m = findManifestModel(modelId);
  // An unknown model, device class or tier each falls back to 3.0.
  if (!m) return 3.0;
  auto cls = m->rtfEstimates.find(detectDeviceClass());
  if (cls == m->rtfEstimates.end()) return 3.0;
  auto t = cls->second.find(tier);
  return t == cls->second.end() ? 3.0 : t->second;
}

void bindModel(Bindings& b) {
  // The first string is the name under which each operation is bound; every handler takes the App
  // first.
  b.add("GetRTFEstimate", [](App&, std::string model, std::string tier) { return getRTFEstimate(model, tier); });
  b.add("GetManifest", [](App&) { return manifestToJson(loadManifest()); });
  b.add("GetModelDir", [](App&, std::string id) { return getModelDir(id); });
  b.add("SelectModelDir", [](App&) { return selectModelDir(); });
  b.add("GetModelStatuses", [](App&, json ids) {
    std::vector<std::string> list;
    // A null argument means all models. Otherwise it must be an array of strings, and the first
    // bad element rejects the whole call.
    if (!ids.is_null()) {
      if (!ids.is_array()) throw OpError("GetModelStatuses: argument 1: list expected");
      for (const auto& v : ids) {
        if (!v.is_string()) throw OpError("GetModelStatuses: argument 1: list of strings expected");
        list.push_back(v.get<std::string>());
      }
    }
    return getModelStatuses(list);
  });
  b.add("IsModelCurrent", [](App&, std::string id, std::string tier) { return isModelCurrent(id, tier); });
  b.add("CheckResources", [](App&) { return resourceStatusToJson(checkResources()); });
  b.add("IsOnboarded", [](App&) { return isOnboarded(); });
  b.add("MarkOnboarded", [](App&) { markOnboarded(); });
  b.add("ExternVoiceStatus", [](App&) { return externVoiceStatus(); });
}

}  // namespace pell
