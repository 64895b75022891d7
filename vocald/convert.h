#pragma once
// Document conversion: office files, e-books and web pages through pandoc and
// the catdoc family, OOXML through zip+XML, PDFs page by page through poppler
// with tesseract for pages without a text layer. Uploads live in private
// folders under a work root that only this user can enter.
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

class Converter {
 public:
  // workRoot: a folder owned by this user with mode 0700 (made when missing).
  explicit Converter(std::string workRoot) : root_(std::move(workRoot)) {}
  bool prepare(std::string& err);
  const std::string& root() const { return root_; }

  Reply convert(const std::string& filename, const std::string& data);
  Reply pdfInfo(const std::string& filename, const std::string& data);
  Reply pdfPage(const std::string& sessionId, const std::string& page, const std::string& ocrLanguage);
  Reply pdfDone(const std::string& sessionId);

  // Text of the slides of a .pptx or the sheets of a .xlsx; error text on failure.
  static bool ooxmlText(const std::string& path, const std::string& ext, std::string& text, std::string& err);

 private:
  bool ocrLanguageInstalled(const std::string& code, std::string& installedList);
  void sweepOldSessions();

  std::string root_;
  std::mutex langMu_;
  std::set<std::string> langs_;
};

// Private work root for this user: $TMPDIR (or /tmp)/vocald-<uid>.
std::string defaultWorkRoot();

}  // namespace vocald
