#pragma once
// Resumable download of one remote file to one local path: resume with a
// ranged GET, stall detection, SHA-256 verification, cancellation.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

namespace pell {

// A failed transfer. cancelled() survives wrapping (see wrapped()), so the
// worker can tell a user's cancel from a network failure after any prefix.
class TransferError : public std::runtime_error {
 public:
  explicit TransferError(const std::string& what, bool cancelled = false)
      : std::runtime_error(what), cancelled_(cancelled) {}
  bool cancelled() const { return cancelled_; }
  // "prefix: <this text>" keeping the cancelled flag.
  TransferError wrapped(const std::string& prefix) const { return TransferError(prefix + ": " + what(), cancelled_); }

 private:
  bool cancelled_;
};

// The text of a cancelled transfer.
inline constexpr const char* kCancelledText = "context canceled";

// Proxy for one request URL: a proxy URL, "" for a direct connection. It may
// throw TransferError to fail the request (an unusable proxy setting).
using ProxyChooser = std::function<std::string(const std::string& url)>;

struct TransferLimits {
  std::chrono::milliseconds connect{15000};  // TCP and TLS set-up
  std::chrono::milliseconds headers{30000};  // request sent -> status line and headers
  std::chrono::milliseconds stall{30000};    // longest silence inside the body
  int maxRedirects = 10;
};

// Bytes now in the destination file (resume offset included), after each chunk.
using ByteProgress = std::function<void(int64_t bytesInFile)>;

struct FileDownload {
  std::string url;
  std::filesystem::path dest;  // its folder must exist
  int64_t expectedSize = 0;    // 0: not known (any non-empty answer is complete)
  std::string expectedSha256;  // empty: verification off
  ByteProgress progress;       // optional, called on the calling thread
  ProxyChooser proxy;          // empty: always direct
  TransferLimits limits;
};

// Brings dest to the complete file, asking only for what an earlier attempt
// left missing. The transfer writes partialPath(dest) and renames it to dest
// once verified, so dest only ever holds a complete file. Returns normally when dest holds the complete file (verified
// when a SHA-256 is given). Throws TransferError:
//   "HTTP <code>" for a status other than 200/206 (a 416 to a resume request
//     also deletes the partial file, so the next attempt starts over),
//   "bad Content-Range \"<value>\" for bytes=<offset>-" for a 206 whose range
//     does not start at the requested offset (0 when none was asked) or whose
//     total is not the expected size; nothing of it is written and the partial
//     file is deleted, so the next attempt starts over,
//   "download larger than expected: <path>" when the answer brings more than
//     the expected size; writing stops at that size and the file is deleted,
//   "write <partial file>: <reason>" when it cannot be written; for want of
//     disk space ("No space left on device") the partial file is deleted, so
//     that it does not keep the disk full,
//   "download stalled: no data received for <30s>", transport failures,
//   "download verification failed: <path>" / "resumed download verification
//     failed: <path>" (the file is deleted),
//   kCancelledText with cancelled() when the token fires; answered within a
//     fraction of a second, the partial file kept for a later resume.
// Makes at most one request (plus redirect hops), none when dest is already
// complete and verified.
void downloadFile(std::stop_token cancel, const FileDownload& job);

// A Content-Range value "bytes FIRST-LAST/TOTAL" (TOTAL "*" when the server
// does not know it).
struct ContentRange {
  int64_t first = 0, last = 0;
  std::optional<int64_t> total;
};

// Parses a Content-Range value; nullopt for any other form, for LAST < FIRST
// and for LAST >= TOTAL. Blanks around the value are ignored. Never throws.
std::optional<ContentRange> parseContentRange(std::string_view value);

// Whether a 206 answer's Content-Range value fits a request from `offset`: it
// parses, starts exactly at the offset and, when both are known, its total is
// the expected size (expectedSize 0: unknown). Never throws.
bool contentRangeFits(std::string_view value, int64_t offset, int64_t expectedSize);

// Where an unfinished transfer of dest is kept: dest + ".part". This and durationText never fail.
std::filesystem::path partialPath(const std::filesystem::path& dest);

// Go-style duration text: "30s", "1.5s", "250ms".
std::string durationText(std::chrono::milliseconds d);

}  // namespace pell
