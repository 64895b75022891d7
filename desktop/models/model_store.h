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
#include "voices/catalog_db.h"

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
json manifestToJson(const Manifest& m);
json speakerToJson(const ManifestSpeaker& s);

// The embedded manifest, decoded once; nullptr and the error text when it cannot be.
struct ManifestResult {
  const Manifest* manifest = nullptr;
  std::string error;
};
ManifestResult loadManifest();

// Folders.
std::filesystem::path modelsBasePath();
// The recorded download folder of the model when readable and not empty, else modelsBasePath().
std::filesystem::path modelDownloadDir(const std::string& modelId);
// Whether the recorded folder was used (for ModelStatus.downloadPath).
std::filesystem::path modelDownloadDir(const std::string& modelId, std::string* recorded);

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
std::optional<FileStamp> fileStamp(const std::filesystem::path& path);

bool verifyFile(const std::filesystem::path& path, const std::string& expectedSha256);
bool verifyFileCached(const std::filesystem::path& path, const std::string& expectedSha256);
// Files fully read by verifyFile in this process (diagnostics).
uint64_t hashedFileCount();

using VariantMap = std::map<std::string, ManifestVariant>;
bool isTierInstalledV2(const VariantMap& variants, const ManifestTier& tier, const std::filesystem::path& dir);
bool isTierCurrent(const VariantMap& variants, const ManifestTier& tier, const std::filesystem::path& dir);
bool tierIntact(const VariantMap& variants, const ManifestTier& tier, const std::filesystem::path& dir);

// Whether a Kokoro dictionary ("zh" or "ja") is installed under the model's
// download folder; false for any other language.
bool kokoroDictInstalled(const std::filesystem::path& modelDir, const std::string& lang);

// ModelStatus list (null when no model matched).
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
json resourceStatusToJson(const ResourceStatus& s);
std::string describe(const ResourceStatus& s);

using ModelResourceState = std::map<std::string, bool>;

bool packProbePresentAt(const std::filesystem::path& folder, const std::optional<InstalledProbe>& probe);
std::optional<std::filesystem::path> findInstalledPack(const Manifest& m, const std::string& packId);
ModelResourceState probeSharedPacks(const Manifest& m);
ResourceStatus appliedGateFlags(const std::vector<AppliedModelInfo>& applied, const Manifest& m,
                                const ModelResourceState& state,
                                const std::function<std::filesystem::path(const std::string&)>& dirOf);
// The gate with live probes; second is false when the manifest cannot be had.
std::pair<ResourceStatus, bool> gateFlagsFor(const std::vector<AppliedModelInfo>& applied);
ResourceStatus checkResources();

bool isOnboarded();
void markOnboarded();
json externVoiceStatus();

void bindModel(Bindings& b);

}  // namespace pell
