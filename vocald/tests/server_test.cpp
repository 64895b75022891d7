// Tests of the HTTP and WebSocket front of the speech server.
#include <gtest/gtest.h>

#include "harness.h"

using namespace vocald::test;

// With the harness's default environment the two named engines are expected to come up failed,
// while the system engine stays ok and the server still reports ready.
TEST(VocaldServer, HealthReportsSystemReadyAndUnavailableEnginesFailed) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  auto r = v.request(http::verb::get, "/health");
  EXPECT_EQ(r.status, 200);
  // The supervisor looks for these exact bytes.
  EXPECT_NE(r.body.find("\"status\":\"ready\""), std::string::npos);
  // The byte check above pins the exact serialization, with no spaces around the colon; parsing
  // from here on checks only structure and values.
  auto j = json::parse(r.body);
  EXPECT_EQ(j["engines"]["system"], "ok");
  EXPECT_EQ(j["engines"]["kokoro-82M"], "failed");
  EXPECT_EQ(j["engines"]["qwen3-tts-0.6b"], "failed");
  // Array equality is order-sensitive, so failedEngines must list kokoro-82M before
  // qwen3-tts-0.6b.
  EXPECT_EQ(j["failedEngines"], json::array({"kokoro-82M", "qwen3-tts-0.6b"}));
  EXPECT_TRUE(j["version"].is_string() && !j["version"].get<std::string>().empty());
  // The pid file holds the decimal pid and exactly one trailing newline, compared byte for byte.
  EXPECT_EQ(readFile(v.pidFile), std::to_string(v.pid) + "\n");
}

TEST(VocaldServer, HealthWithoutEnginesHasEmptyFailedList) {
  // An empty TTS_ENGINES object configures no engines, so only the built-in system entry is
  // reported.
  Vocald v(Vocald::Env{{"TTS_ENGINES", "{}"}});
  ASSERT_TRUE(v.waitReady());
  auto j = json::parse(v.request(http::verb::get, "/health").body);
  // Object equality is exact: any extra key in engines fails the test.
  EXPECT_EQ(j["engines"], json({{"system", "ok"}}));
  EXPECT_EQ(j["failedEngines"], json::array());
}

TEST(VocaldServer, InterruptEndsCleanlyAndRemovesPidFile) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  // An interrupt must end the process with code 0, and the pid file must be gone once it has
  // exited.
  EXPECT_EQ(v.interrupt(), 0);
  EXPECT_FALSE(std::filesystem::exists(v.pidFile));
}

// Both servers get the same port, so the second one cannot bind it and must exit on its own within
// 5 seconds with a nonzero code.
TEST(VocaldServer, BusyPortEndsWithFailure) {
  Vocald first;
  ASSERT_TRUE(first.waitReady());
  Vocald second(Vocald::Env{{"TTS_PORT", std::to_string(first.port)}});
  int code = waitExit(second.pid, std::chrono::seconds(5));
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1000);
  // The process has already exited, so its pid is cleared in the Vocald object.
  second.pid = -1;
}

TEST(VocaldServer, EndsWhenParentDies) {
  TempFolder dir;
  std::string pidFile = dir.path + "/child.pid";
  // An intermediate parent that launches vocald and is then killed.
  pid_t parent = ::fork();
  // Child branch: launch vocald, wait for it, and leave with _exit so that the forked copy runs
  // none of the test framework's exit handlers or destructors.
  if (parent == 0) {
    auto env = mergedEnv({{"TTS_PORT", std::to_string(freePort())},
                          {"TTS_PID_FILE", pidFile},
                          {"TTS_PARENT_PID", std::to_string(::getpid())},
                          {"TMPDIR", dir.path},
                          {"TTS_ENGINES", "{}"}});
    pid_t c = spawn(binaryPath(), env);
    int st;
    ::waitpid(c, &st, 0);
    ::_exit(0);
  }
  // The pid file is written once the server runs (and watches its parent).
  ASSERT_TRUE(waitForFile(pidFile, std::chrono::seconds(10)));
  // The pid file belongs to vocald, a grandchild of the test, so its pid can only be learned from
  // the file.
  const pid_t child = std::atoi(readFile(pidFile).c_str());
  ASSERT_GT(child, 0);
  // waitpid works only on one's own children, so the test watches the grandchild through a
  // descriptor opened on its pid.
  const int childFd = openPid(child);
  ASSERT_GE(childFd, 0);
  ::kill(parent, SIGKILL);
  // This reaps the killed intermediate, which is the test's own child.
  waitExit(parent, std::chrono::seconds(2));
  const bool gone = waitGone(childFd, std::chrono::seconds(10));
  ::close(childFd);
  EXPECT_TRUE(gone);
  // If vocald outlived its parent, it is killed here so that it does not outlast the test.
  if (!gone) ::kill(child, SIGKILL);
}

TEST(VocaldServer, ProtectedRoutesNeedTheToken) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  std::string design =
      json{{"engine", "qwen3"}, {"text", "Hello"}, {"instruct", "warm"}, {"count", 3}, {"language", "en"}}.dump();
  // wav_path is the pid file: an absolute path to a file that exists. With the right token the
  // answer is 503, because qwen3 is not available.
  std::string clone = json{{"wav_path", v.pidFile}, {"ref_text", "a"}, {"preview_text", "b"},
                           {"language", "en"},      {"name", "n"},     {"engine", "qwen3"}}
                          .dump();
  const std::string token = kToken;
  // Same length as the token, differing only in the first or only in the last character.
  std::string firstOff = token, lastOff = token;
  // The first character is replaced by 'x', or by 'y' if it already was 'x', so it always differs.
  // The last character is changed the same way.
  firstOff.front() = firstOff.front() == 'x' ? 'y' : 'x';
  lastOff.back() = lastOff.back() == 'x' ? 'y' : 'x';
  struct Route {
    http::verb method;
    std::string target, body;
    int withToken;  // the status once the token is right
  } routes[] = {
      {http::verb::post, "/tts/design", design, 503},
      {http::verb::post, "/tts/custom", design, 503},
      {http::verb::post, "/voice/clone-from-wav", clone, 503},
      {http::verb::post, "/convert", "", 400},
      {http::verb::post, "/convert/pdf/info", "", 400},
      {http::verb::post, "/convert/pdf/page", "session_id=x&page=0", 400},
      {http::verb::post, "/convert/pdf/done", "session_id=x", 400},
      {http::verb::get, "/voices/native", "", 200},
      {http::verb::get, "/voices/kokoro", "", 200},
      {http::verb::post, "/engine/load", R"({"type":"design"})", 503},
      {http::verb::delete_, "/tmp/abc123", "", 200},
  };
  // Every route is tried with seven values: none, an unrelated word, one character too many, one
  // too few, a wrong first character, a wrong last character, and the right token. Only an exact
  // match may pass.
  for (auto& r : routes) {
    for (const std::string& given :
         {std::string(), std::string("wrong"), token + "x", token.substr(1), firstOff, lastOff, token}) {
      // Each request carries the JSON content type, even for the /convert routes. Their empty or
      // form-style bodies are why the right token still yields 400 there.
      auto got = v.request(r.method, r.target, r.body, {{"Content-Type", "application/json"}, {"X-TTS-Auth", given}});
      const int want = given == token ? r.withToken : 401;
      EXPECT_EQ(got.status, want) << r.target << " token=" << given << " body=" << got.body;
    }
  }
  // What the page loads as an image or audio source, and the health probe, need none.
  for (std::string open : {"/health", "/file/missing.png", "/tmp/abc123/wav"})
    EXPECT_NE(v.request(http::verb::get, open, "", {{"X-TTS-Auth", ""}}).status, 401) << open;
}

// Only the request head is sent, and the response is then read. The read can only finish if the
// server answers before it waits for the body.
TEST(VocaldServer, UploadWithoutTokenIsRefusedBeforeItsBodyIsRead) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  net::io_context io;
  tcp::socket sock(io);
  // A raw socket is used so that the test controls exactly which bytes go out.
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), v.port));
  // Announces 150 MiB (under the upload limit) and sends none of it.
  std::string head = "POST /convert HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(v.port) +
                     "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 157286400\r\n\r\n";
  net::write(sock, net::buffer(head));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  // This blocks until the server answers. If the server first waited for the announced 157286400
  // body bytes, the read would never return.
  http::read(sock, buf, res);
  EXPECT_EQ(res.result_int(), 401u);
}

// Each bad first message must get one text frame, {"error":"unauthorized"}, and no audio. The bad
// messages are a wrong token, an empty token, an object with token "x", and text that is not JSON.
TEST(VocaldServer, StreamRefusesBadToken) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  for (std::string auth : {authJson("nope"), authJson(""), std::string(R"({"token":"x"})"), std::string("not json")}) {
    auto r = streamExchange(v.port, auth, requestJson("Hello", "system:en_US:English (America)"));
    ASSERT_EQ(r.texts.size(), 1u) << auth;
    EXPECT_EQ(r.texts[0], json({{"error", "unauthorized"}}));
    EXPECT_EQ(r.binaryFrames, 0u);
  }
}

TEST(VocaldServer, RefusesForeignHostsAndOrigins) {
  const std::string page = "http://127.0.0.1:4000";
  struct Case {
    std::string pageOrigin;  // TTS_PAGE_ORIGIN
    std::map<std::string, std::string> headers;
    int status;
    std::string allowOrigin;                                      // Access-Control-Allow-Origin expected
    std::vector<std::pair<std::string, std::string>> added = {};  // sent after the right Host
  } cases[] = {
      {page, {{"Host", "evil.example:9876"}}, 403, ""},
      // A second Host or Origin could be the one another reader of the request believes.
      {page, {}, 403, "", {{"Host", "evil.example"}}},
      {page, {{"Origin", page}}, 403, "", {{"Origin", page}}},
      {page, {{"Origin", "http://evil.example"}}, 403, ""},
      {page, {{"Origin", "http://127.0.0.1.evil.example"}}, 403, ""},
      {page, {{"Origin", "https://127.0.0.1:4000"}}, 403, ""},
      // Another local page, on another port or name, is not the program's page.
      {page, {{"Origin", "http://127.0.0.1:4001"}}, 403, ""},
      {page, {{"Origin", "http://localhost:5173"}}, 403, ""},
      {page, {{"Origin", page}}, 200, page},
      {page, {}, 200, ""},
      // Without a known page, loopback pages may still call (the token guards
      // what matters), but nobody is answered cross-origin.
      {"", {{"Origin", "http://127.0.0.1:34567"}}, 200, ""},
      {"", {{"Origin", "http://evil.example"}}, 403, ""},
  };
  // The server is started twice, once with a page origin and once with an empty one. Each case
  // runs only in the run whose pageOrigin matches it.
  for (const std::string& pageOrigin : {page, std::string()}) {
    Vocald v(Vocald::Env{{"TTS_PAGE_ORIGIN", pageOrigin}});
    ASSERT_TRUE(v.waitReady());
    for (auto& c : cases) {
      if (c.pageOrigin != pageOrigin) continue;
      // The headers map replaces or adds request headers; the added pairs are sent after the
      // proper Host header, which produces duplicated Host or Origin headers.
      auto r = v.request(http::verb::get, "/health", "", c.headers, c.added);
      // The label names the run, the first custom header value and any added header, so a failing
      // case can be identified.
      std::string what = "page=" + pageOrigin + " " + (c.headers.empty() ? "" : c.headers.begin()->second) +
                         (c.added.empty() ? "" : " then " + c.added[0].first + ": " + c.added[0].second);
      EXPECT_EQ(r.status, c.status) << what;
      // An empty expected value means no cross-origin grant for that request.
      EXPECT_EQ(r.headers["Access-Control-Allow-Origin"], c.allowOrigin) << what;
    }
    // The preflight carries an empty token and must still get 204. The origin is echoed back only
    // when a page origin is configured.
    auto pre = v.request(http::verb::options, "/tts/design", "",
                         {{"Origin", page},
                          {"Access-Control-Request-Method", "POST"},
                          {"Access-Control-Request-Headers", "content-type,x-tts-auth"},
                          {"X-TTS-Auth", ""}});
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.headers["Access-Control-Allow-Origin"], pageOrigin.empty() ? "" : page);
    if (!pageOrigin.empty()) {
      // The allowed headers must include the auth header, and the allowed methods must include
      // DELETE, which the /tmp route uses.
      EXPECT_NE(pre.headers["Access-Control-Allow-Headers"].find("X-TTS-Auth"), std::string::npos);
      EXPECT_NE(pre.headers["Access-Control-Allow-Methods"].find("DELETE"), std::string::npos);
    }
  }
}

TEST(VocaldServer, VoiceListsAndEngineRequests) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  auto native = json::parse(v.request(http::verb::get, "/voices/native").body);
  // There must be more than 10 voices, and total must equal the number of entries.
  ASSERT_GT(native["total"].get<int>(), 10);
  EXPECT_EQ(native["total"].get<size_t>(), native["data"].size());
  bool sawUs = false;
  for (auto& e : native["data"]) {
    std::string key = e["voice_key"];
    // rfind with position 0 is a starts-with test for the "system:" prefix.
    ASSERT_EQ(key.rfind("system:", 0), 0u);
    // 7 is the length of "system:".
    std::string rest = key.substr(7);
    ASSERT_NE(rest.find(':'), std::string::npos);
    // After the prefix exactly one more colon is allowed. Example: "en_US:English (America)"
    // splits at that colon, and "English (America)" has none.
    EXPECT_EQ(rest.substr(rest.find(':') + 1).find(':'), std::string::npos) << key;
    EXPECT_EQ(e["engine"], "system");
    for (auto f : {"name", "language", "gender", "description"}) EXPECT_TRUE(e[f].is_string());
    sawUs |= key == "system:en_US:English (America)";
  }
  EXPECT_TRUE(sawUs);

  // The page's language check is tested against every voice offered here: the
  // list it reads is this answer (PELL_UPDATE_GOLDEN=1 rewrites it).
  json catalogue = json::array();
  for (auto& e : native["data"])
    catalogue.push_back({{"voice_key", e["voice_key"]}, {"language", e["language"]}, {"name", e["name"]}});
  // PELL_SOURCE_DIR, when set, locates the fixture inside the source tree. Otherwise it is found
  // next to this source file through __FILE__.
  const char* src = std::getenv("PELL_SOURCE_DIR");
  const std::filesystem::path fixture =
      (src ? std::filesystem::path(src) / "vocald" / "tests" : std::filesystem::path(__FILE__).parent_path()) /
      "fixtures" / "native_voices.json";
  // With PELL_UPDATE_GOLDEN=1 the file is rewritten first, so the comparison below then passes by
  // construction.
  if (const char* up = std::getenv("PELL_UPDATE_GOLDEN"); up && std::string(up) == "1")
    writeFile(fixture.string(), catalogue.dump(2) + "\n");
  // The comparison is byte for byte against the 2-space dump plus a newline, so even formatting
  // changes fail.
  EXPECT_EQ(catalogue.dump(2) + "\n", readFile(fixture.string()))
      << "the voice list changed: rewrite " << fixture << " and give the page's language check sentences of new voices";

  EXPECT_EQ(json::parse(v.request(http::verb::get, "/voices/kokoro").body),
            json({{"total", 0}, {"data", json::array()}}));

  auto load = v.request(http::verb::post, "/engine/load", R"({"type":"design"})");
  EXPECT_EQ(load.status, 503);
  EXPECT_EQ(load.body, "Qwen3 engine is not available on this system");
  // An unknown type and JSON that does not parse are both refused with 400, before any engine is
  // asked.
  EXPECT_EQ(v.request(http::verb::post, "/engine/load", R"({"type":"other"})").status, 400);
  EXPECT_EQ(v.request(http::verb::post, "/engine/load", "{").status, 400);

  // The id abc123 is unknown: its preview and voice file give 404, yet DELETE still answers 200.
  // An encoded "../" in the id gives 400.
  EXPECT_EQ(v.request(http::verb::get, "/tmp/abc123/wav").status, 404);
  EXPECT_EQ(v.request(http::verb::get, "/tmp/abc123/qvz?voice_key=clone_x&lang=en&voice_type=clone").status, 404);
  EXPECT_EQ(v.request(http::verb::delete_, "/tmp/abc123").status, 200);
  EXPECT_EQ(v.request(http::verb::get, "/tmp/..%2F/wav").status, 400);
  EXPECT_EQ(v.request(http::verb::get, "/nothing").status, 404);
}

TEST(VocaldServer, ServesPackFilesInsideTheirFolderOnly) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  // The served folder is voices under the server's folder; /file/ paths are resolved inside it.
  std::filesystem::create_directories(v.dir.path + "/voices/covers");
  writeFile(v.dir.path + "/voices/covers/a b.png", "PNGDATA");
  writeFile(v.dir.path + "/secret.txt", "secret");
  // A link inside the served folder that points outside it must not be followed.
  std::filesystem::create_symlink(v.dir.path + "/secret.txt", v.dir.path + "/voices/link.txt");
  // A sibling folder whose name starts with the served folder's name.
  std::filesystem::create_directories(v.dir.path + "/voices2");
  writeFile(v.dir.path + "/voices2/sibling.png", "secret sibling");
  // A link to the sibling folder: a plain string-prefix check of "voices" would accept "voices2".
  std::filesystem::create_symlink(v.dir.path + "/voices2/sibling.png", v.dir.path + "/voices/sibling.png");
  // %20 must be decoded to the space in the file name.
  auto ok = v.request(http::verb::get, "/file/covers/a%20b.png");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "PNGDATA");
  EXPECT_EQ(ok.headers["Content-Type"], "image/png");
  // Plain and encoded traversal, a link leaving the folder, an encoded absolute path, a directory,
  // a missing file and the sibling link. Each may give 404 or 400, but no body may carry the word
  // both secret files contain.
  for (std::string bad : {"/file/../secret.txt", "/file/covers/..%2F..%2Fsecret.txt", "/file/link.txt",
                          "/file/%2Fetc%2Fpasswd", "/file/covers", "/file/missing.png", "/file/sibling.png"}) {
    auto r = v.request(http::verb::get, bad);
    EXPECT_TRUE(r.status == 404 || r.status == 400) << bad << " -> " << r.status;
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
}
