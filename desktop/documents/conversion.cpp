// Conversion of documents to text by the speech server.
#include "documents/conversion.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/http_client.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/percent_encoding.h"
#include "base/random.h"
#include "core/app.h"
#include "core/endpoint.h"
#include "documents/source_document.h"
#include "documents/text_extraction.h"

namespace pell {

namespace {

// The text of a converted document, as JSON: generous, but bounded like every answer.
constexpr size_t kMaxConvertedAnswer = 256u << 20;

// Takes everything after the last '/', or the whole path when it has none. A trailing slash is not
// stripped, so "a/b/" gives "". The result is only the file name shown in the part header.
std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The content type and the body travel together, because the type names the boundary that the body
// is split on.
struct Multipart {
  std::string contentType;
  std::string body;
};

// Each call draws a new boundary from random::hex(30) and puts that same boundary into both the
// content type and the body.
Multipart multipartFromFile(const std::string& path, const std::string& bytes) {
  std::string boundary = random::hex(30);
  return {"multipart/form-data; boundary=" + boundary, multipartFileBody(boundary, baseName(path), bytes)};
}

// The request starts from the server's own request for the target and adds the content type and an
// empty Expect header. Every answer read here, PDF ones included, is capped at
// kMaxConvertedAnswer.
http::Response post(const SpeechServer& server, const std::string& target, const std::string& contentType,
                    std::string body, std::chrono::milliseconds timeout) {
  http::Request q = server.request("POST", target);
  q.headers.insert(q.headers.end(), {"Content-Type: " + contentType, "Expect:"});
  q.body = std::move(body);
  q.timeout = timeout;
  q.maxBody = kMaxConvertedAnswer;
  return http::perform(q);
}

std::string transportError(const std::string& method, const std::string& url, const http::Response& r) {
  return method + " " + JsonWriter::quoted(url) + ": " + r.error;
}

// The JSON object of an answer; throws the decoding error.
json decodeObject(const std::string& body) {
  json j = json::parse(body);
  if (!j.is_object()) throw std::runtime_error("invalid answer: JSON object expected");
  return j;
}

// A text member: absent or null gives "", any other kind is a decoding error.
std::string textMember(const json& j, const char* key) {
  // Examples: {"text": null} or no "text" member gives "", while {"text": 5} throws.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::runtime_error(std::string("invalid answer: \"") + key + "\" is not a text");
  return it->get<std::string>();
}

// Accepts only 1 to 5 ASCII digits, then the range 1..65535. "0", "65536", "+80" and " 80" are all
// refused. With at most five digits, strtol cannot overflow.
bool validPort(const std::string& s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  long v = std::strtol(s.c_str(), nullptr, 10);
  return v >= 1 && v <= 65535;
}

}  // namespace

// One function-local instance per process, made on first use. Callers that copy it see later
// changes only when they call this again.
ConversionLimits& conversionLimits() {
  static ConversionLimits limits;
  return limits;
}

std::string getTTSServerBase() {
  if (std::string base = namedSpeechServerURL(); !base.empty()) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  std::string port = "9876";
  if (const char* p = std::getenv("TTS_PORT"); p && *p) {
    // The port becomes part of a URL: anything but a port number is ignored.
    if (validPort(p)) port = p;
    else log::debug("[convert] ignoring TTS_PORT={}: not a port number", JsonWriter::quoted(p));
  }
  return "http://127.0.0.1:" + port;
}

// Example: a"b\c becomes a\"b\\c. All other bytes, non-ASCII ones included, pass unchanged.
std::string multipartFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\r' || c == '\n') {
      out += ' ';  // a line break would end the part header
    } else {
      out += c;
    }
  }
  return out;
}

// The body is the delimiter line, then the part headers, a blank line, the raw bytes, and the
// closing delimiter ending in "--". The 256 reserved bytes are only a size hint; longer headers
// simply grow the string.
std::string multipartFileBody(const std::string& boundary, std::string_view fileName, std::string_view bytes) {
  std::string body;
  body.reserve(bytes.size() + 256);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + multipartFileName(fileName) + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body.append(bytes);
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

// A file the program reads itself needs no server, so this returns without waiting.
void awaitConversionServerStart(App& app, const std::string& sourcePath) {
  if (readsLocally(lowerExtension(sourcePath))) return;
  app.waitTTSServerStarted();
}

// The lambda keeps a reference to app, so it must not outlive it. Each call builds the server
// anew, which picks up the token of a restarted server.
SpeechServerSource conversionServer(App& app) {
  return [&app] {
    SpeechServer s = speechServer(app);
    s.base = getTTSServerBase();
    return s;
  };
}

// The file is read before a server is asked for, so a read failure never reaches the server. Read
// and decode failures are logged and rethrown as they are; transport failures and non-200 statuses
// become runtime_error.
std::string convertViaServer(const SpeechServerSource& source, const std::string& path) {
  log::debug("[convert] starting: file={}", JsonWriter::quoted(path));
  if (!source) throw std::runtime_error("no speech server to convert with");
  Multipart mp;
  try {
    mp = multipartFromFile(path, readSourceDocument(path));
  } catch (const std::exception& e) {
    log::debug("[convert] failed to open file: {}", e.what());
    throw;
  }
  const SpeechServer server = source();
  const std::string url = server.base + "/convert";
  log::debug("[convert] POST {} (file={}, size={} bytes)", url, JsonWriter::quoted(baseName(path)), mp.body.size());

  // The body is moved into the request here, which is why its size is logged before this call.
  http::Response r = post(server, "/convert", mp.contentType, std::move(mp.body), conversionLimits().convertTimeout);
  if (!r.ok) {
    std::string err = transportError("Post", url, r);
    log::debug("[convert] HTTP error: {}", err);
    throw std::runtime_error(err);
  }
  if (r.status != 200) {
    log::debug("[convert] server error (status {}): {}", r.status, http::excerpt(r.body));
    throw std::runtime_error("convert failed (status " + std::to_string(r.status) + "): " + http::excerpt(r.body));
  }
  std::string text;
  try {
    // An answer with no "text" member, or a null one, yields an empty text rather than an error.
    text = textMember(decodeObject(r.body), "text");
  } catch (const std::exception& e) {
    log::debug("[convert] failed to decode response: {}", e.what());
    throw;
  }
  log::debug("[convert] done: got {} chars", text.size());
  return text;
}

// Uploads the whole file and returns the server's session and page count. pages stays 0 when the
// member is absent or null.
PDFInfo uploadPDFAndGetInfo(const SpeechServer& server, const std::string& path) {
  Multipart mp = multipartFromFile(path, readSourceDocument(path));
  const std::string url = server.base + "/convert/pdf/info";
  http::Response r =
      post(server, "/convert/pdf/info", mp.contentType, std::move(mp.body), conversionLimits().pdfRequestTimeout);
  // A transport failure gives a "Post ..." message, which the paged loop treats as a lost server.
  if (!r.ok) throw std::runtime_error(transportError("Post", url, r));
  if (r.status != 200)
    throw std::runtime_error("pdf/info failed (status " + std::to_string(r.status) + "): " + http::excerpt(r.body));
  try {
    json j = decodeObject(r.body);
    PDFInfo info;
    info.sessionId = textMember(j, "session_id");
    auto pages = j.find("pages");
    if (pages != j.end() && !pages->is_null()) {
      if (!pages->is_number_integer()) throw std::runtime_error("invalid answer: \"pages\" is not an integer");
      info.pages = pages->get<int64_t>();
      if (info.pages < 0) throw std::runtime_error("invalid answer: negative page count");
    }
    return info;
  } catch (const json::exception& e) {
    throw std::runtime_error(e.what());
  }
}

// page is zero-based, as convertPDFPaged passes it. Only the language is percent-encoded; the
// session id goes into the form as it stands.
std::string convertPDFPage(const SpeechServer& server, const std::string& sessionId, int64_t page,
                           const std::string& ocrLang, std::vector<std::string>* missing) {
  std::string form = "session_id=" + sessionId + "&page=" + std::to_string(page);
  if (!ocrLang.empty()) form += "&ocr_language=" + percentEncode(ocrLang, "", true);
  log::debug("[convertPDFPage] page={} ocr_language={}", page, JsonWriter::quoted(ocrLang));
  const std::string url = server.base + "/convert/pdf/page";
  http::Response r = post(server, "/convert/pdf/page", "application/x-www-form-urlencoded", std::move(form),
                          conversionLimits().pdfRequestTimeout);
  if (!r.ok) throw std::runtime_error(transportError("Post", url, r));
  // This message must begin with "status ". isConnectionError relies on that prefix to tell a
  // refusal from the server apart from a lost connection.
  if (r.status != 200) throw std::runtime_error("status " + std::to_string(r.status) + ": " + http::excerpt(r.body));
  try {
    json j = decodeObject(r.body);
    std::string text = textMember(j, "text");
    // Names the page shows the user: only well-formed language codes are taken.
    auto isCode = [](const std::string& c) {
      return !c.empty() && c.size() <= 32 &&
             std::all_of(c.begin(), c.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || ch == '_'; });
    };
    auto gone = j.find("missing_languages");
    // A missing or non-array member adds nothing. A linear search keeps each code once across all
    // pages.
    if (missing && gone != j.end() && gone->is_array())
      for (const json& m : *gone)
        if (m.is_string() && isCode(m.get_ref<const std::string&>()) &&
            std::find(missing->begin(), missing->end(), m.get<std::string>()) == missing->end())
          missing->push_back(m.get<std::string>());
    return text;
  } catch (const json::exception& e) {
    throw std::runtime_error(e.what());
  }
}

// The session is closed best-effort: a transport failure is only logged and the answer's status is
// not checked.
void cleanupPDFSession(const SpeechServer& server, const std::string& sessionId) {
  const std::string url = server.base + "/convert/pdf/done";
  http::Response r = post(server, "/convert/pdf/done", "application/x-www-form-urlencoded", "session_id=" + sessionId,
                          conversionLimits().pdfRequestTimeout);
  if (!r.ok) log::debug("[convertPDFPaged] cleanup failed: {}", transportError("Post", url, r));
}

// Returns true for every message that does not start with "status ": transport, decode and read
// failures alike. Example: "status 500: ..." gives false, "Post ...: timeout" gives true.
bool isConnectionError(std::string_view error) { return error.rfind("status ", 0) != 0; }

// The limits are copied once. Each probe is preceded by a healthInterval sleep, and polling stops
// when that sleep would end past the deadline: with 600 s and 2 s that is at most about 300
// probes. A throwing source() skips the round. Readiness is matched as the compact substring
// "status":"ready".
bool waitForTTSReady(const SpeechServerSource& source) {
  const ConversionLimits limits = conversionLimits();
  const auto deadline = std::chrono::steady_clock::now() + limits.recoveryLimit;
  for (;;) {
    auto next = std::chrono::steady_clock::now() + limits.healthInterval;
    if (next > deadline) return false;
    std::this_thread::sleep_until(next);
    http::Request q;
    try {
      q = source().request("GET", "/health");
    } catch (const std::exception&) {
      continue;  // no trusted server yet (it is being restarted)
    }
    q.timeout = limits.healthTimeout;
    http::Response r = http::perform(q);
    if (r.ok && r.status == 200 && r.body.find("\"status\":\"ready\"") != std::string::npos) return true;
  }
}

// Uploads the file once and converts pages in order, appending each page's text plus a blank line.
// A status failure skips the page. A lost server leads to a health wait, a fresh server from
// source, a re-upload into a new session, and a retry of the same page.
std::string convertPDFPaged(const SpeechServerSource& source, const std::string& path, const std::string& ocrLang,
                            const PageProgressFn& onPage, std::vector<int64_t>* skipped,
                            std::vector<std::string>* missingOcr) {
  log::debug("[convertPDFPaged] starting: file={} ocrLang={}", JsonWriter::quoted(path), JsonWriter::quoted(ocrLang));
  if (!source) throw std::runtime_error("no speech server to convert with");
  // Read again after a recovery: a restarted server has a new token.
  SpeechServer server = source();
  const int maxRecoveries = conversionLimits().recoveriesPerPage;

  PDFInfo info = uploadPDFAndGetInfo(server, path);
  log::debug("[convertPDFPaged] session={} pages={}", info.sessionId, info.pages);
  // A zero page count closes the session before the throw.
  if (info.pages == 0) {
    cleanupPDFSession(server, info.sessionId);  // the server's copy of the document goes with the session
    throw std::runtime_error("PDF has 0 pages");
  }

  std::string session = info.sessionId;
  int64_t pages = info.pages;
  std::string text;
  int recoveries = 0;  // spent on page i
  auto skip = [&](int64_t page) {
    if (skipped) skipped->push_back(page + 1);
  };
  // i moves forward only inside the branches below; a recovery leaves it unchanged so the same
  // page is retried.
  for (int64_t i = 0; i < pages;) {
    std::string error;
    try {
      text += convertPDFPage(server, session, i, ocrLang, missingOcr);
      text += "\n\n";
      if (onPage) onPage(static_cast<int>(i + 1), static_cast<int>(pages));
      ++i;
      recoveries = 0;
      continue;
    } catch (const std::exception& e) {
      error = e.what();
    }
    // An answer with a status means the server is up but refused this page, so retrying would not
    // help.
    if (!isConnectionError(error)) {
      log::debug("[convertPDFPaged] page {} failed: {} (skipping)", i, error);
      skip(i);
      ++i;
      recoveries = 0;
      continue;
    }
    // A page that keeps bringing the server down must not hold the import forever.
    if (recoveries >= maxRecoveries) {
      log::debug("[convertPDFPaged] page {} failed after {} recoveries: {} (skipping)", i, recoveries, error);
      skip(i);
      ++i;
      recoveries = 0;
      continue;
    }
    ++recoveries;
    log::debug("[convertPDFPaged] TTS crashed, waiting for recovery before retrying page {}", i);
    // If the server does not come back, the whole conversion throws and the text gathered so far
    // is discarded.
    if (!waitForTTSReady(source)) {
      log::debug("[convertPDFPaged] TTS did not recover while converting page {}", i);
      throw std::runtime_error("speech server did not recover");
    }
    PDFInfo again;
    // The old session went with the server, so the file is uploaded again. If that upload fails,
    // only this page is skipped, not the import.
    server = source();
    try {
      again = uploadPDFAndGetInfo(server, path);
    } catch (const std::exception& e) {
      log::debug("[convertPDFPaged] re-upload PDF failed: {} (skipping page {})", e.what(), i);
      skip(i);
      ++i;
      recoveries = 0;
      continue;
    }
    // The loop bound follows the new count: a smaller count ends the loop sooner.
    if (again.pages != pages) {
      log::debug("[convertPDFPaged] page count changed: {} -> {}", pages, again.pages);
      pages = again.pages;
    }
    session = again.sessionId;
  }
  // Only the session in use at the end is closed.
  cleanupPDFSession(server, session);
  log::debug("[convertPDFPaged] done: {} chars from {} pages", text.size(), pages);
  return text;
}

}  // namespace pell
