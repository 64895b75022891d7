// Tests of conversion of documents to text by the speech server.
#include "documents/conversion.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/subprocess.h"
#include "core/app.h"
#include "core/bindings.h"
#include "documents/import.h"
#include "documents/text_extraction.h"
#include "support/doc_test_util.h"
#include "support/speech_support.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::EventLog;
using testing::ScratchDir;
using testing::waitUntil;

// A speech server on loopback that follows the conversion contract, with a
// script per test. It can go down (its port closed) and come back on the same
// port, as a crashed and restarted server does.
class FakeConverter {
 public:
  // One record per request, appended in arrival order under the lock. For /convert and
  // /convert/pdf/info the multipart "file" field fills fileName and fileContent and body stays
  // empty; for the page and done routes the form body is kept and the file fields stay empty.
  struct Received {
    std::string path, body, fileName, fileContent;
    std::string token;  // X-TTS-Auth
  };
  // What a handler sends back: the status and a body that always goes out as application/json.
  struct Answer {
    int status = 200;
    std::string body;
  };

  // Scripts; each runs under the fake's lock. Defaults follow the contract.
  std::function<Answer(const std::string& fileName, const std::string& content)> onConvert;
  // Page count that the default info answer reports, given the upload's 1-based number; with the
  // default 3, a PDF has pages 0, 1 and 2.
  std::function<int64_t(int upload)> pagesOf = [](int) { return 3; };
  // When set, it replaces the whole info answer, so pagesOf is not consulted and no "S<n>" session
  // id is made.
  std::function<Answer(int upload)> onInfo;
  // Page answer for (session, page, ocr); nullopt brings the server down.
  std::function<std::optional<Answer>(const std::string& session, int page, const std::string& ocr)> onPage;
  // The default body is compact JSON with no blank after the colon; tests swap it to make a server
  // that answers but never counts as ready.
  std::function<std::string()> healthBody = [] { return R"({"status":"ready","engines":{}})"; };
  // Read when a crash begins and captured by the controller thread, so a change made later affects
  // only the next crash.
  std::chrono::milliseconds downFor{-1};  // how long a crash lasts; negative: for good

  // Port 0 binds any free loopback port; port_ keeps it so a restart after a crash comes back on
  // the same address.
  FakeConverter() { start(0); }
  // The controller is joined first so a pending restart ends before stop(). A joinable std::thread
  // that is destroyed terminates the process.
  ~FakeConverter() {
    if (controller_.joinable()) controller_.join();
    stop();
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Copies under the lock, so callers can look while handlers still run; an empty path selects
  // every route.
  std::vector<Received> received(const std::string& path = "") {
    std::lock_guard l(m_);
    std::vector<Received> out;
    for (const auto& r : received_)
      if (path.empty() || r.path == path) out.push_back(r);
    return out;
  }
  // The token of every request but the health probes, in order.
  std::vector<std::string> tokens() {
    std::vector<std::string> out;
    // received() takes the lock itself. In PdfPagesWithOcrLanguage each of the two conversions
    // makes info, three pages and done, which gives ten tokens.
    for (const auto& r : received())
      if (r.path != "/health") out.push_back(r.token);
    return out;
  }
  // Form bodies for one route, in order. For the two upload routes these are empty strings.
  std::vector<std::string> bodies(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : received(path)) out.push_back(r.body);
    return out;
  }
  // Count of info requests so far, which is also the number in the newest default session id ("S1"
  // for the first).
  int uploads() {
    std::lock_guard l(m_);
    return uploads_;
  }

 private:
  // Routes are registered before binding, so no request can reach a server without handlers. Each
  // handler records the request and runs its script while holding m_.
  void start(int port) {
    server_ = std::make_unique<httplib::Server>();
    auto& s = *server_;
    s.Post("/convert", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(m_);
      auto f = req.get_file_value("file");
      received_.push_back({req.path, "", f.filename, f.content, req.get_header_value("X-TTS-Auth")});
      Answer a = onConvert ? onConvert(f.filename, f.content) : Answer{200, R"({"text":"converted"})"};
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
    // uploads_ goes up before the answer is built, so the first upload gets session "S1" and
    // pagesOf(1).
    s.Post("/convert/pdf/info", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(m_);
      auto f = req.get_file_value("file");
      received_.push_back({req.path, "", f.filename, f.content, req.get_header_value("X-TTS-Auth")});
      ++uploads_;
      Answer a =
          onInfo
              ? onInfo(uploads_)
              : Answer{200, json{{"session_id", "S" + std::to_string(uploads_)}, {"pages", pagesOf(uploads_)}}.dump()};
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
    // The page route reads session_id, page and ocr_language from the form parameters. When
    // ocr_language is absent the script receives an empty string.
    s.Post("/convert/pdf/page", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(m_);
      received_.push_back({req.path, req.body, "", "", req.get_header_value("X-TTS-Auth")});
      std::string session = req.get_param_value("session_id");
      int page = std::stoi(req.get_param_value("page"));
      std::string ocr = req.get_param_value("ocr_language");
      std::optional<Answer> a =
          onPage ? onPage(session, page, ocr)
                 : Answer{200, json{{"text", "Page " + std::to_string(page) + "."}, {"page", page}}.dump()};
      // A nullopt script starts the crash. The client still gets a 200 whose HTML body is not
      // JSON, while the port closes behind it.
      if (!a) {
        crashLocked();
        res.status = 200;
        res.set_content("<html>gone", "text/html");
        return;
      }
      res.status = a->status;
      res.set_content(a->body, "application/json");
    });
    s.Post("/convert/pdf/done", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(m_);
      received_.push_back({req.path, req.body, "", "", req.get_header_value("X-TTS-Auth")});
      res.set_content("{}", "application/json");
    });
    s.Get("/health", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(m_);
      received_.push_back({req.path, "", "", "", req.get_header_value("X-TTS-Auth")});
      res.set_content(healthBody(), "application/json");
    });
    // A restart retries binding the old port for up to 5s and fails the test if it never binds.
    if (port == 0) {
      port_ = s.bind_to_any_port("127.0.0.1");
    } else {
      ASSERT_TRUE(waitUntil([&] { return s.bind_to_port("127.0.0.1", port); }, 5s));
    }
    // The lambda holds a reference to the server object, which stop() resets only after joining
    // this thread.
    listener_ = std::thread([&s] { s.listen_after_bind(); });
    // Waits until the server is listening, so a test's first request is not refused; the result is
    // not checked.
    waitUntil([&s] { return s.is_running(); }, 5s);
  }
  // Does nothing when the server is already down, as after a crash with a negative downFor, where
  // the destructor calls it again.
  void stop() {
    if (!server_) return;
    server_->stop();
    if (listener_.joinable()) listener_.join();
    server_.reset();
  }
  // Closes the port from another thread (a handler cannot wait for its own
  // server), and opens it again after `downFor` unless that is negative.
  void crashLocked() {
    // A second broken page that arrives while the server is going down starts no second
    // controller.
    if (crashing_) return;
    crashing_ = true;
    if (controller_.joinable()) controller_.join();  // the last crash has ended (crashing_ was false)
    // The crashing handler holds m_, and stop() cannot finish until that handler returns. The
    // controller takes m_ only at the end, after any restart, so the two never wait on each other.
    controller_ = std::thread([this, wait = downFor] {
      stop();
      if (wait.count() >= 0) {
        std::this_thread::sleep_for(wait);
        start(port_);
      }
      std::lock_guard l(m_);
      crashing_ = false;
    });
  }

  // Guards received_, uploads_ and crashing_, and serialises the scripts that the handlers run.
  std::mutex m_;
  std::vector<Received> received_;
  int uploads_ = 0;
  int port_ = 0;
  bool crashing_ = false;
  // Null while the fake is down; start() makes a fresh server each time.
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  std::thread controller_;
};

// Points the environment and the application at a fresh fake, shortens the conversion limits and
// makes an empty project. TearDown puts the process-wide settings back.
class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values that were set are kept so TearDown restores them; names that were unset are unset
    // again.
    for (const char* k : {"XDG_DATA_HOME", "VOCALD_URL", "TTS_PORT"})
      if (const char* v = std::getenv(k)) saved_[k] = v;
    ::setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
    ::setenv("VOCALD_URL", (fake_.base() + "/").c_str(), 1);
    // conversionLimits() returns the shared settings by reference; the copy lets TearDown assign
    // them back.
    savedLimits_ = conversionLimits();
    ConversionLimits& l = conversionLimits();
    l.convertTimeout = 5s;
    l.pdfRequestTimeout = 5s;
    // A 30ms probe interval with a 1500ms recovery limit allows at most 50 health probes, which
    // PdfServerThatNeverRecoversEndsTheImport checks.
    l.healthInterval = 30ms;
    l.healthTimeout = 500ms;
    l.recoveryLimit = 1500ms;
    project_ = tmp_.path() / "project";
    // The files folder has to exist before an import writes its data file there.
    stdfs::create_directories(project_ / ".dravik_tts" / "files");
    app_.projectPath = project_.string();
    // Progress events raised by the application land in events_, which progress() reads.
    app_.ctx = &events_;
    app_.setTTSServerURL(fake_.base());  // as VOCALD_URL names it
    app_.setTTSAuthToken("token-1");
  }
  void TearDown() override {
    app_.ctx = nullptr;
    conversionLimits() = savedLimits_;
    for (const char* k : {"XDG_DATA_HOME", "VOCALD_URL", "TTS_PORT"}) {
      if (saved_.count(k)) ::setenv(k, saved_[k].c_str(), 1);
      else ::unsetenv(k);
    }
  }
  // The file name given here becomes both the name the server receives and the name of the stored
  // document.
  stdfs::path source(const std::string& name, const std::string& bytes) {
    stdfs::path p = tmp_.path() / "sources" / name;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  stdfs::path dataFile(const std::string& name) { return project_ / ".dravik_tts" / "files" / (name + ".json"); }
  // Imports through the bound operation; the stored cell texts, or the error.
  std::vector<std::string> import(const stdfs::path& src, const std::string& ocr, std::string* error = nullptr) {
    // Calls the bound operation with [path, ocr], as the page does. answer_ changes only when the
    // call succeeds, and a failure returns no cells.
    try {
      answer_ = (*allBindings().find("ImportFileFromPath"))(app_, json{src.string(), ocr});
    } catch (const std::exception& e) {
      if (error) *error = e.what();
      return {};
    }
    std::vector<std::string> texts;
    // Reads the data file named after the source. When "cells" is not an array (null, for
    // instance), the result is empty.
    json doc = json::parse(*fs::readFile(dataFile(src.filename().string())));
    if (doc["cells"].is_array())
      for (const auto& c : doc["cells"]) texts.push_back(c["text"]);
    return texts;
  }
  // Integer payloads of the conversion-progress events, in the order they were raised.
  std::vector<int> progress() {
    std::vector<int> out;
    for (auto& [name, payload] : events_.snapshot())
      if (name == "conversion-progress") out.push_back(payload.get<int>());
    return out;
  }

  // Declared first, so it is destroyed last, after the fake and the application that use its
  // folders.
  ScratchDir tmp_;
  FakeConverter fake_;
  json answer_;  // of the last import that succeeded
  stdfs::path project_;
  std::map<std::string, std::string> saved_;
  ConversionLimits savedLimits_;
  EventLog events_;
  App app_;
};

using Strings = std::vector<std::string>;

// VOCALD_URL wins and loses its trailing slashes. An empty or unset one falls back to TTS_PORT on
// loopback. A port that is not a plain number ("70/../x") or is too large (99999) falls back to
// 9876.
TEST_F(ConversionTest, ServerBaseFromEnvironment) {
  struct Case {
    const char* vocald;
    const char* port;
    std::string want;
  } cases[] = {
      {"http://10.0.0.5:9000//", nullptr, "http://10.0.0.5:9000"},
      {"http://host:1", "7000", "http://host:1"},
      {nullptr, "7000", "http://127.0.0.1:7000"},
      {"", "", "http://127.0.0.1:9876"},
      {nullptr, nullptr, "http://127.0.0.1:9876"},
      {nullptr, "70/../x", "http://127.0.0.1:9876"},
      {nullptr, "99999", "http://127.0.0.1:9876"},
  };
  for (const auto& c : cases) {
    c.vocald ? ::setenv("VOCALD_URL", c.vocald, 1) : ::unsetenv("VOCALD_URL");
    c.port ? ::setenv("TTS_PORT", c.port, 1) : ::unsetenv("TTS_PORT");
    EXPECT_EQ(getTTSServerBase(), c.want) << (c.vocald ? c.vocald : "-") << " " << (c.port ? c.port : "-");
  }
}

// In the file name, quotes and backslashes get a backslash, and CR and LF become spaces. Example:
// "x\r\nContent-Type: ..." turns into "x  Content-Type: ..." with two spaces, so the name cannot
// start a header line of its own.
TEST(ConversionWire, MultipartAndQueryEscaping) {
  struct Name {
    std::string in, want;
  } names[] = {
      {"Report.docx", "Report.docx"},
      {"say \"hi\".docx", "say \\\"hi\\\".docx"},
      {"a\\b.pdf", "a\\\\b.pdf"},
      {"x\r\nContent-Type: text/evil.pdf", "x  Content-Type: text/evil.pdf"},
  };
  for (const auto& n : names) EXPECT_EQ(multipartFileName(n.in), n.want) << n.in;

  // Layout: boundary line, disposition and type headers, a blank line, the raw bytes, CRLF, then
  // the closing boundary with two dashes.
  EXPECT_EQ(multipartFileBody("B0", "a\".pdf", "%PDF\r\n"),
            "--B0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\\\".pdf\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n%PDF\r\n\r\n--B0--\r\n");

  struct Err {
    std::string text;
    bool lost;
  } errs[] = {
      {"status 500: boom", false}, {"status: x", true}, {"Post \"u\": Couldn't connect", true}, {"parse error", true}};
  // Of these four texts, only the one with a numeric status counts as an answer from the server;
  // the others count as a lost connection.
  for (const auto& e : errs) EXPECT_EQ(isConnectionError(e.text), e.lost) << e.text;
}

// The script answers by file name; any other name, here Odd.pptx, gets a body that is not JSON.
TEST_F(ConversionTest, WholeFileConversion) {
  fake_.onConvert = [](const std::string& name, const std::string&) -> FakeConverter::Answer {
    if (name == "Report.docx") return {200, R"({"text":"Intro.\n\nBody text.","format":"docx"})"};
    if (name == "Book.epub") return {200, R"({"text":"Chapter one.\n\nName | Age\n--- | ---\nAnn | 5"})"};
    if (name == "Page.html") return {200, R"({"text":"Heading\n\nBody."})"};
    if (name == "README") return {200, R"({"text":"No extension."})"};
    // An empty text from the server sends the import to its own reading of the raw bytes.
    // Notes.cfgx keeps its lines as one cell without the final newline, and Letter.cfgx splits
    // into two cells at its blank line.
    if (name == "Notes.cfgx" || name == "Letter.cfgx") return {200, R"({"text":""})"};
    if (name == "Broken.docx") return {500, "boom"};
    if (name == "Zip.docx") return {200, R"({"text":""})"};
    return {200, "not json"};
  };
  // error is a prefix of the expected message; an empty one means the import must succeed.
  struct Case {
    std::string name, bytes;
    Strings cells;
    std::string error;  // prefix
  } cases[] = {
      {"Report.docx", "PK\x03\x04 word", {"Intro.", "Body text."}, ""},
      {"Book.epub", "PK epub", {"Chapter one.", "| Name | Age |\n| --- | --- |\n| Ann | 5 |"}, ""},
      {"Page.html", "<p>Heading</p>", {"Heading", "Body."}, ""},
      {"README", "plain", {"No extension."}, ""},
      {"Notes.cfgx", "key = value\nother = 2\n", {"key = value\nother = 2"}, ""},
      // The raw fallback decodes as the text roads do.
      {"Letter.cfgx",
       testing::encodeAs("Привет, как дела?\n\nВсё хорошо, спасибо.", "CP1251"),
       {"Привет, как дела?", "Всё хорошо, спасибо."},
       ""},
      {"Broken.docx", "x", {}, "failed to convert file: convert failed (status 500): boom"},
      {"Zip.docx",
       std::string("PK\x03\x04\x14\x00\x06\x00\x08\x00\x00\x00\x21\x00", 14) + std::string(64, '\x01'),
       {},
       "unable to extract text from file"},
      {"Odd.pptx", "x", {}, "failed to convert file: "},
  };
  // Every case, failures included, ends with a progress of 100 and sends the exact name and bytes
  // to /convert.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is emptied so progress() sees only this case's events.
    events_.events.clear();
    stdfs::path src = source(c.name, c.bytes);
    std::string err;
    Strings cells = import(src, "chi_sim+eng", &err);
    EXPECT_EQ(cells, c.cells);
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
    } else {
      // rfind with position 0 matches only at the start, so this is a prefix test.
      EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    }
    auto got = fake_.received("/convert");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().fileName, c.name);
    EXPECT_EQ(got.back().fileContent, c.bytes);
    ASSERT_FALSE(progress().empty());
    EXPECT_EQ(progress().back(), 100);
  }
  // No case has a .pdf name, so none took the paged route.
  EXPECT_TRUE(fake_.received("/convert/pdf/info").empty());
}

// Nothing is expected to listen on loopback port 1. The message names the route that failed:
// /convert for a document, /convert/pdf/info for a PDF.
TEST_F(ConversionTest, UnreachableServer) {
  ::setenv("VOCALD_URL", "http://127.0.0.1:1", 1);
  struct Case {
    std::string name, error;
  } cases[] = {
      {"a.docx", "failed to convert file: Post \"http://127.0.0.1:1/convert\": "},
      {"a.pdf", "failed to convert PDF: Post \"http://127.0.0.1:1/convert/pdf/info\": "},
  };
  for (const auto& c : cases) {
    std::string err;
    import(source(c.name, "data"), "", &err);
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
  }
}

TEST_F(ConversionTest, PdfPagesWithOcrLanguage) {
  fake_.onPage = [](const std::string&, int page, const std::string& ocr) -> std::optional<FakeConverter::Answer> {
    // Page 1 is a scan: it reads only with the recognition language.
    std::string text =
        page == 1 ? (ocr.empty() ? "" : "Scanned words (" + ocr + ").") : "Page " + std::to_string(page) + ".";
    return FakeConverter::Answer{200, json{{"text", text}, {"page", page}}.dump()};
  };
  stdfs::path pdf = source("Scan.pdf", "%PDF-1.4 three pages");
  // The script makes page 1 readable only when a recognition language is sent.
  EXPECT_EQ(import(pdf, "chi_sim+eng"), (Strings{"Page 0.", "Scanned words (chi_sim+eng).", "Page 2."}));
  // "+" in the language list is percent-encoded in the form body as %2B.
  EXPECT_EQ(fake_.bodies("/convert/pdf/page"), (Strings{"session_id=S1&page=0&ocr_language=chi_sim%2Beng",
                                                        "session_id=S1&page=1&ocr_language=chi_sim%2Beng",
                                                        "session_id=S1&page=2&ocr_language=chi_sim%2Beng"}));
  EXPECT_EQ(fake_.bodies("/convert/pdf/done"), (Strings{"session_id=S1"}));
  auto info = fake_.received("/convert/pdf/info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].fileName, "Scan.pdf");
  EXPECT_EQ(info[0].fileContent, "%PDF-1.4 three pages");
  // Progress is 90 × (page + 1) / pages after each page that gives text; for three pages that is
  // 30, 60, 90.
  EXPECT_EQ(progress(), (std::vector<int>{30, 60, 90}));
  EXPECT_FALSE(answer_.contains("skippedPages"));

  // Without a language the forms end after the page number.
  std::string text = convertPDFPaged(conversionServer(app_), pdf.string(), "", nullptr);
  // Each page's text is followed by a blank line, and the empty page 1 adds only its "\n\n", which
  // puts four newlines between pages 0 and 2.
  EXPECT_EQ(text, "Page 0.\n\n\n\nPage 2.\n\n");
  auto pages = fake_.bodies("/convert/pdf/page");
  // A new upload gets session S2, and with no language the ocr_language field is left out.
  EXPECT_EQ(pages.back(), "session_id=S2&page=2");
  // No page failed, so the server was never probed for health.
  EXPECT_TRUE(fake_.received("/health").empty());
  // Every request carries the application's token.
  EXPECT_EQ(fake_.tokens(), Strings(10, "token-1"));
}

// The recognition languages the server names as missing reach the import's
// answer once each, in order; names that are no language code are left out.
TEST_F(ConversionTest, PdfMissingRecognitionLanguagesReachTheAnswer) {
  fake_.onPage = [](const std::string&, int page, const std::string&) -> std::optional<FakeConverter::Answer> {
    json j{{"text", "Page " + std::to_string(page) + "."}, {"page", page}};
    // "<b>" and 5 are not language codes and are dropped; the second "deu" adds nothing. Together
    // with page 2 that leaves deu, then jpn.
    if (page == 1) j["missing_languages"] = json::array({"deu", "<b>", 5, "deu"});
    if (page == 2) j["missing_languages"] = json::array({"jpn", "deu"});
    return FakeConverter::Answer{200, j.dump()};
  };
  EXPECT_EQ(import(source("Scan.pdf", "%PDF"), "deu+jpn+eng"), (Strings{"Page 0.", "Page 1.", "Page 2."}));
  EXPECT_EQ(answer_["missingOcrLanguages"], json::array({"deu", "jpn"}));
  fake_.onPage = [](const std::string&, int page, const std::string&) -> std::optional<FakeConverter::Answer> {
    return FakeConverter::Answer{200, json{{"text", "Page " + std::to_string(page) + "."}, {"page", page}}.dump()};
  };
  import(source("Text.pdf", "%PDF"), "deu+eng");
  // answer_ now comes from the second import, which named nothing missing.
  EXPECT_FALSE(answer_.contains("missingOcrLanguages"));
}

TEST_F(ConversionTest, PdfPageWithErrorStatusIsSkipped) {
  fake_.pagesOf = [](int) { return 4; };
  fake_.onPage = [](const std::string&, int page, const std::string&) -> std::optional<FakeConverter::Answer> {
    // An error status for one page skips it without another upload or a health probe.
    if (page == 2) return FakeConverter::Answer{500, "tesseract failed"};
    return FakeConverter::Answer{200, json{{"text", "Page " + std::to_string(page) + "."}}.dump()};
  };
  EXPECT_EQ(import(source("Four.pdf", "%PDF"), "eng"), (Strings{"Page 0.", "Page 1.", "Page 3."}));
  // Four pages: 90 × 1/4 truncates to 22, then 45; page 2 raises no event; 90 × 4/4 gives 90.
  EXPECT_EQ(progress(), (std::vector<int>{22, 45, 90}));
  EXPECT_EQ(fake_.uploads(), 1);
  EXPECT_TRUE(fake_.received("/health").empty());
  // The page left out is named in the answer (from 1), for the user; the stored document holds no such mark.
  EXPECT_EQ(answer_["skippedPages"], json::array({3}));
  // The page number reported is 1-based: page index 2 is reported as 3.
  EXPECT_FALSE(json::parse(*fs::readFile(dataFile("Four.pdf"))).contains("skippedPages"));
  // A reparse that leaves a page out says so as well.
  json again = (*allBindings().find("ReparseFile"))(app_, json{"Four.pdf", "eng"});
  EXPECT_EQ(again["skippedPages"], json::array({3}));
}

TEST_F(ConversionTest, PdfServerDiesAndComesBack) {
  // The server goes down while page 1 converts, restarts, and the new upload
  // reports 5 pages instead of 3.
  fake_.downFor = 200ms;
  // Upload 1 reports 3 pages and any later upload 5, so the resumed conversion has to take the new
  // count.
  fake_.pagesOf = [](int upload) { return upload == 1 ? 3 : 5; };
  fake_.onPage = [this](const std::string& session, int page,
                        const std::string&) -> std::optional<FakeConverter::Answer> {
    if (session == "S1" && page == 1) {
      // The token changes before the crash, so every request after the restart must carry the new
      // one.
      app_.setTTSAuthToken("token-2");  // the restarted server has a new token
      return std::nullopt;
    }
    return FakeConverter::Answer{200, json{{"text", "Page " + std::to_string(page) + "."}}.dump()};
  };
  // The conversion uploads again and resumes at the page that broke (page 1 of S2), running on to
  // page 4.
  EXPECT_EQ(import(source("Long.pdf", "%PDF"), ""), (Strings{"Page 0.", "Page 1.", "Page 2.", "Page 3.", "Page 4."}));
  // info, pages 0 and 1 before the crash; info, pages 1 to 4 and done after it.
  Strings tokens(3, "token-1");
  // Three token-1 requests (info, page 0, page 1) followed by six token-2 requests (info, pages 1
  // to 4, done).
  tokens.resize(9, "token-2");
  EXPECT_EQ(fake_.tokens(), tokens);
  EXPECT_EQ(fake_.bodies("/convert/pdf/page"),
            (Strings{"session_id=S1&page=0", "session_id=S1&page=1", "session_id=S2&page=1", "session_id=S2&page=2",
                     "session_id=S2&page=3", "session_id=S2&page=4"}));
  EXPECT_EQ(fake_.bodies("/convert/pdf/done"), (Strings{"session_id=S2"}));
  EXPECT_FALSE(fake_.received("/health").empty());
  // Page 0 of 3 gives 30; after the switch to 5 pages, 90 × 2/5 = 36, then 54, 72 and 90.
  EXPECT_EQ(progress(), (std::vector<int>{30, 36, 54, 72, 90}));
}

TEST_F(ConversionTest, PdfPageThatAlwaysBreaksIsSkippedAfterTwoRecoveries) {
  fake_.onPage = [](const std::string&, int page, const std::string&) -> std::optional<FakeConverter::Answer> {
    // A 200 whose body is not JSON is handled like a lost server: the file is uploaded again and
    // the page retried.
    if (page == 1) return FakeConverter::Answer{200, "<html>proxy error</html>"};
    return FakeConverter::Answer{200, json{{"text", "Page " + std::to_string(page) + "."}}.dump()};
  };
  EXPECT_EQ(import(source("Bad.pdf", "%PDF"), ""), (Strings{"Page 0.", "Page 2."}));
  EXPECT_EQ(answer_["skippedPages"], json::array({2}));
  // One upload plus two recoveries; after those two, page 1 is skipped and page 2 is read on S3.
  EXPECT_EQ(fake_.uploads(), 3);
  EXPECT_EQ(fake_.bodies("/convert/pdf/page"),
            (Strings{"session_id=S1&page=0", "session_id=S1&page=1", "session_id=S2&page=1", "session_id=S3&page=1",
                     "session_id=S3&page=2"}));
  EXPECT_EQ(fake_.bodies("/convert/pdf/done"), (Strings{"session_id=S3"}));
  EXPECT_EQ(progress(), (std::vector<int>{30, 90}));
}

// Each case gets its own fake, reached through VOCALD_URL. "stays down" never reopens its port;
// "never ready" restarts at once but its health body never passes the ready check.
TEST_F(ConversionTest, PdfServerThatNeverRecoversEndsTheImport) {
  struct Case {
    const char* label;
    std::chrono::milliseconds downFor;
    std::string health;
  } cases[] = {
      {"stays down", -1ms, ""}, {"never ready", 0ms, R"({"status": "ready"})"},  // a blank after the colon is not ready
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeConverter fake;
    ::setenv("VOCALD_URL", fake.base().c_str(), 1);
    fake.downFor = c.downFor;
    // The script is replaced only for the "never ready" case; the other keeps the default body.
    if (!c.health.empty()) fake.healthBody = [h = c.health] { return h; };
    fake.onPage = [](const std::string&, int page, const std::string&) -> std::optional<FakeConverter::Answer> {
      if (page == 1) return std::nullopt;
      return FakeConverter::Answer{200, json{{"text", "Page " + std::to_string(page) + "."}}.dump()};
    };
    // An earlier import of this document stays as it was.
    std::string before = R"({"fileName":"Kept.pdf","mode":"","roles":null,"cells":null})";
    // A document stored under this name earlier; the failed import must leave its bytes as they
    // are.
    ASSERT_NO_THROW(fs::writeFileAtomic(dataFile("Kept.pdf"), before));
    events_.events.clear();
    std::string err;
    import(source("Kept.pdf", "%PDF"), "", &err);
    EXPECT_EQ(err, "failed to convert PDF: speech server did not recover");
    // Probes come at least an interval apart, so a wait that ends at the
    // recovery limit makes no more of them than fit into it.
    const auto limits = conversionLimits();
    // Probes come no closer than the interval, so 1500ms / 30ms caps them at 50.
    EXPECT_LE(fake.received("/health").size(), static_cast<size_t>(limits.recoveryLimit / limits.healthInterval));
    // A port that stays closed refuses every probe, so none is recorded; only a fake that comes
    // back can count them.
    if (c.downFor.count() >= 0) {
      EXPECT_GE(fake.received("/health").size(), 1u);
    }
    EXPECT_EQ(*fs::readFile(dataFile("Kept.pdf")), before);
    // The failed conversion sends no done for its session.
    EXPECT_TRUE(fake.received("/convert/pdf/done").empty());
    EXPECT_EQ(progress(), (std::vector<int>{30}));  // no final 100 for a PDF
    // The application mutex is free again.
    std::unique_lock lock(app_.mu, std::try_to_lock);
    // try_to_lock shows that the failure path released the application mutex.
    EXPECT_TRUE(lock.owns_lock());
  }
}

// Each case runs against a fresh fake; doneRequests counts the done requests the conversion must
// send for a session it opened.
TEST_F(ConversionTest, PdfFailures) {
  struct Case {
    const char* label;
    std::function<FakeConverter::Answer(int)> info;
    bool pagesFail;
    std::string error;
    size_t doneRequests;
  } cases[] = {
      {"no pages",
       [](int) {
         // A session with zero pages is still closed with done, but the import fails.
         return FakeConverter::Answer{200, R"({"session_id":"S0","pages":0})"};
       },
       false, "failed to convert PDF: PDF has 0 pages", 1},
      {"info refused",
       [](int) {
         // A refused info opens no session, so nothing is closed.
         return FakeConverter::Answer{500, "nope"};
       },
       false, "failed to convert PDF: pdf/info failed (status 500): nope", 0},
      {"every page refused", nullptr, true, "PDF conversion returned empty text", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeConverter fake;
    ::setenv("VOCALD_URL", fake.base().c_str(), 1);
    fake.onInfo = c.info;
    // With every page refused, each page is skipped in turn; the text left over is empty, and that
    // message carries no "failed to convert PDF" prefix.
    if (c.pagesFail)
      fake.onPage = [](const std::string&, int, const std::string&) -> std::optional<FakeConverter::Answer> {
        return FakeConverter::Answer{422, "unreadable"};
      };
    std::string err;
    import(source("F.pdf", "%PDF"), "eng", &err);
    EXPECT_EQ(err, c.error);
    // No case writes a data file.
    EXPECT_EQ(fake.received("/convert/pdf/done").size(), c.doneRequests);
    EXPECT_FALSE(stdfs::exists(dataFile("F.pdf")));
  }
}

// A one-page PDF with a line of Helvetica text.
std::string onePagePdf(const std::string& text) {
  // A content stream that sets Helvetica at 24 points and draws the text once; its byte length
  // becomes the stream's /Length.
  std::string content = "BT /F1 24 Tf 72 600 Td (" + text + ") Tj ET";
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  // The offsets are byte positions of each "N 0 obj" line, which the xref table must give exactly
  // for a reader to find the objects.
  for (size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  // The table lists objs.size() + 1 entries, starting with the free object 0.
  pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // Each entry is a 10-digit offset, a 5-digit generation, "n", a space and a newline: 20 bytes.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  // /Size counts object 0 as well, and startxref gives the byte offset of the table.
  pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// The built speech server, started with `extraEnv` besides its own settings;
// empty when it is not built. Its base address goes to `base`.
std::optional<proc::Child> startRealServer(const stdfs::path& dir, const std::vector<std::string>& extraEnv,
                                           std::string& base) {
  // The server is taken from PELL_BINARY_DIR/bin; without it the caller skips the test.
  const char* bin = std::getenv("PELL_BINARY_DIR");
  std::string vocald = bin ? std::string(bin) + "/bin/vocald" : "";
  if (vocald.empty() || !stdfs::exists(vocald)) return std::nullopt;
  const int port = testing::freePort();
  std::vector<std::string> env = proc::currentEnvironment();
  // The server's own settings go after the inherited environment, and extraEnv after those.
  for (std::string kv :
       {"TTS_PORT=" + std::to_string(port), std::string("TTS_HOST=127.0.0.1"),
        "TTS_PID_FILE=" + (dir / "vocald.pid").string(), "TTS_PARENT_PID=" + std::to_string(::getpid()),
        std::string("TTS_AUTH_TOKEN=0123456789abcdef0123456789abcdef0123456789abcdef"), std::string("TTS_ENGINES="),
        std::string("TTS_LOG_LEVEL=WARNING")})
    env.push_back(kv);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  // base is set before the spawn, so a caller has it once a child is returned.
  base = "http://127.0.0.1:" + std::to_string(port);
  return proc::spawn({{vocald}, proc::dedupeEnvironment(env), "", false, true});
}

// Polls /health for up to 30s, at most 1s per request, until the body holds the compact ready
// status.
bool serverReady(const std::string& base) {
  return waitUntil(
      [&] { return http::getDirect(base + "/health", 1s).body.find("\"status\":\"ready\"") != std::string::npos; },
      30s);
}

TEST_F(ConversionTest, RealSpeechServerConvertsHtmlAndPdf) {
  std::string base;
  std::optional<proc::Child> child;
  ASSERT_NO_THROW(child = startRealServer(tmp_.path(), {}, base));
  if (!child) GTEST_SKIP() << "vocald not built";
  // The ready check comes after the child is stopped, so a server that never became ready is still
  // killed.
  bool ready = serverReady(base);
  if (ready) {
    ::setenv("VOCALD_URL", base.c_str(), 1);
    // The token matches the TTS_AUTH_TOKEN that startRealServer gave the server.
    app_.setTTSAuthToken("0123456789abcdef0123456789abcdef0123456789abcdef");  // the server's own
    Strings html =
        import(source("Story.html", "<html><body><p>First paragraph here.</p><p>Second one.</p></body></html>"), "");
    EXPECT_EQ(html, (Strings{"First paragraph here.", "Second one."}));
    Strings pdf = import(source("Hello.pdf", onePagePdf("Hello from page one")), "eng");
    ASSERT_EQ(pdf.size(), 1u);
    EXPECT_NE(pdf[0].find("Hello from page one"), std::string::npos) << pdf[0];
    // A one-page PDF ends at 90 × 1/1.
    EXPECT_EQ(progress().back(), 90);
  }
  ::kill(child->pid, SIGTERM);
  proc::waitChild(child->pid);
  ASSERT_TRUE(ready) << "vocald did not become ready";
}

// With the interface in German or Japanese the page asks for "deu+eng" or
// "jpn+eng": a PDF with a text layer imports whether those are installed or
// not. A scanned page is recognised with the languages installed, and the
// import's answer names the one that is missing for the page to say so.
TEST_F(ConversionTest, RealSpeechServerImportsPdfsInOtherInterfaceLanguages) {
  // Recognition data with English alone.
  const stdfs::path tessdata = tmp_.path() / "tessdata";
  // TESSDATA_PREFIX points here, and only English is linked in, so deu and jpn are missing for the
  // server.
  stdfs::create_directories(tessdata);
  stdfs::path eng;
  for (const char* d : {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata"})
    if (stdfs::exists(stdfs::path(d) / "eng.traineddata")) eng = stdfs::path(d) / "eng.traineddata";
  ASSERT_FALSE(eng.empty()) << "no English recognition data";
  stdfs::create_symlink(eng, tessdata / "eng.traineddata");
  std::string base;
  std::optional<proc::Child> child;
  ASSERT_NO_THROW(child = startRealServer(tmp_.path(), {"TESSDATA_PREFIX=" + tessdata.string()}, base));
  if (!child) GTEST_SKIP() << "vocald not built";
  bool ready = serverReady(base);
  if (ready) {
    ::setenv("VOCALD_URL", base.c_str(), 1);
    app_.setTTSAuthToken("0123456789abcdef0123456789abcdef0123456789abcdef");
    // The text layer is read without recognition, so neither list of languages is reported as
    // missing.
    for (const char* ocr : {"deu+eng", "jpn+eng"}) {
      SCOPED_TRACE(ocr);
      std::string err;
      Strings pdf = import(source("Letter.pdf", onePagePdf("Dear reader, this page has text")), ocr, &err);
      EXPECT_EQ(err, "");
      EXPECT_EQ(pdf, (Strings{"Dear reader, this page has text"}));
      EXPECT_FALSE(answer_.contains("missingOcrLanguages"));
      EXPECT_FALSE(answer_.contains("skippedPages"));
    }
    // A scan: the page rendered and put back into a PDF as a picture.
    const stdfs::path src = source("Scan-src.pdf", onePagePdf("OCEAN HARBOUR WINDOW"));
    const stdfs::path png = tmp_.path() / "sources" / "scan";
    const stdfs::path scan = tmp_.path() / "sources" / "Scan.pdf";
    // Renders the page at 200 dpi; -singlefile writes "scan.png" with no page-number suffix.
    ASSERT_TRUE(proc::run({"pdftoppm", "-r", "200", "-png", "-singlefile", src.string(), png.string()}).ok());
    // Wraps the picture in a PDF with no text layer, so only recognition can read it.
    ASSERT_TRUE(proc::run({"img2pdf", png.string() + ".png", "-o", scan.string()}).ok());
    std::string err;
    Strings scanned = import(scan, "deu+eng", &err);
    EXPECT_EQ(err, "");
    ASSERT_EQ(scanned.size(), 1u);
    for (auto word : {"OCEAN", "HARBOUR", "WINDOW"}) EXPECT_NE(scanned[0].find(word), std::string::npos) << scanned[0];
    // Only deu is reported: eng is installed, and jpn was not in this request.
    EXPECT_EQ(answer_["missingOcrLanguages"], json::array({"deu"}));
    EXPECT_FALSE(answer_.contains("skippedPages"));
  }
  ::kill(child->pid, SIGTERM);
  proc::waitChild(child->pid);
  ASSERT_TRUE(ready) << "vocald did not become ready";
}

}  // namespace
}  // namespace pell
