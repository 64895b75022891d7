#pragma once
// Document conversion: office files, e-books and web pages through pandoc and
// the catdoc family, OOXML through zip+XML, PDFs page by page through poppler
// with tesseract for pages without a text layer. Uploads live in private
// folders under a work root that only this user can enter, for as long as
// their conversion (or PDF session) runs. Every tool runs within a time,
// output and memory bound; a conversion answers at most kMaxConvertedText
// bytes of text, and a zip-based document that declares more than
// kMaxUnpackedSize bytes of contents is refused before any tool reads it.
#include <cstddef>
#include <cstdint>
#include <mutex>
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
// The address space each conversion tool may take (4 GiB).
inline constexpr uint64_t kToolMemory = uint64_t{4} << 30;

class Converter {
 public:
  // workRoot: a folder owned by this user with mode 0700 (made when missing).
  explicit Converter(std::string workRoot) : root_(std::move(workRoot)) {}
  ~Converter();
  // Makes the work root when missing and checks that it is private. When no
  // other server uses it, removes the conversion and PDF session folders
  // that an earlier run left (a crash, a kill); entries that are not such
  // folders (a link among them) are left alone. False with a reason when
  // the root is unusable.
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
  void sweepOldSessions();
  // Folders of this server's conversions and sessions (paths under root_).
  void track(const std::string& dir);
  void removeTracked(const std::string& dir);

  std::string root_;
  std::mutex langMu_;
  std::set<std::string> langs_;
  std::mutex dirsMu_;
  std::set<std::string> dirs_;
  int lockFd_ = -1;  // the work root itself, share-locked while this server runs
};

// Private work root for this user: $TMPDIR (or /tmp)/vocald-<uid>.
std::string defaultWorkRoot();

}  // namespace vocald
