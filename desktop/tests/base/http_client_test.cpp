// Tests of the small HTTP client against a loopback server.
#include "base/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/loopback_http.h"

namespace pell {
namespace {

TEST(HttpClient, AnswersAreBoundedWhetherDeclaredOrNot) {
  testing::LoopbackHttp peer;
  // /sized/<n>: n bytes with their length declared; /chunked/<n>: the same without.
  peer.server.Get(R"(/sized/(\d+))", [](const httplib::Request &req, httplib::Response &res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/plain");
  });
  peer.server.Get(R"(/chunked/(\d+))", [](const httplib::Request &req, httplib::Response &res) {
    const size_t n = std::stoul(req.matches[1]);
    res.set_chunked_content_provider("text/plain", [n](size_t offset, httplib::DataSink &sink) {
      if (offset >= n) {
        sink.done();
        return true;
      }
      const std::string piece(std::min<size_t>(n - offset, 65536), 'x');
      return sink.write(piece.data(), piece.size());
    });
  });
  peer.start();
  struct Case {
    std::string path;
    size_t limit;  // 0: the default bound
    bool ok;
  } cases[] = {
      {"/sized/1000", 1000, true},          {"/sized/1001", 1000, false}, {"/chunked/1000", 1000, true},
      {"/chunked/300000", 1000, false},     {"/sized/5000000", 0, false}, {"/chunked/5000000", 0, false},
      {"/chunked/5000000", 8u << 20, true},
  };
  for (const auto &c : cases) {
    http::Request q;
    q.url = peer.url() + c.path;
    q.direct = true;
    if (c.limit) q.maxBody = c.limit;
    const http::Response r = http::perform(q);
    const size_t limit = c.limit ? c.limit : http::kSmallAnswerLimit;
    EXPECT_EQ(r.ok, c.ok) << c.path << " " << r.error;
    EXPECT_LE(r.body.size(), limit) << c.path;
    if (!c.ok) {
      EXPECT_EQ(r.error, "answer larger than " + std::to_string(limit) + " bytes") << c.path;
    }
  }
}

TEST(HttpClient, ExcerptsCutAtACharacter) {
  struct Case {
    std::string body;
    size_t limit;
    std::string want;
  } cases[] = {
      {"short", 10, "short"},
      {"abcdefghijk", 4, "abcd... (11 bytes)"},
      {"abécd", 3, "ab... (6 bytes)"},  // é does not fit
      {"abécd", 4, "abé... (6 bytes)"},
  };
  for (const auto &c : cases) EXPECT_EQ(http::excerpt(c.body, c.limit), c.want) << c.body;
}

}  // namespace
}  // namespace pell
