#pragma once
// Model downloads: the registry of running downloads, the bound start and
// cancel operations, and the background worker that fetches a tier's files,
// the packs the model needs, and writes the install records.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "models/file_download.h"
#include "models/model_store.h"

namespace pell {

struct App;
class Bindings;

// Timings of a download; tests shorten them.
struct DownloadTimings {
  TransferLimits limits;
  std::chrono::milliseconds retryPause{2000};  // between two attempts at one file
  std::chrono::milliseconds progressGap{60};   // at most one progress event per gap (under 20/s)
};

struct DownloadRequest {
  std::string modelId, tier, mirror, folder;  // folder "": the default models folder
  bool zhDict = false, jaDict = false;
  std::string source;  // telemetry label; "manual" when empty
};

// What a running download reports to the page; the worker's own events go
// through it so a pack installation can add its progress.
struct DownloadReporter {
  App* app = nullptr;
  std::string modelId, tier;
  std::chrono::milliseconds gap{60};
  std::chrono::steady_clock::time_point last{};
  // model:download-progress; dropped when the last one went out less than a
  // gap ago, unless forced (the last event of a file or archive).
  void progress(const std::string& fileName, int fileIndex, int fileCount, int64_t bytesDown, int64_t bytesTotal,
                bool force);
};

// Bytes that a download of the tier into folder still has to fetch: each
// distinct file once (one listed in several variants is linked), less a
// complete file of the listed size already there, or what its partial
// download holds. Never fails.
int64_t bytesLeftToFetch(const ManifestModel& model, const ManifestTier& tier, const std::filesystem::path& folder);

// Free bytes for an unprivileged writer on the file system of folder (or of
// its nearest existing parent); nullopt when that cannot be told.
std::optional<uint64_t> freeBytesAt(const std::filesystem::path& folder);

// Two byte counts as texts that differ whenever the counts do: as humanSize
// writes them, else with more decimals, else in bytes. Never fails.
std::pair<std::string, std::string> distinctSizes(uint64_t a, uint64_t b);

// Checks the request, registers it and starts the worker on its own thread.
// Throws OpError (after emitting model:download-error) with "failed to load
// manifest: ...", "unknown model: <id>", "unknown tier: <tier>", the text of
// noMirrorText() when no mirror has a base URL, "not enough free disk space:
// the download needs <size>, <size> is free in <folder>" when the file system
// holds less than bytesLeftToFetch (nothing is written then), or "download
// already in progress for model <id>". The manifest is copied for the worker, which notes
// the download folder for the start-up sweep as it starts
// (noteDownloadFolder). The error texts of its retry and error events and of
// its failure telemetry carry no credentials (log::redactCredentials). A
// download whose folder record cannot be written ends with the error "failed
// to record download folder: <reason>" instead of model:download-complete.
void downloadModel(App& app, const DownloadRequest& req, const Manifest& manifest, const DownloadTimings& timings = {});

// Cancels the model's running download; throws OpError("no active download for
// model <id>") when none runs. Does not wait for the worker.
void cancelDownload(App& app, const std::string& modelId);

// Model ids with a running download; never fails.
std::vector<std::string> activeDownloadIds();

// Waits until no worker runs (tests and shut-down); false when the limit passed.
bool waitForDownloads(std::chrono::milliseconds limit);

// Registers this file's operations with the page's bindings (core/bindings.h).
void bindDownloads(Bindings& b);

}  // namespace pell
