#pragma once
// Conversion of documents to text by the speech server: whole files through
// "/convert", PDFs page by page (with a text-recognition language) through
// "/convert/pdf/*", recovering when the server goes down midway.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/endpoint.h"

namespace pell {

using PageProgressFn = std::function<void(int done, int count)>;

// Conversion through the speech server. Both read the file through
// readSourceDocument (documents/source_document.h), throwing its fs::ReadError,
// and throw std::runtime_error with the conversion's error. A PDF page the
// server fails on is left out; `skipped`, when given, receives its number (from 1).
// `missingOcr`, when given, receives the recognition languages asked for that the
// server has not installed (scanned pages were recognised without them), once each.
std::string convertViaServer(const SpeechServerSource& server, const std::string& path);
std::string convertPDFPaged(const SpeechServerSource& server, const std::string& path, const std::string& ocrLang,
                            const PageProgressFn& onPage, std::vector<int64_t>* skipped = nullptr,
                            std::vector<std::string>* missingOcr = nullptr);

// Waits and limits of the conversation (tests shorten them).
struct ConversionLimits {
  std::chrono::milliseconds convertTimeout{std::chrono::seconds(600)};     // one "/convert"
  std::chrono::milliseconds pdfRequestTimeout{std::chrono::seconds(120)};  // each PDF request
  std::chrono::milliseconds healthInterval{std::chrono::seconds(2)};
  std::chrono::milliseconds healthTimeout{std::chrono::seconds(2)};
  // How long a lost server may take to come back before the PDF fails.
  std::chrono::milliseconds recoveryLimit{std::chrono::seconds(600)};
  // Recoveries spent on one page before it is skipped.
  int recoveriesPerPage = 2;
};
// The process's limits (a reference tests change); never fails.
ConversionLimits& conversionLimits();

// VOCALD_URL without trailing "/", else http://127.0.0.1:<TTS_PORT or 9876>. Never fails.
std::string getTTSServerBase();

// The program's speech server for conversions: getTTSServerBase() with the
// application's current access token, read at each call.
SpeechServerSource conversionServer(App& app);

// For an import that is about to take the application mutex: when the file at
// `sourcePath` is converted by the speech server (it is not one the program
// reads itself) while the supervisor is still starting the server, waits for
// the start's verdict (App::waitTTSServerStarted, bounded by the start's own
// limit), without holding any lock, so that a conversion made while the
// server loads its engines does not fail, nor keeps the mutex while it waits.
// Answers at once otherwise. Never fails.
void awaitConversionServerStart(App& app, const std::string& sourcePath);

// The file name as it may stand in a part header's quoted string. These text helpers never fail.
std::string multipartFileName(std::string_view name);
// One form-data part "file" holding `bytes` under `fileName`, closed by the boundary.
std::string multipartFileBody(const std::string& boundary, std::string_view fileName, std::string_view bytes);

struct PDFInfo {
  std::string sessionId;
  int64_t pages = 0;
};

// All throw std::runtime_error with the failure's text (uploadPDFAndGetInfo
// fs::ReadError when the file cannot be read, as readSourceDocument). Each
// request carries the server's token.
PDFInfo uploadPDFAndGetInfo(const SpeechServer& server, const std::string& path);
// `missing`, when given, receives the recognition languages the server names as
// not installed for this page (each once in the list).
std::string convertPDFPage(const SpeechServer& server, const std::string& sessionId, int64_t page,
                           const std::string& ocrLang, std::vector<std::string>* missing = nullptr);
void cleanupPDFSession(const SpeechServer& server, const std::string& sessionId);

// Whether a failure of a page counts as a lost server (anything but a status answer). Never fails.
bool isConnectionError(std::string_view error);

// Polls "/health" of the source's server, while it has one, until it reports
// ready (true) or the recovery limit passes (false). Never throws.
bool waitForTTSReady(const SpeechServerSource& source);

}  // namespace pell
