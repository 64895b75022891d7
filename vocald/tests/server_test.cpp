#include <gtest/gtest.h>

#include "harness.h"

using namespace vocald::test;

TEST(VocaldServer, HealthReportsSystemReadyAndUnavailableEnginesFailed) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  auto r = v.request(http::verb::get, "/health");
  EXPECT_EQ(r.status, 200);
  // The supervisor looks for these exact bytes.
  EXPECT_NE(r.body.find("\"status\":\"ready\""), std::string::npos);
  auto j = json::parse(r.body);
  EXPECT_EQ(j["engines"]["system"], "ok");
  EXPECT_EQ(j["engines"]["kokoro-82M"], "failed");
  EXPECT_EQ(j["engines"]["qwen3-tts-0.6b"], "failed");
  EXPECT_EQ(j["failedEngines"], json::array({"kokoro-82M", "qwen3-tts-0.6b"}));
  EXPECT_TRUE(j["version"].is_string() && !j["version"].get<std::string>().empty());
  EXPECT_EQ(readFile(v.pidFile), std::to_string(v.pid) + "\n");
}

TEST(VocaldServer, HealthWithoutEnginesHasEmptyFailedList) {
  Vocald v(Vocald::Env{{"TTS_ENGINES", "{}"}});
  ASSERT_TRUE(v.waitReady());
  auto j = json::parse(v.request(http::verb::get, "/health").body);
  EXPECT_EQ(j["engines"], json({{"system", "ok"}}));
  EXPECT_EQ(j["failedEngines"], json::array());
}

TEST(VocaldServer, InterruptEndsCleanlyAndRemovesPidFile) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(v.interrupt(std::chrono::seconds(5)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(std::filesystem::exists(v.pidFile));
}

TEST(VocaldServer, BusyPortEndsWithFailure) {
  Vocald first;
  ASSERT_TRUE(first.waitReady());
  Vocald second(Vocald::Env{{"TTS_PORT", std::to_string(first.port)}});
  int code = waitExit(second.pid, std::chrono::seconds(5));
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1000);
  second.pid = -1;
}

TEST(VocaldServer, EndsWhenParentDies) {
  TempFolder dir;
  std::string pidFile = dir.path + "/child.pid";
  // An intermediate parent that launches vocald and is then killed.
  pid_t parent = ::fork();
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
  pid_t child = 0;
  for (int i = 0; i < 300 && child <= 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    child = std::atoi(readFile(pidFile).c_str());
  }
  ASSERT_GT(child, 0);
  ::kill(parent, SIGKILL);
  waitExit(parent, std::chrono::seconds(2));
  bool gone = false;
  for (int i = 0; i < 150 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string stat = readFile("/proc/" + std::to_string(child) + "/stat");
    size_t rp = stat.rfind(')');
    gone = stat.empty() || (rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'Z');
  }
  EXPECT_TRUE(gone);
  if (!gone) ::kill(child, SIGKILL);
}

TEST(VocaldServer, ProtectedRoutesNeedTheToken) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  std::string design =
      json{{"engine", "qwen3"}, {"text", "Hello"}, {"instruct", "warm"}, {"count", 3}, {"language", "en"}}.dump();
  std::string clone = json{{"wav_path", v.pidFile}, {"ref_text", "a"}, {"preview_text", "b"},
                           {"language", "en"},      {"name", "n"},     {"engine", "qwen3"}}
                          .dump();
  struct Case {
    std::string target, body, token;
    int status;
  } cases[] = {
      {"/tts/design", design, "", 401},
      {"/tts/design", design, "wrong", 401},
      {"/tts/design", design, std::string(kToken) + "x", 401},
      {"/tts/custom", design, "", 401},
      {"/voice/clone-from-wav", clone, "", 401},
      // With the token the request is accepted, and refused because no engine here can serve it.
      {"/tts/design", design, kToken, 503},
      {"/tts/custom", design, kToken, 503},
      {"/voice/clone-from-wav", clone, kToken, 503},
  };
  for (auto& c : cases) {
    std::map<std::string, std::string> h = {{"Content-Type", "application/json"}, {"X-TTS-Auth", c.token}};
    auto r = v.request(http::verb::post, c.target, c.body, h);
    EXPECT_EQ(r.status, c.status) << c.target << " token=" << c.token << " body=" << r.body;
    if (c.status == 503) {
      EXPECT_NE(r.body.find("not available"), std::string::npos) << r.body;
    }
  }
}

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
    std::string allowOrigin;  // Access-Control-Allow-Origin expected
  } cases[] = {
      {page, {{"Host", "evil.example:9876"}}, 403, ""},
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
  for (const std::string& pageOrigin : {page, std::string()}) {
    Vocald v(Vocald::Env{{"TTS_PAGE_ORIGIN", pageOrigin}});
    ASSERT_TRUE(v.waitReady());
    for (auto& c : cases) {
      if (c.pageOrigin != pageOrigin) continue;
      auto r = v.request(http::verb::get, "/health", "", c.headers);
      std::string what = "page=" + pageOrigin + " " + (c.headers.empty() ? "" : c.headers.begin()->second);
      EXPECT_EQ(r.status, c.status) << what;
      EXPECT_EQ(r.headers["Access-Control-Allow-Origin"], c.allowOrigin) << what;
    }
    auto pre = v.request(http::verb::options, "/tts/design", "",
                         {{"Origin", page},
                          {"Access-Control-Request-Method", "POST"},
                          {"Access-Control-Request-Headers", "content-type,x-tts-auth"},
                          {"X-TTS-Auth", ""}});
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.headers["Access-Control-Allow-Origin"], pageOrigin.empty() ? "" : page);
    if (!pageOrigin.empty()) {
      EXPECT_NE(pre.headers["Access-Control-Allow-Headers"].find("X-TTS-Auth"), std::string::npos);
      EXPECT_NE(pre.headers["Access-Control-Allow-Methods"].find("DELETE"), std::string::npos);
    }
  }
}

TEST(VocaldServer, VoiceListsAndEngineRequests) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  auto native = json::parse(v.request(http::verb::get, "/voices/native").body);
  ASSERT_GT(native["total"].get<int>(), 10);
  EXPECT_EQ(native["total"].get<size_t>(), native["data"].size());
  bool sawUs = false;
  for (auto& e : native["data"]) {
    std::string key = e["voice_key"];
    ASSERT_EQ(key.rfind("system:", 0), 0u);
    std::string rest = key.substr(7);
    ASSERT_NE(rest.find(':'), std::string::npos);
    EXPECT_EQ(rest.substr(rest.find(':') + 1).find(':'), std::string::npos) << key;
    EXPECT_EQ(e["engine"], "system");
    for (auto f : {"name", "language", "gender", "description"}) EXPECT_TRUE(e[f].is_string());
    sawUs |= key == "system:en_US:English (America)";
  }
  EXPECT_TRUE(sawUs);
  EXPECT_EQ(json::parse(v.request(http::verb::get, "/voices/kokoro").body),
            json({{"total", 0}, {"data", json::array()}}));

  auto load = v.request(http::verb::post, "/engine/load", R"({"type":"design"})");
  EXPECT_EQ(load.status, 503);
  EXPECT_EQ(load.body, "Qwen3 engine is not available on this system");
  EXPECT_EQ(v.request(http::verb::post, "/engine/load", R"({"type":"other"})").status, 400);
  EXPECT_EQ(v.request(http::verb::post, "/engine/load", "{").status, 400);

  EXPECT_EQ(v.request(http::verb::get, "/tmp/abc123/wav").status, 404);
  EXPECT_EQ(v.request(http::verb::get, "/tmp/abc123/qvz?voice_key=clone_x&lang=en&voice_type=clone").status, 404);
  EXPECT_EQ(v.request(http::verb::delete_, "/tmp/abc123").status, 200);
  EXPECT_EQ(v.request(http::verb::get, "/tmp/..%2F/wav").status, 400);
  EXPECT_EQ(v.request(http::verb::get, "/nothing").status, 404);
}

TEST(VocaldServer, ServesPackFilesInsideTheirFolderOnly) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  std::filesystem::create_directories(v.dir.path + "/voices/covers");
  writeFile(v.dir.path + "/voices/covers/a b.png", "PNGDATA");
  writeFile(v.dir.path + "/secret.txt", "secret");
  std::filesystem::create_symlink(v.dir.path + "/secret.txt", v.dir.path + "/voices/link.txt");
  auto ok = v.request(http::verb::get, "/file/covers/a%20b.png");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "PNGDATA");
  EXPECT_EQ(ok.headers["Content-Type"], "image/png");
  for (std::string bad : {"/file/../secret.txt", "/file/covers/..%2F..%2Fsecret.txt", "/file/link.txt",
                          "/file/%2Fetc%2Fpasswd", "/file/covers", "/file/missing.png"}) {
    auto r = v.request(http::verb::get, bad);
    EXPECT_TRUE(r.status == 404 || r.status == 400) << bad << " -> " << r.status;
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
}
