#pragma once
// Starts the real vocald program on a free loopback port with its own pid
// file and work folder, and talks to it over HTTP and WebSocket.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/subprocess.h"

namespace vocald::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using json = nlohmann::json;

inline constexpr const char* kToken = "pelltesttoken-0123456789abcdef0123456789abcdef";

inline std::string binaryPath() {
  const char* b = std::getenv("PELL_BINARY_DIR");
  if (b && *b) return std::string(b) + "/bin/vocald";
  // The test program lies in <build>/vocald/.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "bin" / "vocald").string();
}

inline unsigned short freePort() {
  net::io_context io;
  tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

inline std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

struct TempFolder {
  std::string path;
  TempFolder() {
    std::string t = std::filesystem::temp_directory_path().string() + "/vocald-test-XXXXXX";
    if (::mkdtemp(t.data())) path = t;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

struct HttpResult {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// Environment of the launched server: this process's own, overridden by extra.
inline std::vector<std::string> mergedEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    std::string k = kv.substr(0, kv.find('='));
    if (!extra.count(k)) env.push_back(kv);
  }
  for (auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// Folders bound onto others (source, target), seen by one program only.
using Binds = std::vector<std::pair<std::string, std::string>>;

// In a child of its own: a mount namespace with the binds made in it. False
// when it cannot be had (no right to make one).
inline bool enterBinds(const Binds& binds) {
  if (binds.empty()) return true;
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const auto& [source, target] : binds)
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  return true;
}

// Whether this test may bind folders for a program (it needs the right to
// make a mount namespace).
inline bool canBind() {
  TempFolder a, b;
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(enterBinds({{a.path, b.path}}) ? 0 : 1);
  int st = 0;
  return ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// stderrFile: when given, the program's error output goes there (appended).
// binds: made for the program alone (it exits 125 when they cannot be).
inline pid_t spawn(const std::string& prog, const std::vector<std::string>& env, const std::string& stderrFile = {},
                   const Binds& binds = {}) {
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!stderrFile.empty()) {
      int fd = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) ::dup2(fd, 2);
    }
    if (!enterBinds(binds)) ::_exit(125);
    char* argv[] = {const_cast<char*>(prog.c_str()), nullptr};
    ::execve(prog.c_str(), argv, cenv.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for a child; -1000 when it did not end within the limit.
// Waits until the process behind the pidfd has ended (any process, not only a
// child), at most `limit`. Answers whether it ended.
inline bool waitGone(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
  }
  return r == 1;
}

// A pidfd of the process, -1 when it is gone (reaped) already.
inline int openPid(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Reaps the child once it ends, waiting at most `limit`. Answers its exit
// code (minus the signal that ended it), -1000 when it has not ended.
inline int waitExit(pid_t pid, std::chrono::milliseconds limit) {
  if (const int fd = openPid(pid); fd >= 0) {
    waitGone(fd, limit);
    ::close(fd);
  }
  int st = 0;
  if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  return -1000;
}

// Waits until `file` has content (written in place or renamed into its
// folder), at most `limit`, watching the folder rather than looking again and
// again. Answers whether it has.
inline bool waitForFile(const std::string& file, std::chrono::milliseconds limit) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  const std::string folder = std::filesystem::path(file).parent_path().string();
  ::inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  const auto end = std::chrono::steady_clock::now() + limit;
  bool found = false;
  // Looked at after the watch is set, so that a file written meanwhile is not missed.
  while (!(found = !readFile(file).empty())) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) break;
    char events[4096];
    while (::read(fd, events, sizeof events) > 0) {
    }
  }
  ::close(fd);
  return found || !readFile(file).empty();
}

class Vocald {
 public:
  TempFolder dir;
  unsigned short port = 0;
  pid_t pid = -1;
  std::string pidFile;

  using Env = std::map<std::string, std::string>;
  std::string stderrFile;  // empty: the program writes to the test's own error output
  explicit Vocald(Env extra = {}, std::string errFile = {}, Binds binds = {})
      : stderrFile(std::move(errFile)), extra_(std::move(extra)), binds_(std::move(binds)) {
    launch();
  }

  void launch() {
    port = freePort();
    auto extra = extra_;
    pidFile = dir.path + "/vocald.pid";
    std::filesystem::create_directories(dir.path + "/voices");
    std::filesystem::create_directories(dir.path + "/work");
    std::map<std::string, std::string> env = {
        {"TTS_PORT", std::to_string(port)},
        {"TTS_HOST", "127.0.0.1"},
        {"TTS_PID_FILE", pidFile},
        {"TTS_AUTH_TOKEN", kToken},
        {"TTS_PARENT_PID", std::to_string(::getpid())},
        {"TTS_ENGINES", R"({"kokoro":{"dict":"/x","model":"/x/m.onnx","modelName":"kokoro-82M","voices":"/x/v.bin"},)"
                        R"("qwen3":{"base":"/q","model":"qwen3-tts-0.6b","tier":"standard"}})"},
        {"TTS_EXTERN_VOICE_DIR", dir.path + "/voices"},
        {"TTS_OSTREL_DIR", ""},
        {"TMPDIR", dir.path + "/work"},
        {"XDG_RUNTIME_DIR", ""},
        {"TTS_LOG_LEVEL", "WARNING"},
    };
    for (auto& [k, v] : extra) env[k] = v;
    pid = spawn(binaryPath(), mergedEnv(env), stderrFile, binds_);
  }

 private:
  Env extra_;
  Binds binds_;

 public:
  ~Vocald() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      waitExit(pid, std::chrono::seconds(5));
    }
  }

  // True once /health answers ready. A server that lost its port to a
  // parallel test is launched again on another one.
  bool waitReady(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    int relaunches = 0;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        bool portTaken = WIFEXITED(st) && WEXITSTATUS(st) == 3;
        if (!portTaken || extra_.count("TTS_PORT") || ++relaunches > 3) return false;
        launch();
        continue;
      }
      try {
        auto r = request(http::verb::get, "/health");
        if (r.status == 200 && r.body.find("\"status\":\"ready\"") != std::string::npos) return true;
      } catch (...) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Sends SIGINT and answers the exit code, -1000 when it hung.
  int interrupt(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    ::kill(pid, SIGINT);
    int code = waitExit(pid, limit);
    if (code != -1000) pid = -1;
    return code;
  }

  // added: header lines sent after `headers`, even one of a name already sent.
  HttpResult request(http::verb method, const std::string& target, const std::string& body = "",
                     std::map<std::string, std::string> headers = {},
                     const std::vector<std::pair<std::string, std::string>>& added = {}) {
    net::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // The token goes with every request unless the test names one (empty: none).
    if (!headers.count("X-TTS-Auth")) headers["X-TTS-Auth"] = kToken;
    for (auto& [k, v] : headers)
      if (k != "X-TTS-Auth" || !v.empty()) req.set(k, v);
    for (auto& [k, v] : added) req.insert(k, v);
    if (!body.empty() || method == http::verb::post) req.body() = body;
    req.prepare_payload();
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    p.body_limit(256u << 20);
    http::read(sock, buf, p);
    HttpResult r;
    r.status = static_cast<int>(p.get().result_int());
    r.body = p.get().body();
    for (auto& f : p.get()) r.headers[std::string(f.name_string())] = std::string(f.value());
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    return r;
  }

  HttpResult upload(const std::string& target, const std::string& filename, const std::string& data) {
    std::string boundary = "----pelltestboundary7MA4YWxk";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
    return request(http::verb::post, target, body, {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  }

  HttpResult form(const std::string& target, const std::string& body) {
    return request(http::verb::post, target, body, {{"Content-Type", "application/x-www-form-urlencoded"}});
  }
};

// One /tts/stream exchange: the texts and binary audio that came back.
struct StreamResult {
  std::vector<json> texts;
  std::vector<float> samples;
  size_t binaryFrames = 0;
  bool closedNormally = false;
  std::chrono::milliseconds firstAudio{-1};
};

inline StreamResult streamExchange(unsigned short port, const std::string& authMsg, const std::string& requestMsg) {
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  ws.read_message_max(64u << 20);
  ws.handshake("127.0.0.1:" + std::to_string(port), "/tts/stream");
  auto start = std::chrono::steady_clock::now();
  ws.text(true);
  ws.write(net::buffer(authMsg));
  beast::error_code ec;
  if (!requestMsg.empty()) ws.write(net::buffer(requestMsg), ec);
  StreamResult r;
  for (;;) {
    beast::flat_buffer buf;
    ws.read(buf, ec);
    if (ec == websocket::error::closed) {
      r.closedNormally = ws.reason().code == websocket::close_code::normal;
      break;
    }
    if (ec) break;
    if (ws.got_binary()) {
      if (r.binaryFrames++ == 0)
        r.firstAudio = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      auto s = beast::buffers_to_string(buf.data());
      size_t n = s.size() / sizeof(float);
      size_t old = r.samples.size();
      r.samples.resize(old + n);
      std::memcpy(r.samples.data() + old, s.data(), n * sizeof(float));
    } else {
      r.texts.push_back(json::parse(beast::buffers_to_string(buf.data()), nullptr, false));
    }
  }
  return r;
}

inline std::string requestJson(const std::string& text, const std::string& voiceKey) {
  return json{{"text", text}, {"language", "en"}, {"voice_key", voiceKey}, {"voice_lang", ""}}.dump();
}

inline std::string authJson(const std::string& token = kToken) { return json{{"auth", token}}.dump(); }

}  // namespace vocald::test
