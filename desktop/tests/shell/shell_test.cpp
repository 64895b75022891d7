// Tests of the desktop shell.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/embedded.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/dialogs.h"
#include "core/page_dialogs.h"
#include "shell/bridge_server.h"
#include "shell/single_instance.h"
#include "support/socket_support.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

TEST(MimeTypes, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-abc.js", "text/javascript; charset=utf-8"},
      {"assets/x.MJS", "text/javascript; charset=utf-8"},
      {"assets/app.css", "text/css; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"font.woff2", "font/woff2"},
      {"a.wasm", "application/wasm"},
      {"dir.v2/noext", "application/octet-stream"},
      {"unknown.xyz", "application/octet-stream"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(mimeTypeFor(name), want) << name;
}

TEST(Dialogs, CaseInsensitiveGlobs) {
  EXPECT_EQ(caseInsensitiveGlobs("*.doc;*.docx"), (std::vector<std::string>{"*.[dD][oO][cC]", "*.[dD][oO][cC][xX]"}));
  EXPECT_EQ(caseInsensitiveGlobs(" *.mp3 ; ;*.m4b"), (std::vector<std::string>{"*.[mM][pP]3", "*.[mM]4[bB]"}));
  EXPECT_TRUE(caseInsensitiveGlobs("").empty());
  // "*.*" is every file, names without a dot included.
  EXPECT_EQ(caseInsensitiveGlobs("*.*"), std::vector<std::string>{"*"});
}

TEST(Dialogs, ScriptedAnswersInOrderThenCancel) {
  ScriptedDialogs d;
  ASSERT_NO_THROW(d.loadScript(R"({"folder": ["/a", null], "question": ["Yes"]})"));
  EXPECT_EQ(d.chooseFolder("Pick", ""), "/a");
  EXPECT_EQ(d.chooseFolder("Pick", ""), std::nullopt);
  EXPECT_EQ(d.chooseFolder("Pick", ""), std::nullopt);
  EXPECT_EQ(d.chooseFile("File", "", {}), std::nullopt);
  EXPECT_EQ(d.question("Sure?", "", {"Yes", "No"}, "No"), "Yes");
  EXPECT_EQ(d.question("Sure?", "", {"Yes", "No"}, "No"), "");
  EXPECT_EQ(d.requests().size(), 6u);
  EXPECT_EQ(d.requests()[3].kind, "file");
  const std::pair<const char*, const char*> bad[] = {
      {R"({"folder": [1]})", "dialog script: \"folder\" holds a non-text"},
      {R"({"file": "/a"})", "dialog script: \"file\" must be a list"},
      {"[]", "dialog script: a JSON object is expected"},
  };
  for (const auto& [script, want] : bad) {
    try {
      d.loadScript(script);
      ADD_FAILURE() << "accepted " << script;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), want);
    }
  }
}

TEST(SingleInstance, SecondLaunchHandsOverItsArguments) {
  char tmpl[] = "/tmp/pell-si-XXXXXX";
  stdfs::path dir = ::mkdtemp(tmpl);
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

  auto first = SingleInstance::acquire("pell-test-instance");
  ASSERT_TRUE(first->primary());
  EXPECT_EQ(first->dir(), dir.string());

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> gotArgs;
  std::string gotCwd;
  bool got = false;
  first->listen([&](const std::vector<std::string>& args, const std::string& cwd) {
    std::lock_guard l(m);
    gotArgs = args;
    gotCwd = cwd;
    got = true;
    cv.notify_all();
    return std::string("http://127.0.0.1:4242/?token=abc");
  });

  auto second = SingleInstance::acquire("pell-test-instance");
  EXPECT_FALSE(second->primary());
  EXPECT_EQ(second->handOver({"--open", "a b"}, "/home/x"), "http://127.0.0.1:4242/?token=abc");
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return got; }));
  }
  EXPECT_EQ(gotArgs, (std::vector<std::string>{"--open", "a b"}));
  EXPECT_EQ(gotCwd, "/home/x");

  second.reset();
  first.reset();
  // With the first gone, the lock is free again.
  auto third = SingleInstance::acquire("pell-test-instance");
  EXPECT_TRUE(third->primary());
  third.reset();

  old ? ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
  stdfs::remove_all(dir);
}

// A launch while the running instance closes: it hands nothing to the
// closing one, waits for its lock and becomes the instance.
TEST(SingleInstance, ALaunchWhileTheInstanceClosesBecomesTheInstance) {
  char tmpl[] = "/tmp/pell-si-XXXXXX";
  stdfs::path dir = ::mkdtemp(tmpl);
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

  auto first = SingleInstance::acquire("pell-test-instance");
  ASSERT_TRUE(first->primary());
  std::atomic<int> handedOver{0};
  first->listen([&](const std::vector<std::string>&, const std::string&) {
    ++handedOver;
    return std::string("http://127.0.0.1:4242/");
  });
  first->stopListening();  // its shutdown has begun

  auto second = SingleInstance::acquire("pell-test-instance");
  ASSERT_FALSE(second->primary());
  std::promise<std::string> reply;
  std::thread launch([&] {
    try {
      reply.set_value(second->handOver({"--open", "p"}, "/home/x"));
    } catch (const std::exception& e) {
      reply.set_value(std::string("failed: ") + e.what());
    }
  });
  auto answer = reply.get_future();
  // It waits while the closing instance still holds the lock ...
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  first.reset();  // ... which it holds until it ends
  launch.join();
  EXPECT_EQ(answer.get(), "");
  EXPECT_TRUE(second->primary());
  EXPECT_EQ(handedOver.load(), 0);

  // The new instance takes later launches itself.
  second->listen([](const std::vector<std::string>&, const std::string&) { return std::string("second"); });
  auto third = SingleInstance::acquire("pell-test-instance");
  EXPECT_EQ(third->handOver({}, "/"), "second");
  third.reset();
  second.reset();

  old ? ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
  stdfs::remove_all(dir);
}

TEST(SingleInstance, RejectsAForeignOrOpenRuntimeFolder) {
  char tmpl[] = "/tmp/pell-si-XXXXXX";
  stdfs::path dir = ::mkdtemp(tmpl);
  stdfs::permissions(dir, stdfs::perms::all);  // 0777: not private
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  const std::string got = instanceRuntimeDir("pell-test-instance").value_or("");
  EXPECT_NE(got, dir.string());
  EXPECT_EQ(got, "/tmp/pell-test-instance-" + std::to_string(::getuid()));
  old ? ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
  stdfs::remove_all(dir);
  stdfs::remove_all(got);
}

TEST(SingleInstance, HandOverMessages) {
  std::vector<std::string> args;
  std::string cwd;
  ASSERT_TRUE(decodeHandOver(encodeHandOver({"a", "ü"}, "/w"), args, cwd));
  EXPECT_EQ(args, (std::vector<std::string>{"a", "ü"}));
  EXPECT_EQ(cwd, "/w");
  for (const char* bad : {"", "[]", R"({"args": [1], "workingDir": "/"})", R"({"args": []})", "{"})
    EXPECT_FALSE(decodeHandOver(bad, args, cwd)) << bad;
}

// Reads the event stream into `lines` on a background thread.
struct StreamReader {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> data;
  std::atomic<bool> stop{false};
  std::thread t;

  StreamReader(int port, const std::string& token, const std::string& page = "") {
    t = std::thread([this, port, token, page] {
      httplib::Client c("127.0.0.1", port);
      std::string buf;
      httplib::Headers h = {{"X-Pell-Token", token}};
      if (!page.empty()) h.emplace("X-Pell-Page", page);
      c.Get("/bridge/events", h, [&](const char* d, size_t n) {
        buf.append(d, n);
        size_t i;
        while ((i = buf.find("\n\n")) != std::string::npos) {
          std::string block = buf.substr(0, i);
          buf.erase(0, i + 2);
          if (block.rfind("data: ", 0) == 0) {
            std::lock_guard l(m);
            data.push_back(block.substr(6));
            cv.notify_all();
          }
        }
        return !stop.load();
      });
    });
  }
  ~StreamReader() {
    stop = true;
    t.join();
  }
  bool waitFor(size_t n, std::chrono::milliseconds d) {
    std::unique_lock l(m);
    return cv.wait_for(l, d, [&] { return data.size() >= n; });
  }
};

TEST(BridgeServer, CallsWaitForTheGateAndRepliesKeepOrder) {
  App app;
  Bindings b;
  b.add("Echo", [](App&, std::string s) { return s; });
  b.add("Boom", [](App&) -> int { throw OpError("broken"); });
  BridgeServer server(app, b);
  ASSERT_NO_THROW(server.start());
  server.addRuntime("runtime.Ping", [](const json&) -> json { return "pong"; });
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  httplib::Client c("127.0.0.1", server.port());
  httplib::Headers h = {{"X-Pell-Token", server.token()}, {"Host", host}};

  // A reply made before anyone subscribed is kept for the first subscriber.
  auto r = c.Post("/bridge/call", h, R"({"id":1,"method":"runtime.Ping"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  StreamReader stream(server.port(), server.token());
  ASSERT_TRUE(stream.waitFor(1, std::chrono::seconds(5)));
  EXPECT_TRUE(server.hasSubscriber());

  r = c.Post("/bridge/call", h, R"({"id":2,"method":"Echo","args":["hi"]})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  EXPECT_FALSE(stream.waitFor(2, std::chrono::milliseconds(300)));  // held: the start hook has not finished
  server.emit("test:early", 1);
  server.openGate();
  c.Post("/bridge/call", h, R"({"id":3,"method":"Boom","args":[]})", "application/json");
  ASSERT_TRUE(stream.waitFor(4, std::chrono::seconds(5)));
  std::lock_guard l(stream.m);
  EXPECT_EQ(stream.data[0], R"({"t":"reply","id":1,"ok":true,"value":"pong"})");
  EXPECT_EQ(stream.data[1], R"({"t":"event","name":"test:early","payload":1})");
  std::vector<std::string> rest(stream.data.begin() + 2, stream.data.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest[0], R"({"t":"reply","id":2,"ok":true,"value":"hi"})");
  EXPECT_EQ(rest[1], R"({"t":"reply","id":3,"ok":false,"error":"broken"})");
}

// The pages listening are known by the ids their streams name; a stream
// without one, or with one that is no plain id, counts as none.
TEST(BridgeServer, ListeningPagesAreThoseThatNameThemselves) {
  App app;
  Bindings b;
  BridgeServer server(app, b);
  ASSERT_NO_THROW(server.start());
  server.openGate();
  auto a = std::make_unique<StreamReader>(server.port(), server.token(), "page-a_1");
  StreamReader unnamed(server.port(), server.token());
  StreamReader odd(server.port(), server.token(), "no spaces!");
  StreamReader tooLong(server.port(), server.token(), std::string(65, 'x'));
  for (int i = 0; i < 500 && server.subscriptionCount() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.subscriptionCount(), 4u);
  EXPECT_EQ(server.listeningPages(), std::set<std::string>{"page-a_1"});
  a.reset();  // the page goes
  for (int i = 0; i < 1000 && !server.listeningPages().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(server.listeningPages().empty());
}

// A call names the page that made it (as its event stream does), so that a
// chooser it opens, or an answer to one, knows whose it is; a name that is no
// plain id counts as none.
TEST(BridgeServer, ACallNamesItsPage) {
  App app;
  Bindings b;
  BridgeServer server(app, b);
  ASSERT_NO_THROW(server.start());
  server.openGate();
  server.addRuntime("test.Who", [](const json& args) -> json {
    const PageDialogs::PageCall* call = PageDialogs::currentCall();
    if (!call) return nullptr;
    return json{{"page", call->page}, {"method", call->method}, {"args", args}};
  });
  StreamReader stream(server.port(), server.token(), "page-a");
  for (int i = 0; i < 500 && !server.hasSubscriber(); ++i) std::this_thread::sleep_for(10ms);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  httplib::Client c("127.0.0.1", server.port());
  httplib::Headers h = {{"X-Pell-Token", server.token()}, {"Host", host}};
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":1,"method":"test.Who","args":[1],"page":"page-b_2"})", "page-b_2"},
      {R"({"id":2,"method":"test.Who","args":[2]})", ""},
      {R"({"id":3,"method":"test.Who","args":[3],"page":"no spaces!"})", ""},
      {R"({"id":4,"method":"test.Who","args":[4],"page":7})", ""},
  };
  for (const auto& [body, page] : cases) {
    auto r = c.Post("/bridge/call", h, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202) << body;
  }
  ASSERT_TRUE(stream.waitFor(4, std::chrono::seconds(20)));
  std::map<int, json> seen;
  {
    std::lock_guard l(stream.m);
    for (const std::string& d : stream.data) {
      const json reply = json::parse(d);
      seen[reply["id"].get<int>()] = reply["value"];
    }
  }
  for (int id = 1; id <= 4; ++id) {
    EXPECT_EQ(seen[id]["page"], cases[id - 1].second) << id;
    EXPECT_EQ(seen[id]["method"], "test.Who");
    EXPECT_EQ(seen[id]["args"], json::array({id}));
  }
  // Outside a call nothing is named.
  EXPECT_EQ(PageDialogs::currentCall(), nullptr);
}

// The listener and the connections it accepts are close-on-exec: no program
// started here (the speech server, its tools) holds the page's port.
TEST(BridgeServer, SocketsAreCloseOnExec) {
  App app;
  Bindings b;
  BridgeServer server(app, b);
  ASSERT_NO_THROW(server.start());
  const int port = server.port();
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_GT(::send(client, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 0);  // half a head: the connection waits
  std::vector<pell::testing::HeldSocket> held;
  for (int i = 0; i < 500 && (held = pell::testing::socketsOnLocalPort(::getpid(), port)).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(held.size(), 2u);  // the listener and the accepted connection
  for (const auto& s : held) EXPECT_TRUE(s.closeOnExec) << "descriptor " << s.fd;
  ::close(client);
}

TEST(BridgeServer, DeeplyNestedCallIsRefusedAndTheServerGoesOn) {
  App app;
  Bindings b;
  b.add("Echo", [](App&, json v) { return v; });
  BridgeServer server(app, b);
  ASSERT_NO_THROW(server.start());
  server.openGate();
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  httplib::Client c("127.0.0.1", server.port());
  httplib::Headers h = {{"X-Pell-Token", server.token()}, {"Host", host}};
  StreamReader stream(server.port(), server.token());
  // 90,000 levels used to crash the program while the worker copied them.
  const std::string deep =
      R"({"id":1,"method":"Echo","args":[)" + std::string(90000, '[') + std::string(90000, ']') + "]}";
  auto r = c.Post("/bridge/call", h, deep, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "call: arguments are nested too deeply (limit 64 levels)");
  const std::string fine = R"({"id":2,"method":"Echo","args":[)" + std::string(60, '[') + std::string(60, ']') + "]}";
  r = c.Post("/bridge/call", h, fine, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  ASSERT_TRUE(stream.waitFor(1, std::chrono::seconds(10)));
  std::lock_guard l(stream.m);
  EXPECT_EQ(stream.data[0].rfind(R"({"t":"reply","id":2,"ok":true,)", 0), 0u) << stream.data[0].substr(0, 80);
}

// A raw loopback connection that sends what the test says, when it says.
struct RawClient {
  int fd = -1;
  // receiveBuffer: when given, the socket's receive buffer (SO_RCVBUF), which
  // bounds what the server can send before this client reads, and small
  // segments, which keep the server's sending buffer small too. from: the
  // local address (any 127.x.y.z), when given.
  explicit RawClient(int port, int receiveBuffer = 0, const std::string& from = "")
      : fd(pell::testing::connectLoopback(port, receiveBuffer, receiveBuffer > 0, from)) {}
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  bool send(const std::string& s) const {
    return fd >= 0 && ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Waits up to `limit` for the server to close the connection.
  bool closedWithin(std::chrono::milliseconds limit) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  }
  // Waits up to `limit` for the server to end the connection (close or reset
  // it), without reading what it sent.
  bool endedWithin(std::chrono::milliseconds limit) const {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  // What the server sends until it closes the connection, waiting at most
  // `limit` in all; empty when it did not close in time.
  std::string answerWithin(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string got;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }
};

TEST(BridgeServer, HeadDrippedLineByLineIsClosedAtTheDeadline) {
  App app;
  Bindings b;
  BridgeServer server(app, b, BridgeLimits{std::chrono::milliseconds(300)});
  ASSERT_NO_THROW(server.start());
  RawClient c(server.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"));
  // One more header line each 50 ms never completes the head; the limit is
  // on the whole head, not on each line.
  int lines = 0;
  bool closed = false;
  while (!closed && lines < 200) {
    closed = c.closedWithin(std::chrono::milliseconds(50));
    if (!closed && !c.send("X-Drip-" + std::to_string(lines++) + ": 1\r\n")) closed = true;
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(lines, 100);
}

TEST(BridgeServer, PageCallsAreServedWhileSlowClientsHoldConnections) {
  App app;
  Bindings b;
  b.add("Echo", [](App&, std::string s) { return s; });
  BridgeServer server(app, b);
  ASSERT_NO_THROW(server.start());
  server.openGate();
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  // More slow clients than the old pool had workers; each sends one more
  // header line now and then, so that no per-read timeout ever closes it.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.port()));
    slow.back()->send("GET / HTTP/1.1\r\nHost: " + host + "\r\n");
  }
  std::atomic<bool> done{false};
  std::mutex dripM;
  std::condition_variable dripCv;
  std::thread drip([&] {
    std::unique_lock l(dripM);
    for (int n = 0; !dripCv.wait_for(l, std::chrono::milliseconds(500), [&] { return done.load(); }); ++n)
      for (auto& c : slow) c->send("X-Slow-" + std::to_string(n) + ": 1\r\n");
  });

  StreamReader stream(server.port(), server.token());
  httplib::Client c("127.0.0.1", server.port());
  c.set_read_timeout(30, 0);
  httplib::Headers h = {{"X-Pell-Token", server.token()}, {"Host", host}};
  for (int id = 1; id <= 3; ++id) {
    auto r = c.Post("/bridge/call", h, R"({"id":)" + std::to_string(id) + R"(,"method":"Echo","args":["hi"]})",
                    "application/json");
    ASSERT_TRUE(r) << "call " << id;
    EXPECT_EQ(r->status, 202);
  }
  EXPECT_TRUE(stream.waitFor(3, std::chrono::seconds(30)));
  {
    std::lock_guard l(dripM);
    done = true;
  }
  dripCv.notify_all();
  drip.join();
}

// The status line of the answer to a head sent alone (its body never comes).
std::string answerToHead(int port, const std::string& head) {
  RawClient c(port);
  if (!c.send(head)) return "not sent";
  const std::string answer = c.answerWithin(std::chrono::seconds(10));
  return answer.substr(0, answer.find("\r\n"));
}

TEST(BridgeServer, HeadsAreJudgedBeforeAnyBodyIsRead) {
  App app;
  Bindings b;
  BridgeServer server(app, b);
  ASSERT_NO_THROW(server.start());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string token = "X-Pell-Token: " + server.token() + "\r\n";
  const std::string origin = "Origin: " + server.origin() + "\r\n";
  // Answered 400 (and closed) once it passes the head checks.
  const std::string noBody = "Content-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string head;
    const char* status;
  } cases[] = {
      {"GET / HTTP/1.1\r\n" + host + "Content-Length: 419430400\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /bridge/events HTTP/1.1\r\n" + host + token + "Transfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST /bridge/nothing HTTP/1.1\r\n" + host + token + "Content-Length: 1000\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /bridge/call HTTP/1.1\r\n" + host + "Content-Length: 419430400\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"POST /bridge/call HTTP/1.1\r\n" + host + token + "Content-Length: 600000000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"POST /bridge/call HTTP/1.1\r\n" + host + token + origin + noBody, "HTTP/1.1 400 Bad Request"},
      {"POST /bridge/call HTTP/1.1\r\nHost: evil:1\r\n" + token + noBody, "HTTP/1.1 403 Forbidden"},
      {"POST /bridge/call HTTP/1.1\r\n" + host + "Host: evil:1\r\n" + token + noBody, "HTTP/1.1 403 Forbidden"},
      {"POST /bridge/call HTTP/1.1\r\n" + host + token + "Origin: http://127.0.0.1:1\r\n" + noBody,
       "HTTP/1.1 403 Forbidden"},
      {"POST /bridge/call HTTP/1.1\r\n" + host + token + origin + "Origin: http://evil:1\r\n" + noBody,
       "HTTP/1.1 403 Forbidden"},
      {"GET /bridge/events HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(answerToHead(server.port(), c.head), c.status) << c.head;
}

TEST(BridgeServer, BodiesThatNeverComeDoNotHoldTheWorkers) {
  App app;
  Bindings b;
  b.add("Echo", [](App&, std::string s) { return s; });
  BridgeServer server(app, b);
  ASSERT_NO_THROW(server.start());
  server.openGate();
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  // More connections than the server serves at once, one after the other,
  // each announcing a body it never sends and staying open; they used to
  // hold every worker for minutes. Each is refused from its head.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 260; ++i) {
    held.push_back(std::make_unique<RawClient>(server.port()));
    held.back()->send("GET / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 100000000\r\n\r\n");
    const std::string answer = held.back()->answerWithin(std::chrono::seconds(5));
    ASSERT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 400 Bad Request") << "client " << i;
  }
  StreamReader stream(server.port(), server.token());
  httplib::Client c("127.0.0.1", server.port());
  c.set_read_timeout(30, 0);
  auto r = c.Post("/bridge/call", {{"X-Pell-Token", server.token()}, {"Host", host}},
                  R"({"id":1,"method":"Echo","args":["hi"]})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  EXPECT_TRUE(stream.waitFor(1, std::chrono::seconds(30)));
}

// Resident memory of this process, in bytes.
size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(BridgeServer, AnUnauthorisedBodyIsNotHeld) {
  App app;
  Bindings b;
  BridgeServer server(app, b);
  ASSERT_NO_THROW(server.start());
  constexpr size_t kBody = 64u << 20;
  const std::string piece(1u << 20, 'x');
  const size_t before = residentBytes();
  {
    // A body for a path that takes none: it used to be read whole before the answer.
    RawClient c(server.port());
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                       "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n"));
    // The server answers and closes after the head, which ends the sending early.
    for (size_t sent = 0; sent < kBody && c.send(piece);) sent += piece.size();
  }
  const size_t after = residentBytes();
  EXPECT_LT(after > before ? after - before : 0, kBody / 4);
}

TEST(BridgeServer, ACallBodyMustArriveWithinItsDeadline) {
  App app;
  Bindings b;
  BridgeLimits limits;
  limits.bodyTimeout = std::chrono::milliseconds(300);
  BridgeServer server(app, b, limits);
  ASSERT_NO_THROW(server.start());
  RawClient c(server.port());
  ASSERT_TRUE(c.send("POST /bridge/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                     "\r\nX-Pell-Token: " + server.token() + "\r\nContent-Length: 1000\r\n\r\n{"));
  // One more byte each 50 ms never completes the body; the limit is on the
  // whole body, not on each read.
  int bytes = 0;
  bool closed = false;
  while (!closed && bytes < 200) {
    closed = c.closedWithin(std::chrono::milliseconds(50));
    if (!closed && !c.send(" ")) closed = true;
    ++bytes;
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(bytes, 100);
}

TEST(BridgeServer, ClientsThatAskAndNeverReadAreDroppedAndCallsStillServed) {
  // The largest file of the page, asked again and again.
  std::string_view biggest;
  for (const auto& f : embedded::files())
    if (std::string_view(f.name).rfind("page/", 0) == 0 && f.size > biggest.size()) biggest = f.name;
  ASSERT_FALSE(biggest.empty());
  struct Case {
    const char* what;
    bool token;   // the requests show the token
    int clients;  // each with a tiny receive window, pipelining 20 requests and never reading
    bool events;  // instead, each subscribes to the event stream, and the server has events to send
  } cases[] = {
      {"without the token, more clients than the server serves at once", false, 270, false},
      {"with the token", true, 20, false},
      {"event streams with the token", true, 3, true},
  };
  for (const auto& c : cases) {
    App app;
    Bindings b;
    b.add("Echo", [](App&, std::string s) { return s; });
    BridgeLimits limits;
    limits.headTimeout = std::chrono::milliseconds(1000);
    limits.writeTimeout = std::chrono::milliseconds(300);
    BridgeServer server(app, b, limits);
    ASSERT_NO_THROW(server.start());
    server.openGate();
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    std::string requests;
    for (int i = 0; i < (c.events ? 1 : 20); ++i)
      requests += "GET /" + (c.events ? std::string("bridge/events") : std::string(biggest.substr(5))) +
                  " HTTP/1.1\r\nHost: " + host + "\r\n" + (c.token ? "X-Pell-Token: " + server.token() + "\r\n" : "") +
                  "\r\n";
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < c.clients; ++i) {
      stalled.push_back(std::make_unique<RawClient>(server.port(), 4096));
      stalled.back()->send(requests);
    }
    // An authorised call is still answered, and promptly.
    const auto streamOpened = std::chrono::steady_clock::now();
    StreamReader stream(server.port(), server.token());
    // A reply goes to the streams open when it comes: this one must be among them.
    const size_t streams = (c.events ? c.clients : 0) + 1;
    for (int i = 0; i < 1000 && server.subscriptionCount() < streams; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    httplib::Client call("127.0.0.1", server.port());
    call.set_read_timeout(5, 0);
    auto r = call.Post("/bridge/call", {{"X-Pell-Token", server.token()}, {"Host", host}},
                       R"({"id":1,"method":"Echo","args":["hi"]})", "application/json");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 202) << c.what;
    EXPECT_TRUE(stream.waitFor(1, std::chrono::seconds(5))) << c.what;
    if (c.events) {
      // More than the stalled streams' buffers hold, a piece at a time.
      for (int i = 0; i < 40 && server.subscriptionCount() < size_t(c.clients) + 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (int i = 0; i < 20; ++i) {
        server.emit("test:big", std::string(64 * 1024, 'e'));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // Every client that stopped reading is dropped.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (size_t i = 0; i < stalled.size(); ++i) {
      const auto left =
          std::max(std::chrono::milliseconds(0),
                   std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      EXPECT_TRUE(stalled[i]->endedWithin(left)) << c.what << " #" << i;
    }
    // The page's own event stream, with the token, outlives the deadline of
    // connections without it.
    std::this_thread::sleep_until(streamOpened + limits.headTimeout + std::chrono::milliseconds(500));
    size_t seen = 0;
    {
      std::lock_guard l(stream.m);
      seen = stream.data.size();
    }
    server.emit("test:later", 1);
    EXPECT_TRUE(stream.waitFor(seen + 1, std::chrono::seconds(5))) << c.what;
  }
}

// Clients that pipeline requests and never read, each connecting again as
// soon as the server drops it, until the test ends.
class ReconnectingStallers {
 public:
  // spread: each from an address of its own (127.0.x.y), else all from 127.0.0.1.
  ReconnectingStallers(int port, int count, const std::string& requests, bool spread)
      : thread_([=, this] { run(port, count, requests, spread); }) {}
  ~ReconnectingStallers() {
    stop_ = true;
    thread_.join();
  }
  // Waits up to `limit` until the server has dropped `n` of them.
  bool droppedAtLeast(int n, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (dropped_ < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return dropped_ >= n;
  }

 private:
  void run(int port, int count, const std::string& requests, bool spread) {
    std::vector<std::unique_ptr<RawClient>> clients(count);
    std::vector<pollfd> polled(count);
    while (!stop_) {
      for (int i = 0; i < count; ++i) {
        if (!clients[i] || clients[i]->fd < 0) {
          const std::string from = "127.0." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200);
          clients[i] = std::make_unique<RawClient>(port, 4096, spread ? from : "127.0.0.1");
          clients[i]->send(requests);
        }
        polled[i] = {clients[i]->fd, POLLRDHUP, 0};
      }
      if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
      for (int i = 0; i < count; ++i) {
        if (polled[i].revents == 0) continue;
        clients[i].reset();
        ++dropped_;
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

// Stalled clients that come back as soon as they are dropped keep newcomers
// arriving without pause; the page's calls, sent at once and several
// together as the page sends them, are still answered, every one.
TEST(BridgeServer, PageCallsAreAnsweredWhileStalledClientsReconnect) {
  std::string_view biggest;
  for (const auto& f : embedded::files())
    if (std::string_view(f.name).rfind("page/", 0) == 0 && f.size > biggest.size()) biggest = f.name;
  ASSERT_FALSE(biggest.empty());
  struct Case {
    const char* what;
    bool spread;
  } cases[] = {{"stalled clients from the page's own address", false},
               {"stalled clients from addresses of their own", true}};
  for (const auto& c : cases) {
    App app;
    Bindings b;
    b.add("Echo", [](App&, std::string s) { return s; });
    BridgeServer server(app, b);
    ASSERT_NO_THROW(server.start());
    server.openGate();
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    StreamReader stream(server.port(), server.token());
    std::string requests;
    for (int i = 0; i < 20; ++i)
      requests += "GET /" + std::string(biggest.substr(5)) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    ReconnectingStallers stalled(server.port(), 270, requests, c.spread);
    ASSERT_TRUE(stalled.droppedAtLeast(400, std::chrono::seconds(20))) << c.what;
    int accepted = 0;
    for (int round = 0; round < 4; ++round) {
      std::vector<std::future<bool>> calls;
      for (int i = 0; i < 10; ++i) {
        calls.push_back(std::async(std::launch::async, [&, id = round * 10 + i] {
          httplib::Client call("127.0.0.1", server.port());
          call.set_connection_timeout(30, 0);
          call.set_read_timeout(30, 0);
          auto r =
              call.Post("/bridge/call", {{"X-Pell-Token", server.token()}, {"Host", host}},
                        R"({"id":)" + std::to_string(id) + R"(,"method":"Echo","args":["hi"]})", "application/json");
          return r && r->status == 202;
        }));
      }
      for (auto& call : calls) accepted += call.get();
    }
    EXPECT_EQ(accepted, 40) << c.what;
    // And every reply came.
    EXPECT_TRUE(stream.waitFor(size_t(accepted), std::chrono::seconds(30))) << c.what;
  }
}

}  // namespace
}  // namespace pell
