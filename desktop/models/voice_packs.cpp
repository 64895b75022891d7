// Pack installation: fetch the archive with resumption, unpack it contained in
// its folder, check what the pack must hold, then delete the archive.
#include "models/voice_packs.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "core/state_files.h"
#include "models/model_records.h"
#include "models/model_store.h"
#include "models/zip_extract.h"

namespace pell {

namespace stdfs = std::filesystem;

namespace {

const VoicePack& packOf(const PackJob& job, const std::string& id, const std::string& missingText) {
  auto it = job.manifest->voicePacks.find(id);
  if (it == job.manifest->voicePacks.end()) throw TransferError(missingText);
  return it->second;
}

// The pack's path on the given mirror, another mirror's path, or remoteFile.
std::string remotePathOf(const VoicePack& p, const std::string& mirrorId) {
  if (!p.remoteFiles.empty()) {
    auto it = p.remoteFiles.find(mirrorId);
    return it != p.remoteFiles.end() ? it->second : p.remoteFiles.begin()->second;
  }
  return p.remoteFile;
}

void makeDir(const stdfs::path& dir, const std::string& prefix) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) throw TransferError(prefix + ": " + ec.message());
}

// Unpacks a pack's archive within the limits its manifest size allows; the
// files that mark the pack installed (`markers`, relative to dest) are put in
// place last, so the pack never looks present before it is complete. An
// archive refused for what it holds is deleted: it would only be refused again.
void extractOrThrow(const VoicePack& pack, const stdfs::path& archive, const stdfs::path& dest,
                    const std::string& prefix, std::vector<std::string> markers = {}) {
  ExtractOptions options = packExtractOptions(pack.size, archive);
  options.last = std::move(markers);
  try {
    extractZip(archive, dest, options);
  } catch (const ArchiveRefused& e) {
    fs::removeQuietly(archive);
    throw TransferError(prefix + ": " + e.what());
  } catch (const std::exception& e) {
    throw TransferError(prefix + ": " + e.what());
  }
}

// The pack's probe files as paths relative to the folder it is unpacked into
// (root is the folder the probe's subdir is under).
std::vector<std::string> probeMarkers(const VoicePack& pack, const stdfs::path& root, const stdfs::path& dest) {
  std::vector<std::string> out;
  if (!pack.installedProbe) return out;
  const stdfs::path dir = (root / pack.installedProbe->subdir).lexically_relative(dest);
  for (const auto& f : pack.installedProbe->files) out.push_back((dir / f).lexically_normal().string());
  return out;
}

void pause(const PackJob& job) { std::this_thread::sleep_for(job.timings->retryPause); }

struct PackKind {
  const char* id;
  const char* tag;          // log tag of a failed attempt
  const char* missing;      // not in the manifest
  const char* noRemote;     // no remote path
  const char* failedWrap;   // all attempts failed
  const char* archiveName;  // archive file name
};

// Fetches the archive of a voice pack or the recognition model with up to three
// attempts on one mirror; answers the archive path.
stdfs::path fetchArchive(const PackJob& job, const PackKind& k, const VoicePack& pack, const std::string& baseURL,
                         const std::string& mirrorId, const stdfs::path& archive,
                         const std::function<void(int64_t)>& progress) {
  const std::string remote = remotePathOf(pack, mirrorId);
  if (remote.empty()) throw TransferError(k.noRemote);
  FileDownload fd;
  fd.url = baseURL + "/" + remote;
  fd.dest = archive;
  fd.expectedSize = pack.size;
  fd.expectedSha256 = pack.sha256;
  fd.progress = progress;
  fd.proxy = job.proxy;
  fd.limits = job.timings->limits;
  if (std::string(k.id) == "qwen3-asr") log::debug("[Qwen3ASR] downloading {} -> {}", fd.url, archive.string());
  for (int attempt = 1;; ++attempt) {
    try {
      downloadFile(job.cancel, fd);
      return archive;
    } catch (const TransferError& e) {
      // A cancel ends the pack at once and is reported as a cancel.
      if (e.cancelled() || job.cancel.stop_requested())
        throw TransferError(std::string(k.failedWrap) + ": " + kCancelledText, true);
      log::debug("{} attempt {}/3 failed: {}", k.tag, attempt, e.what());
      if (attempt == 3) throw e.wrapped(k.failedWrap);
      pause(job);
    }
  }
}

// Downloads a voice pack's archive into `voices` (created when missing) and
// extracts it there; answers the archive path. Progress counts the archive on
// top of `done` of `total` bytes (a pack of unknown size as total / 19).
stdfs::path fetchVoiceArchive(const PackJob& job, const PackKind& k, const std::string& baseURL,
                              const std::string& mirrorId, const stdfs::path& voices, int64_t done, int64_t total) {
  const VoicePack& pack = packOf(job, k.id, k.missing);
  makeDir(voices, "create voices dir");
  const int64_t archiveSize = pack.size > 0 ? pack.size : total / 19;
  auto progress = [&](int64_t n) {
    job.report->progress(k.archiveName, 0, 1, done + n, total + archiveSize, n == pack.size);
  };
  const stdfs::path archive = fetchArchive(job, k, pack, baseURL, mirrorId, voices / k.archiveName, progress);
  extractOrThrow(pack, archive, voices, "extract", probeMarkers(pack, voices.parent_path(), voices));
  return archive;
}

}  // namespace

void downloadExternVoices(const PackJob& job, const std::string& baseURL, const std::string& mirrorId,
                          const stdfs::path& root, int64_t done, int64_t total) {
  static const PackKind k{"extern",
                          "[Voice]",
                          "extern voice pack not found in manifest",
                          "no remoteFile or remoteFiles defined for extern voice pack",
                          "download extern voices",
                          "data_extern.zip"};
  const stdfs::path voices = root / "voices";
  const stdfs::path archive = fetchVoiceArchive(job, k, baseURL, mirrorId, voices, done, total);
  std::error_code ec;
  if (stdfs::exists(voices / "data_extern")) {
    stdfs::remove_all(voices / "data", ec);
    stdfs::rename(voices / "data_extern", voices / "data", ec);
    if (ec) throw TransferError("rename data_extern to data: " + ec.message());
  }
  stdfs::remove(archive, ec);
}

void downloadOstrelVoices(const PackJob& job, const std::string& baseURL, const std::string& mirrorId,
                          const stdfs::path& root, int64_t done, int64_t total) {
  static const PackKind k{"ostrel",
                          "[OstrelVoice]",
                          "ostrel voice pack not found in manifest",
                          "no remoteFile or remoteFiles defined for ostrel voice pack",
                          "download ostrel voices",
                          "data_ostrel.zip"};
  const stdfs::path voices = root / "voices";
  const stdfs::path archive = fetchVoiceArchive(job, k, baseURL, mirrorId, voices, done, total);
  const stdfs::path data = voices / "data_ostrel";
  if (!stdfs::exists(data / "ostrel_tts_voice_list.json"))
    throw TransferError("ostrel voice pack extraction verification failed: ostrel_tts_voice_list.json not found in " +
                        data.string());
  std::error_code ec;
  stdfs::remove(archive, ec);
}

void downloadQwen3ASR(const PackJob& job, const std::string& baseURL, const std::string& mirrorId,
                      const stdfs::path& root) {
  static const PackKind k{"qwen3-asr",
                          "[Qwen3ASR]",
                          "qwen3-asr pack not found in manifest",
                          "no remoteFile or remoteFiles defined for qwen3-asr pack",
                          "download qwen3-asr",
                          "qwen3-asr.zip"};
  const VoicePack& pack = packOf(job, k.id, k.missing);
  makeDir(root, "create asr base dir");
  auto progress = [&](int64_t n) { job.report->progress(k.archiveName, 0, 1, n, pack.size, n == pack.size); };
  const stdfs::path archive = fetchArchive(job, k, pack, baseURL, mirrorId, root / k.archiveName, progress);
  const stdfs::path dir = root / "qwen3-asr";
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  extractOrThrow(pack, archive, root, "extract qwen3-asr", probeMarkers(pack, root, root));
  if (pack.installedProbe)
    for (const auto& f : pack.installedProbe->files)
      if (!stdfs::exists(dir / f))
        throw TransferError("qwen3-asr extraction verification failed: " + f + " not found in " + dir.string());
  stdfs::remove(archive, ec);
  log::debug("[Qwen3ASR] installed at {}", dir.string());
}

void downloadKokoroDict(const PackJob& job, const std::string& mirrorId, const stdfs::path& root,
                        const std::string& packId, int64_t done, int64_t total) {
  log::debug("[Dict:{}] enter: cancelled={}", packId, job.cancel.stop_requested());
  const VoicePack& pack = packOf(job, packId, packId + " pack not found in manifest");
  const std::string prefix = "kokoro-dict-";
  const std::string lang = packId.rfind(prefix, 0) == 0 ? packId.substr(prefix.size()) : packId;
  const stdfs::path langDir = root / "kokoro" / "dicts" / lang;
  if (kokoroDictInstalled(root, lang)) {
    log::debug("[Dict:{}] already installed at {}, skipping", packId, langDir.string());
    return;
  }
  makeDir(langDir, "create dict dir");
  const stdfs::path archive = root / (packId + ".zip");
  if (pack.remoteFiles.empty()) throw TransferError("no remoteFiles defined for " + packId);

  std::vector<std::string> order{mirrorId};
  for (const auto& [id, _] : job.manifest->mirrors)
    if (id != mirrorId) order.push_back(id);
  const std::string archiveName = archive.filename().string();
  FileDownload fd;
  fd.dest = archive;
  fd.expectedSize = pack.size;
  fd.expectedSha256 = pack.sha256;
  fd.proxy = job.proxy;
  fd.limits = job.timings->limits;
  fd.progress = [&](int64_t n) {
    job.report->progress(archiveName, 0, 1, done + n, total + pack.size, n == pack.size);
  };
  std::string lastError = "no mirror serves " + packId;
  bool installed = false;
  for (const auto& m : order) {
    if (job.cancel.stop_requested()) throw TransferError(kCancelledText, true);
    auto remote = pack.remoteFiles.find(m);
    auto base = job.mirrors->find(m);
    if (remote == pack.remoteFiles.end() || base == job.mirrors->end()) continue;
    fd.url = base->second + "/" + remote->second;
    log::debug("[Dict:{}] downloading {} (mirror={})", packId, fd.url, m);
    for (int attempt = 1; attempt <= 2 && !installed; ++attempt) {
      try {
        downloadFile(job.cancel, fd);
        installed = true;
      } catch (const TransferError& e) {
        if (e.cancelled()) throw;
        lastError = e.what();
        log::debug("[Dict:{}] attempt {}/2 failed (mirror={}): {}", packId, attempt, m, e.what());
        if (attempt == 1) pause(job);
      }
    }
    if (installed) {
      if (m != mirrorId) log::debug("[Dict:{}] Switched to mirror {}", packId, m);
      break;
    }
    log::debug("[Dict:{}] Mirror {} failed, trying next...", packId, m);
  }
  if (!installed) throw TransferError("download " + packId + ": " + lastError);
  extractOrThrow(pack, archive, langDir, "extract " + packId, {"dict.txt", "unidic/sys.dic"});
  std::error_code ec;
  stdfs::remove(archive, ec);
  log::debug("[Dict:{}] installed at {}", packId, langDir.string());
}

namespace {

// The download folders noted at the start of downloads, for the start-up
// sweep: a JSON list of paths in the application data folder.
std::mutex gNotedMutex;

stdfs::path notedFoldersFile() {
  const stdfs::path dir = paths::appDataPath();
  return dir.empty() ? dir : dir / "download_folders.json";
}

// The noted folders; none when the file is missing, cannot be read or is not
// a list (then `file` tells it is damaged).
std::vector<std::string> notedFolders(StateFile& file) {
  std::vector<std::string> out;
  for (const json& v : decodeStateJson(file, json::value_t::array))
    if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

void noteDownloadFolder(const stdfs::path& folder) {
  const stdfs::path file = notedFoldersFile();
  if (folder.empty() || file.empty() || folder == modelsBasePath()) return;  // the default one is always swept
  std::lock_guard l(gNotedMutex);
  StateFile before = readStateFile(file, kMaxListStateBytes);
  std::vector<std::string> folders = notedFolders(before);
  if (std::find(folders.begin(), folders.end(), folder.string()) != folders.end()) return;
  folders.push_back(folder.string());
  try {
    fs::ensureDir(file.parent_path());
    // A file that could not be read is kept aside, not written over.
    replaceStateFile(nullptr, before, json(folders).dump(2) + "\n", "the list of download folders");
  } catch (const std::exception& e) {
    log::debug("[DownloadModel] noting the download folder failed: {}", e.what());
  }
}

void removeStalePackStaging() {
  std::set<stdfs::path> roots{modelsBasePath()};
  try {
    for (const auto& id : downloadedModelIds())
      if (auto folder = getModelDownloadPath(id); !folder.empty()) roots.insert(folder);
  } catch (const DbError&) {
    // no catalogue: only the default folder is known
  }
  // Folders of downloads that never completed are known only from their notes,
  // which this sweep settles: no download runs yet, and each one notes its
  // folder again when it starts.
  const stdfs::path noted = notedFoldersFile();
  std::lock_guard l(gNotedMutex);
  StateFile notes;
  if (!noted.empty()) {
    notes = readStateFile(noted, kMaxListStateBytes);
    for (const auto& folder : notedFolders(notes)) roots.insert(folder);
  }
  for (const auto& root : roots) {
    if (root.empty()) continue;
    // The folders packs unpack into: the recognition model into the root, the
    // voice packs into "voices", each dictionary into its language folder.
    removeStaleStaging(root);
    removeStaleStaging(root / "voices");
    std::error_code ec;
    for (stdfs::directory_iterator it(root / "kokoro" / "dicts", ec), end; !ec && it != end; it.increment(ec))
      removeStaleStaging(it->path());
  }
  if (noted.empty()) return;
  if (!notes.damaged()) {
    fs::removeQuietly(noted);
    return;
  }
  // Bytes that could not be read are the user's to look at, never removed.
  try {
    const stdfs::path kept = fs::keepDamagedAside(noted);
    log::always("[DownloadModel] {} could not be read ({}); its bytes are kept as {}", noted.string(), notes.problem,
                kept.string());
  } catch (const std::exception& e) {
    log::always("[DownloadModel] {}", e.what());
  }
}

}  // namespace pell
