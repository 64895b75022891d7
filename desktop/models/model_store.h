#pragma once
// The embedded model manifest, model folders, installed-state checks and the
// resource gate.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "models/model_records.h"

namespace pell {

struct App;
class Bindings;

struct ManifestFile {
  std::string path;
  int64_t size = 0;    // 0: not known to this build (the file is then checked for presence only)
  std::string sha256;  // empty: not known to this build (the file is reported unverified)
};

struct ManifestTier {
  std::string label, description, memoryRequired;
  std::map<std::string, std::vector<ManifestFile>> variantFiles;
};

struct ManifestVariant {
  std::string remoteDir, localDir;
};

struct ManifestSpeaker {
  std::string id, description, nativeLang, dialect, previewSample, previewUrl;
  bool hasPreview = false, previewExists = false;
};

struct InstalledProbe {
  std::string subdir;
  std::vector<std::string> files;
};

struct VoicePackFile {
  std::map<std::string, std::string> remoteFiles;
  int64_t size = 0;
  std::string sha256;
};

struct VoicePack {
  std::string label, description, remoteFile;
  std::map<std::string, std::string> remoteFiles;
  int64_t size = 0;
  std::string sha256;
  std::map<std::string, VoicePackFile> files;
  std::optional<InstalledProbe> installedProbe;
};

struct ManifestModel {
  std::string label, description;
  std::vector<std::string> languages;
  std::vector<ManifestSpeaker> speakers;
  std::map<std::string, bool> features;
  std::vector<std::string> requires_, options;
  std::map<std::string, ManifestVariant> variants;
  std::map<std::string, ManifestTier> tiers;
  std::map<std::string, std::map<std::string, double>> rtfEstimates;
};

struct Manifest {
  std::string version;
  std::map<std::string, std::string> mirrors;
  std::string defaultMirror;
  std::map<std::string, ManifestModel> models;
  std::map<std::string, VoicePack> voicePacks;
};

// Decoding and encoding (the page's JSON shape). Decoding throws on a wrong type.
Manifest parseManifest(const std::string& text);
json manifestToJson(const Manifest& m);  // never fails
json speakerToJson(const ManifestSpeaker& s);

// The embedded manifest, decoded once and kept for the process. Throws
// OpError "read embedded manifest: ..." or "parse manifest: ..." (every call
// alike) when it cannot be had.
const Manifest& loadManifest();
// The embedded manifest's entry for a model, for questions that have a plain
// answer without one: nullptr when the model is unknown or the manifest cannot be had.
const ManifestModel* findManifestModel(const std::string& modelId);
// The manifest's real-time-factor estimate of the model's tier on this
// machine's class; 3.0 when the manifest has none (never fails).
double getRTFEstimate(const std::string& modelId, const std::string& tier);

// Folders; none of these fails.
// <application data folder>/models.
std::filesystem::path modelsBasePath();
// The recorded download folder of the model when readable and not empty, else modelsBasePath().
std::filesystem::path modelDownloadDir(const std::string& modelId);
// Whether the recorded folder was used (for ModelStatus.downloadPath).
std::filesystem::path modelDownloadDir(const std::string& modelId, std::string* recorded);

// The model's download folder; modelsBasePath() for an empty id.
std::string getModelDir(const std::string& modelId);
// Opens the folder picker on the default models folder (created first); throws
// OpError("cancelled") when nothing was chosen.
std::string selectModelDir();

// --- installed state ---

// Size and change stamp of a file (following links). The stamp is the inode's
// change time in ns: unlike the modification time it cannot be set back after
// the bytes were replaced, so a remembered verification never vouches for a
// swapped file.
struct FileStamp {
  int64_t size = 0;
  int64_t timeNs = 0;
};
// nullopt when the file cannot be looked at.
std::optional<FileStamp> fileStamp(const std::filesystem::path& path);

// Whether the file's SHA-256 is the expected one; false also when it cannot be read.
bool verifyFile(const std::filesystem::path& path, const std::string& expectedSha256);
// The same, answered from the remembered verification while the file's stamp
// is unchanged (and remembered anew after hashing); true for an empty digest.
bool verifyFileCached(const std::filesystem::path& path, const std::string& expectedSha256);
// Files fully read by verifyFile in this process (diagnostics).
uint64_t hashedFileCount();

using VariantMap = std::map<std::string, ManifestVariant>;
// Whether every file of the tier is in `dir`: by size (InstalledV2), by size
// and a fresh hash (Current), by size and a remembered or fresh hash (Intact).
// False when a file is missing or unreadable; none throws.
bool isTierInstalledV2(const VariantMap& variants, const ManifestTier& tier, const std::filesystem::path& dir);
bool isTierCurrent(const VariantMap& variants, const ManifestTier& tier, const std::filesystem::path& dir);
bool tierIntact(const VariantMap& variants, const ManifestTier& tier, const std::filesystem::path& dir);
// The first file that keeps the tier from being intact (missing, of another
// size or digest); "" when it is intact. Never throws.
std::string tierFailingFile(const VariantMap& variants, const ManifestTier& tier, const std::filesystem::path& dir);

// Whether a Kokoro dictionary ("zh" or "ja") is installed under the model's
// download folder; false for any other language.
bool kokoroDictInstalled(const std::filesystem::path& modelDir, const std::string& lang);

// ModelStatus list (null when no model matched). A tier counts as installed by
// its files' sizes; an applied tier only when it is also intact (tierIntact).
json modelStatuses(const Manifest& m, const std::vector<std::string>& ids);
json getModelStatuses(const std::vector<std::string>& ids);                // throws OpError on a manifest failure
bool isModelCurrent(const std::string& modelId, const std::string& tier);  // throws OpError

// --- resource gate ---

struct ResourceStatus {
  std::vector<std::string> modelsMissing;
  std::vector<std::string> requiresMissing;
  bool shareMissing = false;
  bool any() const { return !modelsMissing.empty() || !requiresMissing.empty() || shareMissing; }
};
// The page's record and a log line of the status; neither fails.
json resourceStatusToJson(const ResourceStatus& s);
std::string describe(const ResourceStatus& s);

using ModelResourceState = std::map<std::string, bool>;

// The probes of shared packs; none fails (an unreadable folder reads as absent).
// Whether the probe's files are all in `folder` (false without a probe).
bool packProbePresentAt(const std::filesystem::path& folder, const std::optional<InstalledProbe>& probe);
// The support folder holding the pack; nullopt when not installed or unknown.
std::optional<std::filesystem::path> findInstalledPack(const Manifest& m, const std::string& packId);
// Pack id -> installed, for the packs the gate checks.
ModelResourceState probeSharedPacks(const Manifest& m);
// What the applied models lack: their own files, the packs they require, the shared packs.
ResourceStatus appliedGateFlags(const std::vector<AppliedModelInfo>& applied, const Manifest& m,
                                const ModelResourceState& state,
                                const std::function<std::filesystem::path(const std::string&)>& dirOf);
// The gate with live probes; second is false when the manifest cannot be had.
std::pair<ResourceStatus, bool> gateFlagsFor(const std::vector<AppliedModelInfo>& applied);
// The gate of the applied models; nothing missing when the catalogue cannot be read.
ResourceStatus checkResources();

// The onboarding flag of the catalogue; an unreadable catalogue reads as not
// onboarded, and a failed write is not reported.
bool isOnboarded();
void markOnboarded();
// {"installed","count"} of the system voice pack; not installed when unreadable. Never fails.
json externVoiceStatus();

// Registers this file's operations with the page's bindings (core/bindings.h).
void bindModel(Bindings& b);

}  // namespace pell
