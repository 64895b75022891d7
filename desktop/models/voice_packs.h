#pragma once
// Installing the packs a model needs besides its own files: the system voice
// pack, the Ostrel voice pack, the speech-recognition model and the Kokoro
// dictionaries. Each is one archive fetched, unpacked and checked.
#include <cstdint>
#include <filesystem>
#include <map>
#include <stop_token>
#include <string>

#include "models/download_worker.h"
#include "models/file_download.h"

namespace pell {

// What a pack installation borrows from the running download.
struct PackJob {
  std::stop_token cancel;
  const Manifest* manifest = nullptr;
  const std::map<std::string, std::string>* mirrors = nullptr;  // configured base URLs
  DownloadReporter* report = nullptr;
  const DownloadTimings* timings = nullptr;
  ProxyChooser proxy;
};

// Each throws TransferError on failure; cancelled() is set when the download
// was cancelled (the remaining attempts are not made). Texts: "<pack> not found
// in manifest", "create voices dir: ...", "no remoteFile or remoteFiles defined
// for ...", "download extern voices: ...", "extract: ...", "rename data_extern
// to data: ...", "ostrel voice pack extraction verification failed: ...",
// "qwen3-asr extraction verification failed: ...", "download <pack>: ...".
void downloadExternVoices(const PackJob& job, const std::string& baseURL, const std::string& mirrorId,
                          const std::filesystem::path& root, int64_t done, int64_t total);
void downloadOstrelVoices(const PackJob& job, const std::string& baseURL, const std::string& mirrorId,
                          const std::filesystem::path& root, int64_t done, int64_t total);
void downloadQwen3ASR(const PackJob& job, const std::string& baseURL, const std::string& mirrorId,
                      const std::filesystem::path& root);
// Tries the given mirror, then the others (2 attempts each); a no-op when the
// dictionary's marker file is already there.
void downloadKokoroDict(const PackJob& job, const std::string& mirrorId, const std::filesystem::path& root,
                        const std::string& packId, int64_t done, int64_t total);

// Notes a download folder as soon as a download into it starts, so that the
// start-up sweep covers it even when the download never completes and its
// folder is never recorded (killed midway). The default models folder needs
// no note. The note is kept in the application data folder until the next
// sweep; a failure to write it is logged. Never fails.
void noteDownloadFolder(const std::filesystem::path& folder);

// Removes the staging folders that pack extractions killed midway left in the
// folders packs unpack into, under the default models folder, every recorded
// download folder and every noted one, then drops the notes. For the
// program's start, before any download runs; never fails.
void removeStalePackStaging();

}  // namespace pell
