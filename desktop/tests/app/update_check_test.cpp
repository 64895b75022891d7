// Tests of the update check.
#include "app/update_check.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "core/service_settings.h"
#include "support/loopback_http.h"

namespace pell {
namespace {

// The table expects a leading v on the remote to be accepted, parts to compare as numbers so that
// 1.10 beats 1.9.9, and a hyphen suffix not to hide a newer version. An empty, non-numeric,
// negative, four-part or doubly prefixed remote never counts as newer.
TEST(VersionIsNewer, Table) {
  struct Case {
    const char *remote;
    const char *local;
    bool want;
  };
  const Case cases[] = {
      {"v1.9.0", "1.8.0", true},   {"1.8.0", "1.8.0", false},     {"1.10", "1.9.9", true},   {"2", "1.99.99", true},
      {"1.8.1.5", "1.8.0", false}, {"1.9.0-beta", "1.8.0", true}, {"1.7.9", "1.8.0", false}, {"", "1.8.0", false},
      {"x.y", "0.0.1", false},     {"1.8.-1", "1.8.0", false},    {"vv2", "1.0", false},
  };
  for (const auto &c : cases) EXPECT_EQ(versionIsNewer(c.remote, c.local), c.want) << c.remote << " vs " << c.local;
  // Parts beyond any integer type compare by their digits.
  const Case large[] = {
      {"99999999999999999999999.1", "1.8.0", true},
      {"1.8.0", "99999999999999999999999.1", false},
      {"1.99999999999999999999", "1.99999999999999999998", true},
      {"-99999999999999999999", "0.0.1", false},
      {"0.0.-1", "0.0.-2", true},
      {"1.08.0", "1.8.0", false},
      {"-0.1", "0.1", false},
  };
  // Parts too long for any integer still compare by their digits, a leading zero does not make
  // 1.08.0 newer than 1.8.0, and a negative leading part is not newer.
  for (const auto &c : large) EXPECT_EQ(versionIsNewer(c.remote, c.local), c.want) << c.remote << " vs " << c.local;
}

// The maker's API on loopback, answering what the test sets.
class FakeUpdateApi {
 public:
  FakeUpdateApi() {
    // The handler keeps the last request's body and Content-Type and answers with whatever status
    // and reply the test set before the call.
    http_.server.Post("/v1/rz/check_update", [this](const httplib::Request &req, httplib::Response &res) {
      body = req.body;
      contentType = req.get_header_value("Content-Type");
      res.status = status;
      res.set_content(reply, "application/json");
    });
    http_.start();
  }
  std::string url() const { return http_.url(); }
  int status = 200;
  std::string reply;
  std::string body;
  std::string contentType;

 private:
  testing::LoopbackHttp http_;  // last: stops before the members its handlers use
};

TEST(CheckForUpdates, AnswersTable) {
  FakeUpdateApi api;
  struct Case {
    const char *name;
    int status;
    std::string reply;
    const char *want;
    bool hasUpdate;
  };
  const Case cases[] = {
      {"newer", 200,
       R"({"status":0,"data":{"version":"v1.9.0","description":"<b>notes</b>","force":true,"app_url":"https://example.com/dl"}})",
       "available", true},
      {"same version", 200, R"({"status":0,"data":{"version":"1.8.0"}})", "latest", false},
      {"empty version", 200, R"({"status":0,"data":{"version":""}})", "latest", false},
      {"reply status 1", 200, R"({"status":1,"data":{"version":"9.0.0"}})", "error", false},
      {"HTTP 500", 500, R"({"status":0,"data":{"version":"9.0.0"}})", "error", false},
      {"not JSON", 200, "<html>", "error", false},
      {"wrong types", 200, R"({"status":0,"data":{"version":9}})", "error", false},
  };
  // Each case sets the answer, then checks the status word and hasUpdate. A newer version gives
  // available and an equal or empty one gives latest. A nonzero reply status, an HTTP error,
  // non-JSON or a mistyped version each give error.
  for (const auto &c : cases) {
    api.status = c.status;
    api.reply = c.reply;
    const CheckForUpdatesResult r = checkForUpdatesAt(api.url(), "de", "uid-1", "1.8.0");
    EXPECT_EQ(r.status, c.want) << c.name;
    EXPECT_EQ(r.hasUpdate, c.hasUpdate) << c.name;
  }
  // Only the last request of the loop is compared; its body carries app, lang, os, uid and version
  // in key order.
  EXPECT_EQ(api.body, R"({"app":"tts","lang":"de","os":"linux","uid":"uid-1","version":"1.8.0"})");
  EXPECT_EQ(api.contentType, "application/json");

  api.status = 200;
  api.reply =
      R"({"status":0,"data":{"version":"2.0.0","description":"d","force":false,"app_url":"https://example.com/x"}})";
  const auto r = checkForUpdatesAt(api.url(), "en", "u", "1.8.0");
  EXPECT_EQ(r.newVersion, "2.0.0");
  EXPECT_EQ(r.description, "d");
  EXPECT_FALSE(r.forceUpdate);
  EXPECT_EQ(r.appUrl, "https://example.com/x");
  // An address the browser should not be handed is left out.
  api.reply = R"({"status":0,"data":{"version":"2.0.0","app_url":"file:///etc/passwd"}})";
  EXPECT_EQ(checkForUpdatesAt(api.url(), "en", "u", "1.8.0").appUrl, "");
}

TEST(CheckForUpdates, LargeAnswersAreRefusedAndLoggedInPart) {
  FakeUpdateApi api;
  // Builds a reply whose description has the given number of bytes. 100000 is accepted, while
  // kSmallAnswerLimit bytes of description alone put the answer over that limit and give an error.
  const auto answer = [](size_t descriptionBytes) {
    return R"({"status":0,"data":{"version":"9.0.0","description":")" + std::string(descriptionBytes, 'd') + "\"}}";
  };
  // Debug logging is on so that any logging of the body would show; stdout is captured per call
  // and must stay under 2000 bytes for either size, and debug is turned off again after the loop.
  log::setDebug(true);
  struct Case {
    size_t description;
    const char *want;
  } cases[] = {{100000, "available"}, {http::kSmallAnswerLimit, "error"}};
  for (const auto &c : cases) {
    api.reply = answer(c.description);
    ::testing::internal::CaptureStdout();
    const CheckForUpdatesResult r = checkForUpdatesAt(api.url(), "en", "u", "1.8.0");
    const std::string logged = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, c.want) << c.description;
    EXPECT_LT(logged.size(), 2000u) << c.description;
  }
  log::setDebug(false);
}

TEST(CheckForUpdates, QuietWithoutServiceOrNetwork) {
  // An empty base URL answers latest without making a request; port 9 on loopback has no listener,
  // so the refused connection is an error.
  EXPECT_EQ(checkForUpdatesAt("", "en", "u", "1.8.0").status, "latest");
  // A port where nothing listens.
  EXPECT_EQ(checkForUpdatesAt("http://127.0.0.1:9", "en", "u", "1.8.0").status, "error");
}

// serviceSettingsFrom takes the file text, whether the file is private, and the environment. The
// update URL loses its trailing slash, and a file others can read still gives its addresses but
// not its keys. Variables override single fields while the rest still comes from the file. Broken
// JSON or non-HTTP schemes leave the fields empty, and a key holding CR LF is dropped.
TEST(ServiceSettings, SourcesTable) {
  const std::string file =
      R"({"updateBaseUrl":"https://api.example.com/","telemetry":{"endpoint":"https://log.example.com","accessKeyId":"id1","accessKeySecret":"s1","window":"w"}})";
  struct Case {
    const char *name;
    std::string text;
    bool filePrivate;
    std::map<std::string, std::string> env;
    std::string update, endpoint, id, secret;
  };
  const Case cases[] = {
      {"file", file, true, {}, "https://api.example.com", "https://log.example.com", "id1", "s1"},
      {"keys of a file others can read are ignored",
       file,
       false,
       {},
       "https://api.example.com",
       "https://log.example.com",
       "",
       ""},
      {"variables win",
       file,
       true,
       {{"PELLAPP_UPDATE_URL", "http://127.0.0.1:8080"}, {"PELLAPP_TELEMETRY_KEY_ID", "id2"}},
       "http://127.0.0.1:8080",
       "https://log.example.com",
       "id2",
       "s1"},
      {"no file", "", false, {}, "", "", "", ""},
      {"broken file", "{nope", true, {}, "", "", "", ""},
      {"unusable addresses",
       R"({"updateBaseUrl":"file:///tmp","telemetry":{"endpoint":"ftp://x"}})",
       true,
       {},
       "",
       "",
       "",
       ""},
      {"a key that would break a header", R"({"telemetry":{"accessKeyId":"a\r\nX: y"}})", true, {}, "", "", "", ""},
  };
  for (const auto &c : cases) {
    const ServiceSettings s = serviceSettingsFrom(c.text, c.filePrivate, c.env);
    EXPECT_EQ(s.updateBaseUrl, c.update) << c.name;
    EXPECT_EQ(s.telemetry.endpoint, c.endpoint) << c.name;
    EXPECT_EQ(s.telemetry.accessKeyId, c.id) << c.name;
    EXPECT_EQ(s.telemetry.accessKeySecret, c.secret) << c.name;
  }
}

}  // namespace
}  // namespace pell
