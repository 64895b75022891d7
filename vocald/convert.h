#pragma once
// Document conversion: office files, e-books and web pages through pandoc and
// the catdoc family, OOXML through zip+XML, PDFs page by page through poppler
// with tesseract for pages without a text layer. Uploads live in private
// folders under a work root that only this user can enter, for as long as
// their conversion (or PDF session) runs. Every tool runs within a time,
// output and memory bound and ends with the server; a conversion answers at
// most kMaxConvertedText bytes of text in at most kMaxAnswer bytes, and a
// zip-based document that declares more than kMaxUnpackedSize bytes of
// contents, or more than kMaxArchiveEntries entries, is refused before any
// tool reads it.
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace vocald {

struct Reply {
  int status = 200;
  std::string body;
  std::string type = "application/json";
};

Reply textReply(int status, std::string msg);

// The most text one conversion may answer: the most the program reads of a
// source document (128 MiB).
inline constexpr size_t kMaxConvertedText = size_t{128} << 20;
// The most a zip-based document (docx, epub, odt, pptx, xlsx) may declare
// that its entries unpack to, all together (256 MiB).
inline constexpr uint64_t kMaxUnpackedSize = uint64_t{256} << 20;
// The most entries a zip-based document may have: what a zip archive holds
// without its 64-bit extension, far more than any document is made of.
inline constexpr uint64_t kMaxArchiveEntries = 65535;
// The largest answer the program reads from a conversion (256 MiB): text whose
// JSON form (control characters escaped to six bytes each) would be larger
// is refused.
inline constexpr size_t kMaxAnswer = size_t{256} << 20;
// The address space each conversion tool may take (4 GiB).
inline constexpr uint64_t kToolMemory = uint64_t{4} << 30;

// The address space a conversion tool runs under, given the limit in force
// for the server (its soft and hard RLIMIT_AS, RLIM_INFINITY for none):
// kToolMemory, or a lower limit already in force (a user's `ulimit -v`),
// which the tool could not raise. Never fails.
uint64_t toolMemoryBound(const rlimit& inForce);

class Converter {
 public:
  // workRoot: the folder to work in, made when missing (see prepare).
  explicit Converter(std::string workRoot) : root_(std::move(workRoot)) {}
  ~Converter();
  // Settles the work root, once, before the first conversion. The folders
  // that lead to it must be ones that no other account can change (each
  // owned by this user or root, and writable by no one else unless sticky).
  // The root itself is made with mode 0700, or taken when it is a folder of
  // this user's (made private again); when the name is taken by something
  // else (another account's folder, a link), a new private folder under that
  // name with an unguessable ending is used instead, and removed when the
  // server ends. When no other server uses the root, removes the conversion
  // and PDF session folders that an earlier run left (a crash, a kill), and
  // the unguessable roots of earlier runs; entries that are not such
  // folders, links and mount points are left alone. False with a reason when
  // no private root can be had: every conversion is then refused.
  bool prepare(std::string& err);
  const std::string& root() const { return root_; }
  // Removes the folders of the conversions and PDF sessions under way, for a
  // server that is ending. Never fails.
  void removeWorkFiles();

  Reply convert(const std::string& filename, const std::string& data);
  Reply pdfInfo(const std::string& filename, const std::string& data);
  Reply pdfPage(const std::string& sessionId, const std::string& page, const std::string& ocrLanguage);
  Reply pdfDone(const std::string& sessionId);

  enum class OoxmlResult { ok, failed, tooLarge };
  // Text of the slides of a .pptx or the sheets of a .xlsx: tooLarge once
  // the text would pass maxText bytes; failed with the reason in err.
  static OoxmlResult ooxmlText(const std::string& path, const std::string& ext, size_t maxText, std::string& text,
                               std::string& err);

 private:
  bool ocrLanguageInstalled(const std::string& code, std::string& installedList);
  // The answer to a request while there is no private work root, if so.
  std::optional<Reply> unavailable() const;
  bool openPrivateRoot();
  // Removes the leftovers in the root (older than maxAge, when given); the
  // caller holds the root's lock alone.
  void sweepLeftovers(std::optional<std::chrono::hours> maxAge);
  void sweepOldSessions();
  // Folders of this server's conversions and sessions (paths under root_).
  void track(const std::string& dir);
  void removeTracked(const std::string& dir);

  std::string root_;
  std::string unavailable_ = "the work folder is not ready";  // why there is no work root; empty once prepared
  bool ownRoot_ = false;  // the root is this server's alone (an unguessable name), removed at its end
  std::mutex langMu_;
  std::set<std::string> langs_;
  std::mutex dirsMu_;
  std::set<std::string> dirs_;
  int lockFd_ = -1;  // the work root itself, share-locked while this server runs
};

// The work root this user's servers share: $XDG_RUNTIME_DIR/vocald when
// XDG_RUNTIME_DIR is a private folder of this user's, else $TMPDIR (or
// /tmp)/vocald-<uid>.
std::string defaultWorkRoot();

}  // namespace vocald
