// The loopback resource server answered over real sockets.
#include "core/resource_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "core/resource_urls.h"
#include "support/socket_support.h"

namespace fs = std::filesystem;
using namespace pell;

namespace {

struct RawResponse {
  int status = 0;
  std::string head, body;
  std::string header(const std::string& name) const {
    auto lower = [](std::string s) {
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    std::string h = lower(head), n = "\r\n" + lower(name) + ": ";
    auto p = h.find(n);
    if (p == std::string::npos) return "";
    p += n.size();
    return head.substr(p, head.find("\r\n", p) - p);
  }
};

// Sends one raw request (Connection: close) and reads the whole answer.
RawResponse send(const std::string& addr, const std::string& request) {
  auto colon = addr.find(':');
  int port = std::stoi(addr.substr(colon + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A server that never answers fails the case instead of hanging the run.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string all;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  RawResponse r;
  auto end = all.find("\r\n\r\n");
  r.head = all.substr(0, end);
  r.body = end == std::string::npos ? "" : all.substr(end + 4);
  if (all.size() > 12) r.status = std::stoi(all.substr(9, 3));
  return r;
}

std::string request(const std::string& method, const std::string& target, const std::string& host,
                    const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
}

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class ResourceServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("res-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    audio = dir / "dravik_audio";
    writeFile(audio / "doc" / "a.wav", std::string(1000, 'w'));
    writeFile(audio / "doc" / "A.WAV", "upper");
    writeFile(audio / "doc" / "sp ace#?é.mp3", "mp3bytes");
    writeFile(audio / "doc" / "x.ogg", "ogg");
    writeFile(audio / "doc" / "note.txt", "text");
    fs::create_directories(audio / "doc" / "folder.wav");
    writeFile(dir / "outside.wav", "outside");
    fs::create_symlink(dir / "outside.wav", audio / "doc" / "out-link.wav");
    fs::create_symlink(audio / "doc" / "a.wav", audio / "doc" / "in-link.wav");
    fs::create_symlink(audio / "doc" / "note.txt", audio / "doc" / "text-link.wav");
    writeFile(dir / "v1" / "only1.wav", "v1");
    writeFile(dir / "v1" / "both.wav", "first");
    writeFile(dir / "v2" / "both.wav", "second");
    writeFile(dir / "v2" / "only2.wav", "v2");
    server.setProject(audio.string(), 7);
    server.setVoiceRoots([this] { return std::vector<std::string>{(dir / "v1").string(), (dir / "v2").string()}; });
    ASSERT_TRUE(server.ensureStarted());
    addr = server.localAddr();
    tok = "?token=" + server.token();
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir, audio;
  ResourceServer server;
  std::string addr, tok;
};

TEST_F(ResourceServerTest, AnswersRequestTable) {
  struct Case {
    const char* name;
    std::string method, target, host, extra;
    int status;
    std::string body;  // expected body when not empty
  };
  // Same length as the token, one character changed: in the middle, first or last.
  auto changedAt = [&](size_t i) {
    std::string t = server.token();
    t[i] = t[i] == 'a' ? 'b' : 'a';
    return "?token=" + t;
  };
  const std::string wrongTok = changedAt(10);
  std::vector<Case> cases = {
      {"served", "GET", "/resource/project/7/doc/a.wav" + tok, addr, "", 200, std::string(1000, 'w')},
      {"leading zeros in epoch", "GET", "/resource/project/0007/doc/a.wav" + tok, addr, "", 200, ""},
      {"no token", "GET", "/resource/project/7/doc/a.wav", addr, "", 401, ""},
      {"token only in a header", "GET", "/resource/project/7/doc/a.wav", addr, "token: " + server.token() + "\r\n", 401,
       ""},
      {"token parameter in another case", "GET", "/resource/project/7/doc/a.wav?Token=" + server.token(), addr, "", 401,
       ""},
      {"one wrong character", "GET", "/resource/project/7/doc/a.wav" + wrongTok, addr, "", 401, ""},
      {"wrong first character", "GET", "/resource/project/7/doc/a.wav" + changedAt(0), addr, "", 401, ""},
      {"wrong last character", "GET", "/resource/project/7/doc/a.wav" + changedAt(server.token().size() - 1), addr, "",
       401, ""},
      {"localhost host", "GET", "/resource/project/7/doc/a.wav" + tok, "localhost:" + addr.substr(addr.find(':') + 1),
       "", 403, ""},
      {"second Host", "GET", "/resource/project/7/doc/a.wav" + tok, addr, "Host: " + addr + "\r\n", 403, ""},
      {"second, foreign Host", "GET", "/resource/project/7/doc/a.wav" + tok, addr, "Host: evil.example\r\n", 403, ""},
      {"POST", "POST", "/resource/project/7/doc/a.wav" + tok, addr, "", 405, ""},
      {"lower-case get", "get", "/resource/project/7/doc/a.wav" + tok, addr, "", 405, ""},
      {"empty rel", "GET", "/resource/project/12/" + tok, addr, "", 404, "404 page not found\n"},
      {"bad epoch", "GET", "/resource/project/x1/a.wav" + tok, addr, "", 404, ""},
      {"no epoch", "GET", "/resource/project/a.wav" + tok, addr, "", 404, ""},
      {"empty voice rel", "GET", "/resource/voicefiles/" + tok, addr, "", 404, ""},
      {"other kind", "GET", "/resource/other/a.wav" + tok, addr, "", 404, ""},
      {"old epoch", "GET", "/resource/project/6/doc/a.wav" + tok, addr, "", 404, ""},
      {"encoded dot-dot", "GET", "/resource/project/7/doc/..%2F..%2Foutside.wav" + tok, addr, "", 404, ""},
      {"plain dot-dot", "GET", "/resource/project/7/doc/../../outside.wav" + tok, addr, "", 404, ""},
      {"encoded backslash", "GET", "/resource/project/7/doc%5Ca.wav" + tok, addr, "", 404, ""},
      {"encoded NUL", "GET", "/resource/project/7/doc/a.wav%00.wav" + tok, addr, "", 404, ""},
      {"upper-case extension", "GET", "/resource/project/7/doc/A.WAV" + tok, addr, "", 200, "upper"},
      {"escaped name", "GET", "/resource/project/7/doc/sp%20ace%23%3F%C3%A9.mp3" + tok, addr, "", 200, "mp3bytes"},
      {"folder named .wav", "GET", "/resource/project/7/doc/folder.wav" + tok, addr, "", 404, ""},
      {"ogg never served", "GET", "/resource/project/7/doc/x.ogg" + tok, addr, "", 404, ""},
      {"link to a text file", "GET", "/resource/project/7/doc/text-link.wav" + tok, addr, "", 404, ""},
      {"link out of the folder", "GET", "/resource/project/7/doc/out-link.wav" + tok, addr, "", 404, ""},
      {"link inside the folder", "GET", "/resource/project/7/doc/in-link.wav" + tok, addr, "", 200, ""},
      {"voice in second root", "GET", "/resource/voicefiles/only2.wav" + tok, addr, "", 200, "v2"},
      {"voice in both roots", "GET", "/resource/voicefiles/both.wav" + tok, addr, "", 200, "first"},
      {"voice missing", "GET", "/resource/voicefiles/none.wav" + tok, addr, "", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(addr, request(c.method, c.target, c.host, c.extra));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 405) {
      EXPECT_EQ(r.header("Allow"), "GET, HEAD");
    }
  }
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(ResourceServerTest, IdleConnectionsDoNotGrowThreadsOrLockOutRequests) {
  const size_t before = threadCount();
  const int port = std::stoi(addr.substr(addr.find(':') + 1));
  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) idle.push_back(fd);
    else ::close(fd);
  }
  // Accepted in order: once this answer is in, every idle one was seen.
  auto r = send(addr, request("GET", "/resource/project/7/doc/a.wav" + tok, addr));
  EXPECT_EQ(r.status, 200);
  // A thread per connection used to make 400 more threads; now at most the cap.
  EXPECT_LT(threadCount(), before + 150);
  for (int fd : idle) ::close(fd);
}

// Connections that the listening socket on `port` holds, accepted by the
// kernel but not yet by the server; -1 when it is not listed.
int acceptQueue(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    f >> slot >> local >> remote >> state >> queues;
    if (state != "0A" || std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);  // a listener's receive queue
  }
  return -1;
}

// With every thread busy (here: answers that their clients do not read), a
// newcomer waits for one to end rather than being closed: a client whose
// request is already in gets its answer once room is made.
TEST_F(ResourceServerTest, NewcomerOverTheConnectionCapWaitsForAThread) {
  writeFile(audio / "doc" / "big.wav", std::string(8 << 20, 'b'));
  const int port = std::stoi(addr.substr(addr.find(':') + 1));
  const std::string big = request("GET", "/resource/project/7/doc/big.wav" + tok, addr);
  std::vector<int> busy;
  for (int i = 0; i < 128; ++i) {  // the server's cap
    // A small receive buffer: the answer soon fills what the client buffers.
    const int fd = pell::testing::connectLoopback(port, 4096);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
    busy.push_back(fd);
  }
  // An answer begun on each: every thread is taken, writing.
  for (int fd : busy) {
    char c;
    ASSERT_EQ(::read(fd, &c, 1), 1);
  }
  auto answer = std::async(std::launch::async,
                           [&] { return send(addr, request("GET", "/resource/project/7/doc/a.wav" + tok, addr)); });
  // The newcomer is in: refused already, or waiting in the listen backlog.
  while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready && acceptQueue(port) < 1) {
  }
  ::close(busy.front());  // its thread ends and makes room
  auto r = answer.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 1000u);
  for (size_t i = 1; i < busy.size(); ++i) ::close(busy[i]);
}

// The listener and the connections it accepts are close-on-exec: no program
// started here (the speech server, its tools) holds the audio port.
TEST_F(ResourceServerTest, SocketsAreCloseOnExec) {
  const int port = std::stoi(addr.substr(addr.find(':') + 1));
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

TEST_F(ResourceServerTest, ServesRangesHeadAndConditionals) {
  const std::string target = "/resource/project/7/doc/a.wav" + tok;
  auto r = send(addr, request("GET", target, addr, "Range: bytes=0-99\r\n"));
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body.size(), 100u);
  EXPECT_EQ(r.header("Content-Type"), "audio/wav");
  EXPECT_EQ(r.header("Content-Range"), "bytes 0-99/1000");

  r = send(addr, request("GET", target, addr, "Range: bytes=-10\r\n"));
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Range"), "bytes 990-999/1000");

  r = send(addr, request("GET", target, addr, "Range: bytes=2000-\r\n"));
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.header("Content-Range"), "bytes */1000");

  r = send(addr, request("GET", target, addr, "Range: bytes=0-1,10-11\r\n"));
  EXPECT_EQ(r.status, 206);
  EXPECT_NE(r.header("Content-Type").find("multipart/byteranges; boundary="), std::string::npos);
  EXPECT_NE(r.body.find("Content-Range: bytes 10-11/1000"), std::string::npos);

  // Many small pieces: the whole file rather than a multipart answer that
  // mostly holds part heads.
  writeFile(audio / "doc" / "long.wav", std::string(3000, 'l'));
  std::string pieces = "bytes=0-0";
  for (int i = 1; i < 1500; ++i) pieces += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  r = send(addr, request("GET", "/resource/project/7/doc/long.wav" + tok, addr, "Range: " + pieces + "\r\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 3000u);

  r = send(addr, request("HEAD", target, addr));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "1000");
  EXPECT_TRUE(r.body.empty());

  std::string lm = send(addr, request("GET", target, addr)).header("Last-Modified");
  ASSERT_FALSE(lm.empty());
  r = send(addr, request("GET", target, addr, "If-Modified-Since: " + lm + "\r\n"));
  EXPECT_EQ(r.status, 304);
}

TEST_F(ResourceServerTest, ResolverURLsResolveAndStopAfterProjectChange) {
  ResourceResolver res(&server);
  auto [url, exists] = res.URL("project", "doc\\sp ace#?é.mp3");
  EXPECT_TRUE(exists);
  EXPECT_EQ(url, "http://" + addr + "/resource/project/7/doc/sp%20ace%23%3F%C3%A9.mp3" + tok);
  auto target = url.substr(url.find("/resource/"));
  EXPECT_EQ(send(addr, request("GET", target, addr)).status, 200);

  EXPECT_EQ(res.URL("project", "doc/missing.wav"), std::make_pair(std::string(), false));
  EXPECT_EQ(res.URL("project", "doc/out-link.wav"), std::make_pair(std::string(), false));
  EXPECT_EQ(res.URL("project", ""), std::make_pair(std::string(), false));

  server.setProject(audio.string(), 8);  // the same folder opened again
  EXPECT_EQ(send(addr, request("GET", target, addr)).status, 404);
  ResourceResolver fresh(&server);
  EXPECT_NE(fresh.URL("project", "doc/a.wav").first.find("/project/8/"), std::string::npos);
}

TEST_F(ResourceServerTest, CellAudioResourcesOnlyForDoneOrStale) {
  struct C {
    std::string id, status, audioFile;
  };
  std::vector<C> cells = {
      {"1", "done", "doc/a.wav"}, {"2", "idle", "doc/a.wav"}, {"3", "stale", "doc/gone.wav"}, {"4", "done", ""}};
  ResourceResolver res(&server);
  auto out = fillCellAudioResources(cells, res);
  EXPECT_EQ(out.audioExists.size(), 2u);
  EXPECT_TRUE(out.audioExists.at("1"));
  EXPECT_FALSE(out.audioExists.at("3"));
  EXPECT_EQ(out.audioUrls.count("1"), 1u);
  EXPECT_EQ(out.audioUrls.count("3"), 0u);
}

TEST_F(ResourceServerTest, PreviewURLs) {
  ResourceResolver res(&server);
  EXPECT_EQ(fillPreviewURL("HTTPS://x/y.wav", res), std::make_pair(std::string("HTTPS://x/y.wav"), true));
  EXPECT_EQ(fillPreviewURL("", res), std::make_pair(std::string(), false));
  // Voice roots come from the installed sources here: none, only the app data folder.
  EXPECT_FALSE(fillPreviewURL((dir / "v1" / "only1.wav").string(), res).second);
}

// A raw loopback client that sends what the test says and reads only when told.
struct RawClient {
  int fd = -1;
  size_t sent = 0;  // of what sendWhatFits was given
  // from: the local address (any 127.x.y.z). receiveBuffer: this socket's
  // receive buffer (SO_RCVBUF), which bounds what the server can send before
  // this client reads. Small segments keep the server's sending buffer
  // small too, so that its writes soon wait for this client to read.
  RawClient(int port, const std::string& from, int receiveBuffer)
      : fd(pell::testing::connectLoopback(port, receiveBuffer, true, from)) {}
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  // Sends what fits now of s (from where the last call stopped), without
  // waiting for the server to read.
  void sendWhatFits(const std::string& s) {
    if (fd < 0 || sent >= s.size()) return;
    const ssize_t n = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += static_cast<size_t>(n);
  }
  // Waits up to `limit` for the server to end the connection (close or reset
  // it), without reading what it sent.
  bool endedWithin(std::chrono::milliseconds limit) const {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  // Reads up to 64 KiB of what has arrived, waiting up to `limit` for
  // something; false at the end of the connection (closed or reset) or when
  // nothing came.
  bool readSome(std::string& into, std::chrono::milliseconds limit) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char buf[1 << 16];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
};

// Clients that pipeline requests and never read their answers, as a local
// attacker would: without the token they are given up on in time, with it
// each answer's write is bounded; either way the page's request is answered.
TEST_F(ResourceServerTest, ClientsThatAskAndNeverReadAreDroppedAndRequestsStillServed) {
  writeFile(audio / "doc" / "big.wav", std::string(1u << 20, 'b'));
  struct Case {
    const char* what;
    bool token;    // the requests show the token
    int clients;   // each from its own address, with a tiny receive window
    int requests;  // pipelined by each: enough for its answers to fill the buffers
  } cases[] = {
      // Answered 401, a few bytes each.
      {"without the token, more clients than the server serves at once", false, 140, 2000},
      {"with the token", true, 20, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResourceServer quick(ResourceLimits{std::chrono::milliseconds(1000), std::chrono::milliseconds(300)});
    quick.setProject(audio.string(), 7);
    ASSERT_TRUE(quick.ensureStarted());
    const std::string host = quick.localAddr();
    const int port = std::stoi(host.substr(host.find(':') + 1));
    const std::string target = c.token ? "/resource/project/7/doc/big.wav?token=" + quick.token() : "/";
    std::string requests;
    for (int i = 0; i < c.requests; ++i) requests += "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < c.clients; ++i) {
      const std::string from = "127.0." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200);
      stalled.push_back(std::make_unique<RawClient>(port, from, 4096));
      stalled.back()->sendWhatFits(requests);
    }
    for (auto& s : stalled) s->sendWhatFits(requests);  // what the server has read meanwhile made room for
    // A cell's audio is still served, and promptly.
    const auto start = std::chrono::steady_clock::now();
    auto r = send(host, request("GET", "/resource/project/7/doc/a.wav?token=" + quick.token(), host));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(1000, 'w'));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Every client that stopped reading is dropped.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (size_t i = 0; i < stalled.size(); ++i) {
      const auto left =
          std::max(std::chrono::milliseconds(0),
                   std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      EXPECT_TRUE(stalled[i]->endedWithin(left)) << "client " << i;
    }
  }
}

// A reader with the token is served as long as it keeps reading, however
// slowly; one that stops for longer than the write deadline is cut off with
// less than the answer's Content-Length, which its player reports as an error.
TEST_F(ResourceServerTest, SlowReadersWithTheTokenAreServedWholeOrSeeTheCut) {
  const std::string file(1u << 20, 's');
  writeFile(audio / "doc" / "long.wav", file);
  struct Case {
    const char* what;
    std::chrono::milliseconds pause;  // between two reads of what the tiny receive window holds
    std::chrono::milliseconds stop;   // once, after the first read
    bool whole;
  } cases[] = {
      // Slower in all than the deadline.
      {"pausing shorter than the deadline", std::chrono::milliseconds(20), std::chrono::milliseconds(0), true},
      {"stopping longer than the deadline", std::chrono::milliseconds(0), std::chrono::milliseconds(4000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResourceServer quick(ResourceLimits{std::chrono::milliseconds(10000), std::chrono::milliseconds(2000)});
    quick.setProject(audio.string(), 7);
    ASSERT_TRUE(quick.ensureStarted());
    const std::string host = quick.localAddr();
    RawClient reader(std::stoi(host.substr(host.find(':') + 1)), "127.0.0.1", 4096);
    reader.sendWhatFits(request("GET", "/resource/project/7/doc/long.wav?token=" + quick.token(), host));
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    for (bool first = true; reader.readSome(got, std::chrono::seconds(10)) &&
                            std::chrono::steady_clock::now() - start < std::chrono::seconds(60);
         first = false)
      std::this_thread::sleep_for(first ? c.stop : c.pause);
    const size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_NE(got.find("Content-Length: " + std::to_string(file.size()) + "\r\n"), std::string::npos);
    const size_t body = got.size() - head - 4;
    if (c.whole) {
      EXPECT_EQ(body, file.size());
      EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    } else {
      EXPECT_LT(body, file.size());
    }
  }
}

TEST(ResourceRanges, AtMostAFewPieces) {
  struct Case {
    int pieces;  // one-byte ranges, apart
    size_t kept;
  } cases[] = {{2, 2}, {static_cast<int>(kMaxRanges), kMaxRanges}, {static_cast<int>(kMaxRanges) + 1, 0}, {1500, 0}};
  for (const auto& c : cases) {
    std::string header = "bytes=";
    for (int i = 0; i < c.pieces; ++i) header += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    std::vector<ByteRange> out;
    EXPECT_TRUE(parseRanges(header, 4000, out)) << c.pieces;
    EXPECT_EQ(out.size(), c.kept) << c.pieces;
  }
}

TEST(ResourceServerNoListener, UrlEmptyButExists) {
  auto dir = fs::temp_directory_path() / ("res-nl-" + std::to_string(::getpid()));
  writeFile(dir / "doc" / "a.wav", "x");
  ResourceServer server;
  server.setListenAddressForTest("192.0.2.1");  // not ours: listening fails
  server.setProject(dir.string(), 1);
  ResourceResolver res(&server);
  EXPECT_FALSE(res.ready());
  EXPECT_EQ(res.URL("project", "doc/a.wav"), std::make_pair(std::string(), true));
  fs::remove_all(dir);
}

}  // namespace
