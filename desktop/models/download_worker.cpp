// The model download worker: one background thread per model download,
// registered by model id so that it can be cancelled, fetching the tier's files
// with fail-over between mirrors, then the packs, then the records.
#include "models/download_worker.h"

#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/telemetry.h"
#include "documents/source_document.h"
#include "models/download_proxy.h"
#include "models/mirror_settings.h"
#include "models/model_records.h"
#include "models/voice_packs.h"
#include "voices/catalog_db.h"

namespace pell {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Running downloads by model id. The mutex guards the map and the worker count
// only; it is never held while a cancel runs, an event goes out or a file is touched.
struct Registry {
  std::mutex m;
  // Each model id maps to the stop source shared with its worker. The entry leaves the map when
  // cancelDownload takes it or when the worker ends.
  std::map<std::string, std::shared_ptr<std::stop_source>> running;
  // This counts live threads, including cancelled ones whose map entry is already gone, so
  // waitForDownloads waits for those too.
  int workers = 0;
  // Notified each time a worker thread finishes.
  std::condition_variable idle;
};

Registry& registry() {
  static auto* r = new Registry;  // outlives detached workers at exit
  return *r;
}

// One file of one variant. remoteDir is its folder under the mirror's base URL, and localDir is
// its folder under the download folder. Both are empty when the model lists no such variant.
struct Task {
  std::string variant, remoteDir, localDir;
  ManifestFile file;
};

// Failure texts may quote a proxy's or mirror's URL (libcurl quotes a proxy
// it refuses): what reaches the page or telemetry carries no credentials.
std::string shownError(const std::string& text) { return log::redactCredentials(text); }

json errorPayload(const std::string& modelId, const std::string& text) {
  json j = json::object();
  j["modelId"] = modelId;
  j["error"] = shownError(text);
  return j;
}

// One running download.
class Worker {
 public:
  // cancel_ comes from the same stop source that the registry holds, so cancelDownload's
  // request_stop reaches this worker's transfers and pack steps.
  Worker(App& app, DownloadRequest req, std::shared_ptr<const Manifest> manifest,
         std::map<std::string, std::string> mirrors, DownloadTimings timings, std::shared_ptr<std::stop_source> stop)
      : app_(app),
        req_(std::move(req)),
        manifest_(std::move(manifest)),
        mirrors_(std::move(mirrors)),
        timings_(timings),
        stop_(std::move(stop)),
        cancel_(stop_->get_token()) {
    report_.app = &app_;
    report_.modelId = req_.modelId;
    report_.tier = req_.tier;
    report_.gap = timings_.progressGap;
  }

  // The steps must run in this order. Tasks must exist before telemetry, since total_ comes from
  // them. A fetchTask or installPacks that returns false has already emitted the error or cancel
  // event, so run simply returns. The .at lookups throw if the manifest lacks the model or tier;
  // the thread's catch in downloadModel turns that into an error event.
  void run() {
    log::debug("[DownloadModel] Background download started for {}/{} to {}", req_.modelId, req_.tier, req_.folder);
    started_ = Clock::now();
    // Before anything is unpacked there: the folder is recorded only when the download completes.
    noteDownloadFolder(req_.folder);
    const ManifestModel& model = manifest_->models.at(req_.modelId);
    const ManifestTier& tier = model.tiers.at(req_.tier);
    label_ = model.label;
    chooseMirror();
    buildTasks(model, tier);
    trackStartModelDownload(req_.modelId, label_, total_, req_.source);
    makeVariantFolders(model);
    log::debug("[DownloadModel] Starting download of {} files, total size: {} bytes", tasks_.size(), total_);
    for (size_t i = 0; i < tasks_.size(); ++i)
      if (!fetchTask(static_cast<int>(i) + 1)) return;
    log::debug("[DownloadModel] All files downloaded successfully");
    if (!installPacks(model)) return;
    complete(model);
  }

 private:
  bool cancelled() const { return cancel_.stop_requested(); }

  void emitCancelled() { app_.emit("model:download-cancelled", req_.modelId); }

  double secondsSinceStart() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

  // This only reports the failure: each caller must return false or stop afterwards.
  void fail(const std::string& text) {
    log::debug("[DownloadModel] Error: {}", text);
    app_.emit("model:download-error", errorPayload(req_.modelId, text));
    trackModelDownloadFailed(req_.modelId, label_, shownError(text), secondsSinceStart());
  }

  // The precedence is this model's stored mirror, then the requested one, then the manifest's
  // default, then the configured mirror with the smallest id. mirrors_ is never empty here,
  // because downloadModel refuses an empty set.
  void chooseMirror() {
    std::string stored = getModelDownloadMirror(req_.modelId);
    if (!stored.empty() && mirrors_.count(stored)) {
      mirror_ = stored;
    } else if (mirrors_.count(req_.mirror)) {
      mirror_ = req_.mirror;
    } else if (mirrors_.count(manifest_->defaultMirror)) {
      mirror_ = manifest_->defaultMirror;
    } else {
      mirror_ = mirrors_.begin()->first;  // the only configured ones can serve
    }
  }

  // For example, with configured ids {a, b, c} and mirror_ "b", the order is b, a, c.
  std::vector<std::string> mirrorOrder() const {
    std::vector<std::string> order{mirror_};
    for (const auto& [id, _] : mirrors_)
      if (id != mirror_) order.push_back(id);
    return order;
  }

  // The "base" variant's files come first, then the other variants in name order. A negative size
  // counts as 0 toward total_.
  void buildTasks(const ManifestModel& model, const ManifestTier& tier) {
    std::vector<std::string> variants;
    if (tier.variantFiles.count("base")) variants.push_back("base");
    for (const auto& [name, _] : tier.variantFiles)
      if (name != "base") variants.push_back(name);
    for (const auto& name : variants) {
      ManifestVariant v;
      if (auto it = model.variants.find(name); it != model.variants.end()) v = it->second;
      for (const auto& f : tier.variantFiles.at(name)) {
        tasks_.push_back(Task{name, v.remoteDir, v.localDir, f});
        total_ += std::max<int64_t>(f.size, 0);
      }
    }
  }

  // Errors are ignored here; a folder that could not be made shows up as a failed download later.
  void makeVariantFolders(const ManifestModel& model) {
    for (const auto& [_, v] : model.variants) {
      std::error_code ec;
      stdfs::create_directories(stdfs::path(req_.folder) / v.localDir / "embeddings", ec);
    }
  }

  void progress(const std::string& name, int i, int64_t bytesDown, bool force) {
    report_.progress(name, i, static_cast<int>(tasks_.size()), bytesDown, total_, force);
  }

  // Places one task's file; false when the download ended.
  bool fetchTask(int i) {
    // i is 1-based for display and logging, so the task index is i - 1.
    const Task& t = tasks_[static_cast<size_t>(i - 1)];
    if (cancelled()) {
      emitCancelled();
      return false;
    }
    // The last file's progress is forced past the reporter's rate limit, so the page sees the
    // final count.
    const bool last = i == static_cast<int>(tasks_.size());
    const stdfs::path local = stdfs::path(req_.folder) / t.localDir / t.file.path;
    const int64_t size = std::max<int64_t>(t.file.size, 0);
    std::error_code ec;

    // A file already there counts only when it is the listed file: a bad file
    // of the right size is fetched again instead of being kept (and linked).
    if (auto st = fileStamp(local); st && (t.file.size > 0 ? st->size == t.file.size : st->size > 0)) {
      if (verifyFileCached(local, t.file.sha256)) {
        log::debug("[DownloadModel] File already exists, skipping: {}", t.file.path);
        placed(t, local);
        progress(t.file.path, i, done_, last);
        return true;
      }
      log::debug("[DownloadModel] existing file failed verification, re-downloading: {}", t.file.path);
      stdfs::remove(local, ec);
    }

    // byHash_ holds only the files placed earlier in this run. A file with the same sha256 in
    // another variant is hard-linked instead of fetched. The old file is removed first because
    // link() fails when the target exists, and a failed link falls back to a download.
    if (auto it = byHash_.find(t.file.sha256); !t.file.sha256.empty() && it != byHash_.end()) {
      stdfs::remove(local, ec);
      if (::link(it->second.c_str(), local.c_str()) == 0) {
        log::debug("[DownloadModel] hardlinked {} -> {}", it->second.string(), local.string());
        done_ += size;
        progress(t.file.path, i, done_, last);
        return true;
      }
      log::debug("[DownloadModel] hardlink failed, will download: {}", std::strerror(errno));
    }

    log::debug("[DownloadModel] Downloading file {}/{}: {}", i, tasks_.size(), t.file.path);
    FileDownload fd;
    fd.dest = local;
    fd.expectedSize = t.file.size;
    fd.expectedSha256 = t.file.sha256;
    fd.limits = timings_.limits;
    fd.proxy = [](const std::string& url) { return smartProxy(url); };
    // n is the byte count of this file so far. The event is forced once n reaches the listed size.
    fd.progress = [&](int64_t n) { progress(t.file.path, i, done_ + n, n == t.file.size); };
    std::string lastError;
    bool ok = false;
    // Each mirror gets two attempts, with a pause only after the first. For example, three failing
    // mirrors give six attempts, three pauses and six retry events. A cancel during any attempt
    // ends the download as cancelled, not as an error.
    for (const auto& m : mirrorOrder()) {
      fd.url = mirrors_.at(m) + "/" + t.remoteDir + "/" + t.file.path;
      for (int attempt = 1; attempt <= 2; ++attempt) {
        try {
          downloadFile(cancel_, fd);
          ok = true;
        } catch (const TransferError& e) {
          if (e.cancelled() || cancelled()) {
            emitCancelled();
            return false;
          }
          lastError = e.what();
          log::debug("[DownloadModel] attempt {}/2 failed for {} (mirror={}): {}", attempt, t.file.path, m, lastError);
          json r = json::object();
          r["modelId"] = req_.modelId;
          r["file"] = t.file.path;
          r["attempt"] = attempt;
          r["maxAttempts"] = 2;
          r["error"] = shownError(lastError);
          app_.emit("model:download-retry", r);
          if (attempt == 1) std::this_thread::sleep_for(timings_.retryPause);
        }
        if (ok) break;
      }
      if (ok) {
        // The mirror that worked becomes the first one tried for the following files. It also
        // gives the packs' base URL and the mirror recorded on completion.
        if (m != mirror_) {
          log::debug("[DownloadModel] Switched to mirror {} for remaining files", m);
          mirror_ = m;
        }
        break;
      }
      log::debug("[DownloadModel] Mirror {} failed for {}, trying next...", m, t.file.path);
    }
    if (!ok) {
      // lastError holds the last mirror's second attempt.
      fail("download " + t.file.path + " failed on all mirrors: " + lastError);
      return false;
    }
    if (!t.file.sha256.empty())
      if (auto st = fileStamp(local)) storeFileHash(local.string(), st->size, st->timeNs, t.file.sha256);
    placed(t, local);
    return true;
  }

  void placed(const Task& t, const stdfs::path& local) {
    // done_ advances by the listed size, not by the bytes transferred. emplace keeps the first
    // path seen for a hash.
    done_ += std::max<int64_t>(t.file.size, 0);
    if (!t.file.sha256.empty()) byHash_.emplace(t.file.sha256, local);
  }

  bool needs(const ManifestModel& model, const std::string& pack) const {
    return std::find(model.requires_.begin(), model.requires_.end(), pack) != model.requires_.end();
  }

  // Whether a probed pack is present under the download folder or elsewhere.
  bool packPresent(const std::string& id, const char* label) {
    const auto& pack = manifest_->voicePacks.at(id);
    const stdfs::path root(req_.folder);
    if (pack.installedProbe && !pack.installedProbe->subdir.empty() && !pack.installedProbe->files.empty())
      log::debug("[Download] checking {} at: {}", label,
                 (root / pack.installedProbe->subdir / pack.installedProbe->files.front()).string());
    bool present = packProbePresentAt(root, pack.installedProbe);
    if (!present) {
      if (auto at = findInstalledPack(*manifest_, id)) {
        present = true;
        log::debug("[Download] {} found at: {}", label, (*at / pack.installedProbe->subdir).string());
      }
    }
    log::debug("[Download] {} installed: {}", label, present);
    return present;
  }

  // The job holds pointers to this worker's members, so it is valid only while the worker runs.
  // installPacks uses it synchronously.
  PackJob packJob() {
    PackJob j;
    j.cancel = cancel_;
    j.manifest = manifest_.get();
    j.mirrors = &mirrors_;
    j.report = &report_;
    j.timings = &timings_;
    j.proxy = [](const std::string& url) { return smartProxy(url); };
    return j;
  }

  // A failed pack ends the download; a cancelled one ends it as cancelled.
  void packFailed(const TransferError& e, const std::string& prefix) {
    if (e.cancelled() || cancelled()) {
      emitCancelled();
      return;
    }
    fail(prefix + e.what());
  }

  // Unknown pack ids are only logged. The steps run in this order: extern pack, dictionaries for
  // model ids that begin with "kokoro", ostrel pack, a cancel check, then the Qwen3-ASR pack. base
  // is the current mirror's URL after any fail-over in fetchTask.
  bool installPacks(const ManifestModel& model) {
    for (const auto& id : model.requires_)
      if (!manifest_->voicePacks.count(id))
        log::debug("[Download] WARNING: {} requires unknown voice pack \"{}\", skipping", req_.modelId, id);
    for (const auto& id : model.options)
      if (!manifest_->voicePacks.count(id))
        log::debug("[Download] WARNING: {} declares unknown option \"{}\", skipping", req_.modelId, id);
    const stdfs::path root(req_.folder);
    const std::string base = mirrors_.at(mirror_);
    PackJob job = packJob();

    if (needs(model, "extern") && manifest_->voicePacks.count("extern") &&
        !packPresent("extern", "extern voice pack")) {
      log::debug("[Download] Starting extern voice pack download...");
      try {
        downloadExternVoices(job, base, mirror_, root, done_, total_);
        log::debug("[Download] extern voice pack download finished");
      } catch (const TransferError& e) {
        log::debug("[Download] Extern voice pack failed: {}", e.what());
        packFailed(e, "Voice pack download failed: ");
        return false;
      }
    }

    if (req_.modelId.rfind("kokoro", 0) == 0) {
      log::debug("[Download] dict phase: cancelled={}, downloadZhDict={}, downloadJaDict={}", cancelled(), req_.zhDict,
                 req_.jaDict);
      const std::pair<bool, const char*> dicts[] = {{req_.zhDict, "kokoro-dict-zh"}, {req_.jaDict, "kokoro-dict-ja"}};
      for (const auto& [wanted, id] : dicts) {
        if (!wanted) continue;
        const char* lang = std::string(id) == "kokoro-dict-zh" ? "Chinese" : "Japanese";
        try {
          downloadKokoroDict(job, mirror_, root, id, done_, total_);
          log::debug("[Download] {} dictionary download finished", lang);
        } catch (const TransferError& e) {
          if (e.cancelled() || cancelled()) {
            log::debug("[Download] {} dictionary cancelled", lang);
            emitCancelled();
            return false;
          }
          // A dictionary that fails is not fatal: the download goes on without it, and only a
          // cancel ends it.
          log::debug("[Download] {} dictionary download failed: {}", lang, e.what());
        }
      }
    }

    if (needs(model, "ostrel") && manifest_->voicePacks.count("ostrel") &&
        !packPresent("ostrel", "ostrel voice pack")) {
      log::debug("[Download] Starting ostrel voice pack download...");
      try {
        downloadOstrelVoices(job, base, mirror_, root, done_, total_);
        log::debug("[Download] ostrel voice pack download finished");
      } catch (const TransferError& e) {
        log::debug("[Download] Ostrel voice pack failed: {}", e.what());
        packFailed(e, "Voice pack download failed: ");
        return false;
      }
    }

    // The dictionary loop swallows errors and a pack step may be skipped. This catches a stop
    // requested since the last transfer before the ASR step and before complete() records the
    // model.
    if (cancelled()) {
      emitCancelled();
      return false;
    }

    if (needs(model, "qwen3-asr") && manifest_->voicePacks.count("qwen3-asr")) {
      bool present = packProbePresentAt(root, manifest_->voicePacks.at("qwen3-asr").installedProbe);
      if (!present)
        if (auto at = findInstalledPack(*manifest_, "qwen3-asr")) {
          present = true;
          log::debug("[Download] Qwen3-ASR model found at: {}", (*at / "qwen3-asr").string());
        }
      log::debug("[Download] Qwen3-ASR model installed: {} (path={})", present, (root / "qwen3-asr").string());
      if (!present) {
        log::debug("[Download] Starting Qwen3-ASR model download...");
        try {
          downloadQwen3ASR(job, base, mirror_, root);
          log::debug("[Download] Qwen3-ASR model download finished");
        } catch (const TransferError& e) {
          log::debug("[Download] Qwen3-ASR download failed: {}", e.what());
          packFailed(e, "ASR model download failed: ");
          return false;
        }
      }
    }
    return true;
  }

  // Past the folder record, the files are in place and known whatever else
  // the catalogue does: a mirror record or voice import that fails is logged
  // and the download still completes (the voice rows are repaired on the
  // next start).
  template <typename Step>
  static void catalogueStep(const char* what, Step step) {
    try {
      step();
    } catch (const DbError& e) {
      log::debug("[DownloadModel] {} failed: {}", what, e.what());
    }
  }

  // The records first, so a page that applies on hearing "complete" finds the
  // model where it was downloaded. Without the folder record the program
  // would not know where the model is, so a download whose record cannot be
  // written ends with an error, not "complete"; a new request finds the files
  // in place and only writes the record. The catalogue's busy timeout already
  // waits out a writer that holds it briefly.
  void complete(const ManifestModel& model) {
    try {
      saveModelDownloadPath(req_.modelId, req_.folder);
    } catch (const DbError& e) {
      fail(std::string("failed to record download folder: ") + e.what());
      return;
    }
    catalogueStep("download mirror record", [&] { saveModelDownloadMirror(req_.modelId, mirror_); });
    recordSupportDirsAt(req_.folder);
    const bool ext = needs(model, "extern"), ost = needs(model, "ostrel");
    if (ext) {
      log::debug("[DownloadModel] rebuilding extern voice rows...");
      catalogueStep("extern voice rebuild", [] { reinitDBWithExternVoices(); });
    }
    if (ost) {
      log::debug("[DownloadModel] syncing ostrel voice rows...");
      catalogueStep("ostrel voice sync", [] { syncOstrelVoices(); });
    }
    // The event is sent once even when both packs were touched.
    if (ext || ost) app_.emit("voices:updated", nullptr);
    log::debug("[DownloadModel] emitting model:download-complete for {}", req_.modelId);
    app_.emit("model:download-complete", req_.modelId);
    const double secs = secondsSinceStart();
    // total_ counts the tier's listed files, including those skipped or linked, so this is the
    // tier's size over the elapsed time. For example, 524288000 bytes in 50 s gives 500 / 50 = 10
    // MB/s.
    const double speed = secs > 0 ? static_cast<double>(total_) / 1048576.0 / secs : 0.0;
    log::debug("[DownloadModel] Download completed successfully in {:.2f}s, speed: {:.2f} MB/s", secs, speed);
    trackModelDownloadSuccess(req_.modelId, label_, total_, secs, speed);
  }

  App& app_;
  DownloadRequest req_;
  std::shared_ptr<const Manifest> manifest_;
  std::map<std::string, std::string> mirrors_;
  DownloadTimings timings_;
  std::shared_ptr<std::stop_source> stop_;
  std::stop_token cancel_;
  DownloadReporter report_;
  // The mirror in use. chooseMirror sets it, and fetchTask moves it to whichever mirror last
  // succeeded.
  std::string mirror_;
  std::string label_;  // the manifest's name of the model, for telemetry
  std::vector<Task> tasks_;
  int64_t total_ = 0, done_ = 0;
  // Maps sha256 to the first local path placed with that hash in this run.
  std::map<std::string, stdfs::path> byHash_;
  Clock::time_point started_;
};

// The size of the file at p, when there is a regular one.
std::optional<int64_t> regularSize(const stdfs::path& p) {
  std::error_code ec;
  if (!stdfs::is_regular_file(stdfs::symlink_status(p, ec))) return std::nullopt;
  const auto n = stdfs::file_size(p, ec);
  if (ec) return std::nullopt;
  return static_cast<int64_t>(n);
}

}  // namespace

// A file of exactly its listed size counts 0. Otherwise the file counts its size minus the bytes
// of its partial file. For example, size 100 with a 40-byte partial gives 60, and a 120-byte
// partial gives the full 100. A hash is marked counted before the size check, so later copies
// count 0 even when the first copy was complete.
int64_t bytesLeftToFetch(const ManifestModel& model, const ManifestTier& tier, const stdfs::path& folder) {
  int64_t left = 0;
  std::set<std::string> counted;  // a file listed in several variants is fetched once and linked
  for (const auto& [name, files] : tier.variantFiles) {
    std::string localDir;
    if (auto it = model.variants.find(name); it != model.variants.end()) localDir = it->second.localDir;
    for (const auto& f : files) {
      const int64_t size = std::max<int64_t>(f.size, 0);
      if (!f.sha256.empty() && !counted.insert(f.sha256).second) continue;
      const stdfs::path local = folder / localDir / f.path;
      if (regularSize(local) == size) continue;
      const int64_t partial = regularSize(partialPath(local)).value_or(0);
      left += partial < size ? size - partial : size;
    }
  }
  return left;
}

// This climbs to the nearest existing ancestor. For example, for a missing /home/u/models/new it
// tries /home/u/models. It stops at the root or at any error other than ENOENT or ENOTDIR;
// downloadModel then skips its space check. f_bavail counts the blocks open to an unprivileged
// user.
std::optional<uint64_t> freeBytesAt(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::path p = stdfs::absolute(folder, ec);
  if (ec) return std::nullopt;
  // The folder may not exist yet: the file system it will be made on.
  for (;;) {
    struct statvfs st {};
    if (::statvfs(p.c_str(), &st) == 0) return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    if ((errno != ENOENT && errno != ENOTDIR) || !p.has_relative_path()) return std::nullopt;
    p = p.parent_path();
  }
}

// For example, for a = 1048577 and b = 1048576, if humanSize prints both alike: the larger is 1024
// KB or more, so the unit is MB. "1.0", "1.00" and "1.000 MB" still match, so the result is
// "1048577 bytes" and "1048576 bytes".
std::pair<std::string, std::string> distinctSizes(uint64_t a, uint64_t b) {
  std::pair<std::string, std::string> out{humanSize(a), humanSize(b)};
  if (out.first != out.second || a == b) return out;
  // Both rounded alike (so both are 1 KB or more): more decimals in the unit
  // of the larger, then the exact byte counts.
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  double scale = 1024;
  size_t unit = 0;
  // The unit stops at TB however large the values are.
  while (static_cast<double>(std::max(a, b)) / scale >= 1024 && unit + 1 < std::size(kUnits)) {
    scale *= 1024;
    ++unit;
  }
  for (int decimals = 1; decimals <= 3; ++decimals) {
    out = {fmt::format("{:.{}f} {}", static_cast<double>(a) / scale, decimals, kUnits[unit]),
           fmt::format("{:.{}f} {}", static_cast<double>(b) / scale, decimals, kUnits[unit])};
    if (out.first != out.second) return out;
  }
  return {std::to_string(a) + " bytes", std::to_string(b) + " bytes"};
}

namespace {

// With emit false the page gets no error event, which is used when a download is already running
// for the model; the caller still gets the OpError.
[[noreturn]] void refuse(App& app, const std::string& modelId, const std::string& text, bool emit = true) {
  log::debug("[DownloadModel] Error: {}", text);
  if (emit) app.emit("model:download-error", errorPayload(modelId, text));
  throw OpError(text);
}

}  // namespace

void DownloadReporter::progress(const std::string& fileName, int fileIndex, int fileCount, int64_t bytesDown,
                                int64_t bytesTotal, bool force) {
  const auto now = Clock::now();
  // The first call and forced calls always go out. For example, with a gap of 250 ms, unforced
  // calls at 0, 100 and 300 ms send only the ones at 0 and 300.
  if (!force && last != Clock::time_point{} && now - last < gap) return;
  last = now;
  const double pct = bytesTotal > 0 ? static_cast<double>(bytesDown) / static_cast<double>(bytesTotal) * 100.0 : 0.0;
  // A fileIndex of 0 sends the event but writes no log line.
  if (fileIndex > 0)
    log::debug("[DownloadModel] Progress: {}/{} files, {:.1f}% ({})", fileIndex, fileCount, pct, fileName);
  json p = json::object();
  p["modelId"] = modelId;
  p["tier"] = tier;
  p["fileName"] = fileName;
  p["fileIndex"] = fileIndex;
  p["fileCount"] = fileCount;
  p["bytesDown"] = bytesDown;
  p["bytesTotal"] = bytesTotal;
  p["overallPct"] = pct;
  if (app) app->emit("model:download-progress", p);
}

// Every check runs on the caller's thread and throws OpError before any thread starts. The
// manifest is copied into a shared_ptr, so the worker does not depend on the caller's copy staying
// alive.
void downloadModel(App& app, const DownloadRequest& request, const Manifest& manifest, const DownloadTimings& timings) {
  log::debug("[DownloadModel] Called: modelID={}, tier={}, mirror={}, downloadPath={}", request.modelId, request.tier,
             request.mirror, request.folder);
  DownloadRequest req = request;
  if (req.folder.empty()) req.folder = modelsBasePath().string();
  auto model = manifest.models.find(req.modelId);
  if (model == manifest.models.end()) refuse(app, req.modelId, "unknown model: " + req.modelId);
  if (!model->second.tiers.count(req.tier)) refuse(app, req.modelId, "unknown tier: " + req.tier);
  std::string mirrorProblem;
  auto mirrors = configuredMirrors(manifest.mirrors, &mirrorProblem);
  // A settings file that could not be read is the reason, not a missing setting.
  if (mirrors.empty()) refuse(app, req.modelId, mirrorProblem.empty() ? noMirrorText() : mirrorProblem);
  if (req.source.empty()) req.source = "manual";
  // Refused before a byte is written: a download that fills the disk fails
  // anyway, and leaves the disk too full for anything else to be saved.
  const int64_t left = bytesLeftToFetch(model->second, model->second.tiers.at(req.tier), req.folder);
  // When the free space cannot be read, the download is not refused.
  if (const auto free = freeBytesAt(req.folder); free && *free < static_cast<uint64_t>(left)) {
    const auto [needs, has] = distinctSizes(static_cast<uint64_t>(left), *free);
    refuse(app, req.modelId,
           fmt::format("not enough free disk space: the download needs {}, {} is free in {}", needs, has, req.folder));
  }

  auto stop = std::make_shared<std::stop_source>();
  Registry& r = registry();
  {
    std::lock_guard l(r.m);
    // Two workers must never write the same files.
    if (r.running.count(req.modelId))
      refuse(app, req.modelId, "download already in progress for model " + req.modelId, false);
    // The entry is registered under the lock in the same step as the check, so two calls cannot
    // both pass it.
    r.running[req.modelId] = stop;
    ++r.workers;
  }
  auto kept = std::make_shared<const Manifest>(manifest);
  // app is captured by reference, so it must outlive every worker. waitForDownloads lets shutdown
  // wait for them.
  std::thread([&app, req, kept, mirrors, timings, stop] {
    try {
      Worker(app, req, kept, mirrors, timings, stop).run();
    } catch (const std::exception& e) {
      app.emit("model:download-error", errorPayload(req.modelId, e.what()));
    }
    Registry& reg = registry();
    std::lock_guard l(reg.m);
    // Only this download's own entry: a later one for the same model may be registered.
    if (auto it = reg.running.find(req.modelId); it != reg.running.end() && it->second == stop) reg.running.erase(it);
    --reg.workers;
    reg.idle.notify_all();
  }).detach();
}

void cancelDownload(App&, const std::string& modelId) {
  log::debug("[CancelDownload] called with modelID=\"{}\"", modelId);
  std::shared_ptr<std::stop_source> stop;
  {
    Registry& r = registry();
    std::lock_guard l(r.m);
    // The entry is taken out at once, so a new download of the same model can be registered while
    // this worker winds down. The worker's own erase compares stop sources and leaves the new
    // entry alone.
    if (auto it = r.running.find(modelId); it != r.running.end()) {
      stop = it->second;
      r.running.erase(it);
    }
  }
  if (!stop) {
    log::debug("[CancelDownload] no active download found for {} (map has no entry)", modelId);
    throw OpError("no active download for model " + modelId);
  }
  // request_stop runs outside the lock, as the registry requires.
  stop->request_stop();
  log::debug("[CancelDownload] cancel() called for {}", modelId);
  trackModelDownloadInterrupted(modelId, "user_cancel");
}

// Cancelled downloads are absent here even while their threads are still ending; waitForDownloads
// counts those.
std::vector<std::string> activeDownloadIds() {
  Registry& r = registry();
  std::lock_guard l(r.m);
  std::vector<std::string> ids;
  for (const auto& [id, _] : r.running) ids.push_back(id);
  return ids;
}

// Returns true once no worker thread is left, or false when the limit passes first.
bool waitForDownloads(std::chrono::milliseconds limit) {
  Registry& r = registry();
  std::unique_lock l(r.m);
  return r.idle.wait_for(l, limit, [&] { return r.workers == 0; });
}

void bindDownloads(Bindings& b) {
  // The page's arguments arrive in this order: id, tier, mirror, folder, Chinese dictionary,
  // Japanese dictionary, source. An empty folder or source is filled in by downloadModel.
  b.add("DownloadModel", [](App& app, std::string id, std::string tier, std::string mirror, std::string dir, bool zh,
                            bool ja, std::string source) {
    const Manifest* m = nullptr;
    try {
      m = &loadManifest();
    } catch (const OpError& e) {
      // refuse emits the error event and throws, so m is never used as null below.
      refuse(app, id, std::string("failed to load manifest: ") + e.what());  // the page's download row shows it
    }
    downloadModel(app, DownloadRequest{id, tier, mirror, dir, zh, ja, source}, *m);
  });
  b.add("CancelDownload", [](App& app, std::string id) { cancelDownload(app, id); });
}

}  // namespace pell
