#pragma once
// Unpacking a downloaded pack archive (libzip) under one folder.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace pell {

// A pack's entries may unpack to at most this many times the archive's size:
// voice files, model weights and dictionaries compress far less, while a
// compression bomb expands a thousandfold.
inline constexpr int64_t kMaxPackExpansion = 16;

// An archive refused for what it holds (an entry leading out of the folder, or
// a compression bomb): unpacking it again would be refused again.
struct ArchiveRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ExtractOptions {
  int64_t maxBytes = 0;           // total bytes the entries may unpack to
  std::vector<std::string> last;  // paths under dest put in place after every other file
};

// The options of a pack archive whose manifest lists `listedSize` bytes (0:
// not listed, the archive's own size counts instead): at most
// kMaxPackExpansion times that, in total. Never fails (an archive that cannot
// be examined gets a limit of 0 and fails to extract).
ExtractOptions packExtractOptions(int64_t listedSize, const std::filesystem::path& archive);

// Unpacks every entry of the archive under dest. The entries are unpacked into
// a staging folder inside dest first and moved into dest only once every one
// of them was unpacked within the limit, so a refused or interrupted
// extraction leaves nothing in dest (a staging folder that no running
// extraction owns is removed by the next extraction into dest, see
// removeStaleStaging). Moving in, files replace files of the same name and
// folders merge with existing ones; nothing else in dest is removed; the paths in options.last move after all others,
// so a file whose presence marks the pack installed appears only when the rest is in place. Every entry stays inside
// dest: a name that is absolute or leads out through ".." fails with "zip slip detected: <name>", and nothing is
// written through a link already in dest. The entries' sizes, as declared and
// as unpacked, must stay within options.maxBytes in total, or the extraction
// fails with "zip bomb detected: <name>" (the entry that passes the limit).
// Entries are written as regular files (a stored link becomes a file holding
// its target text), with the stored permission bits limited to 0777 (0644
// when the archive stores none). Throws std::runtime_error: "open zip: ...",
// "zip slip detected: ...", "zip bomb detected: ...", "mkdir: ...", "create
// file <path>: ...", "open zip entry <name>: ...", "extract <name>: ..."; the
// zip slip and zip bomb refusals as ArchiveRefused.
void extractZip(const std::filesystem::path& archive, const std::filesystem::path& dest, const ExtractOptions& options);

// The staging folder of one extraction, made empty in dest and owned by this
// process until dropped, when it is removed with whatever is left in it.
// Throws std::runtime_error "mkdir: <reason>".
class StagingFolder {
 public:
  explicit StagingFolder(const std::filesystem::path& dest);
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Removes the staging folders in dest (not below it) that no running
// extraction owns: those of a process that no longer runs (killed midway),
// and those named with this process's id that no StagingFolder of this run
// holds (left by an earlier run that got the same id). Never fails.
void removeStaleStaging(const std::filesystem::path& dest);

}  // namespace pell
