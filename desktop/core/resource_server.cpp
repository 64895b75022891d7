// Loopback file server for the page.
#include "core/resource_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/connection_guard.h"
#include "base/log.h"
#include "base/percent_encoding.h"
#include "base/random.h"
#include "base/request_head.h"
#include "base/secret.h"
#include "base/subprocess.h"
#include "base/utf8.h"

namespace pell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace stdfs = std::filesystem;

// ---------------------------------------------------------------------------
// Path grammar and containment

std::optional<ResourceRequestPath> parseResourceRequestPath(const std::string& path) {
  static const std::string kPrefix = "/resource/";
  if (path.rfind(kPrefix, 0) != 0) return std::nullopt;
  std::string rest = path.substr(kPrefix.size());
  auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  ResourceRequestPath out;
  out.kind = rest.substr(0, slash);
  rest = rest.substr(slash + 1);
  if (out.kind == "voicefiles") {
    if (rest.empty()) return std::nullopt;
    out.rel = rest;
    return out;
  }
  if (out.kind != "project") return std::nullopt;
  slash = rest.find('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  std::string digits = rest.substr(0, slash);
  uint64_t epoch = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (epoch > (UINT64_MAX - d) / 10) return std::nullopt;  // does not fit 64 bits
    epoch = epoch * 10 + d;
  }
  out.epoch = epoch;
  out.rel = rest.substr(slash + 1);
  if (out.rel.empty()) return std::nullopt;
  return out;
}

bool validResourceRel(const std::string& rel) {
  if (rel.empty() || rel[0] == '/') return false;
  for (char c : rel)
    if (c == '\0' || c == '\\' || c == ':') return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (rel.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// Lexical clean of "/" + rel, without the leading "/".
static std::string cleanRel(const std::string& rel) {
  std::vector<std::string_view> parts;
  for (std::string_view el : utf8::split(rel, '/')) {
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!el.empty() && el != ".") {
      parts.push_back(el);
    }
  }
  std::string out;
  for (auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::optional<std::string> realPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string s(r);
  std::free(r);
  return s;
}

bool withinResourceRoot(const std::string& rootReal, const std::string& target) {
  std::error_code ec;
  stdfs::path rel = stdfs::path(target).lexically_relative(stdfs::path(rootReal));
  if (rel.empty() || rel.is_absolute()) return false;
  std::string r = rel.generic_string();
  if (r == ".." || r.rfind("../", 0) == 0) return false;
  return true;
}

std::string resourceContentType(const std::string& path) {
  std::string name = stdfs::path(path).filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  const std::string ext = utf8::asciiLower(name.substr(dot));
  if (ext == ".m4a" || ext == ".m4b") return "audio/mp4";
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".wav") return "audio/wav";
  return "";
}

std::optional<std::string> resolveResourceFileUnderRoot(const std::string& rootReal, const std::string& rel) {
  if (!validResourceRel(rel)) return std::nullopt;
  std::string cleaned = cleanRel(rel);
  if (cleaned.empty()) return std::nullopt;
  auto resolved = realPath((stdfs::path(rootReal) / cleaned).string());
  if (!resolved || !withinResourceRoot(rootReal, *resolved)) return std::nullopt;
  struct stat st {};
  // An empty file (a write cut short, a file emptied by hand) holds no audio to serve, merge or play.
  if (::lstat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return std::nullopt;
  if (resourceContentType(*resolved).empty()) return std::nullopt;
  return resolved;
}

std::optional<std::string> resolveResourceFile(const std::string& root, const std::string& rel) {
  auto rootReal = realPath(root);
  if (!rootReal) return std::nullopt;
  return resolveResourceFileUnderRoot(*rootReal, rel);
}

// ---------------------------------------------------------------------------
// Server

namespace {
// Connections served at once, one thread each; a newcomer over it waits in
// the listen backlog until a thread ends.
constexpr size_t kMaxConnections = 128;
// Waiting connections (no complete request head yet, or no token shown yet):
// per peer address and in all.
constexpr size_t kWaitingPerPeer = 16;
constexpr size_t kWaitingTotal = 64;
}  // namespace

struct ResourceServer::Listener {
  // Each guard only wakes a connection's thread (and makes its close a
  // reset); that thread closes its own socket. (A socket send timeout would
  // bound one send call, not a piece of the answer.)
  explicit Listener(const ResourceLimits& limits)
      : guard(GuardLimits{kWaitingPerPeer, kWaitingTotal, limits.headTimeout}, dropConnection),
        writes(GuardLimits{SIZE_MAX, SIZE_MAX, limits.writeTimeout}, dropConnection) {}
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopped{false};
  std::mutex endedMu;
  std::condition_variable threadEnded;
  std::vector<std::thread::id> ended;  // connection threads that are ending, yet to be joined (under endedMu)
  ConnectionGuard guard;               // connections waiting for a request head, or yet to show the token
  ConnectionGuard writes;              // pieces of answers being written
};

// n random bytes as hex, or "" when the random source fails (a connection
// thread must not throw).
static std::string randomHex(size_t n) {
  try {
    return random::hex(n);
  } catch (const std::exception&) {
    return "";
  }
}

ResourceServer::ResourceServer(ResourceLimits limits) : limits_(limits) {
  token_ = randomHex(32);
  if (token_.empty()) log::debug("[resource] token generation failed: {}", "random source unavailable");
}

ResourceServer::~ResourceServer() { stopForTest(); }

bool ResourceServer::ensureStarted() {
  std::lock_guard lock(mu_);
  if (listener_) return true;
  auto l = std::make_shared<Listener>(limits_);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(listenHost_, ec), 0);
  if (!ec) l->acceptor.open(ep.protocol(), ec);
  if (!ec) proc::setCloseOnExec(l->acceptor.native_handle());  // no program we start holds the port
  if (!ec) l->acceptor.bind(ep, ec);
  if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::debug("[resource] listen failed: {}", ec.message());
    return false;
  }
  listener_ = l;
  addr_ = "127.0.0.1:" + std::to_string(l->acceptor.local_endpoint().port());
  std::thread([this, l] { serve(l); }).detach();
  return true;
}

void ResourceServer::stopForTest() {
  std::shared_ptr<Listener> l;
  {
    std::lock_guard lock(mu_);
    l = listener_;
  }
  if (!l) return;
  l->stopped = true;
  boost::system::error_code ec;
  l->acceptor.cancel(ec);
  ::shutdown(l->acceptor.native_handle(), SHUT_RDWR);
  // The accept loop notices and clears the listener (once a newcomer it is
  // registering with the guard, which may wait up to its catch-up time, is in).
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mu_);
      if (listener_ != l) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ResourceServer::localAddr() const {
  std::lock_guard lock(mu_);
  return addr_;
}

void ResourceServer::setProject(const std::string& root, uint64_t epoch) {
  if (root.empty()) {
    project_.store(nullptr);
    return;
  }
  project_.store(std::make_shared<const ResourceProjectSnapshot>(ResourceProjectSnapshot{root, epoch}));
}

void ResourceServer::setVoiceRoots(VoiceRootsFn fn) {
  std::lock_guard lock(mu_);
  voiceRoots_ = std::move(fn);
}

std::optional<std::string> ResourceServer::resolveVoiceFile(const std::string& rel) const {
  VoiceRootsFn fn;
  {
    std::lock_guard lock(mu_);
    fn = voiceRoots_;
  }
  if (!fn) return std::nullopt;
  for (const auto& root : fn()) {
    if (root.empty()) continue;
    if (auto p = resolveResourceFile(root, rel)) return p;
  }
  return std::nullopt;
}

void ResourceServer::serve(std::shared_ptr<Listener> l) {
  // Connection threads, joined once they end: a thread counts against the
  // cap until it is gone, not only until its connection is.
  std::list<std::thread> running;
  auto join = [&] {
    std::vector<std::thread::id> done;
    {
      std::lock_guard lk(l->endedMu);
      done.swap(l->ended);
    }
    for (auto id : done) {
      auto it = std::find_if(running.begin(), running.end(), [&](const std::thread& t) { return t.get_id() == id; });
      if (it == running.end()) continue;
      it->join();
      running.erase(it);
    }
  };
  for (;;) {
    // Connections that a guard gave up on still hold their threads until
    // those notice and end; a newcomer closed meanwhile could be a prompt
    // client whose request is already in. So it is not taken until a thread
    // is free (the stop is looked at now and then).
    join();
    while (running.size() >= kMaxConnections && !l->stopped) {
      {
        std::unique_lock lk(l->endedMu);
        l->threadEnded.wait_for(lk, std::chrono::milliseconds(50), [&] { return !l->ended.empty(); });
      }
      join();
    }
    boost::system::error_code ec;
    tcp::socket sock(l->io);
    l->acceptor.accept(sock, ec);
    if (!ec) proc::setCloseOnExec(sock.native_handle());
    if (ec) {
      if (l->stopped || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
          ec == asio::error::invalid_argument)
        break;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      log::debug("[resource] serve failed: {}", ec.message());
      break;
    }
    const std::string peer = sock.remote_endpoint(ec).address().to_string();
    int fd = sock.release(ec);
    if (ec) continue;
    const uint64_t ticket = l->guard.wait(fd, peer);
    running.emplace_back([this, fd, l, peer, ticket] {
      handleConnection(fd, l, peer, ticket);
      {
        std::lock_guard lk(l->endedMu);
        l->ended.push_back(std::this_thread::get_id());
      }
      l->threadEnded.notify_one();
    });
  }
  // Those still serving finish on their own (they share the listener).
  for (auto& t : running) t.detach();
  std::lock_guard lock(mu_);
  if (listener_ == l) {
    listener_.reset();
    addr_.clear();
  }
}

// ---------------------------------------------------------------------------
// Request handling

namespace {

// The first value of `name` in the raw query, decoded.
std::string queryValue(std::string_view query, std::string_view name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    auto k = percentDecode(key, true);
    if (k && *k == name) {
      if (eq == std::string_view::npos) return "";
      auto v = percentDecode(pair.substr(eq + 1), true);
      return v ? *v : "";
    }
    start = end + 1;
  }
  return "";
}

std::string httpDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<time_t> parseHttpDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

}  // namespace

bool parseRanges(const std::string& header, uint64_t size, std::vector<ByteRange>& out) {
  static const std::string kBytes = "bytes=";
  if (header.rfind(kBytes, 0) != 0) return false;
  bool anyOverlap = false;
  size_t pos = kBytes.size();
  while (pos <= header.size()) {
    size_t end = header.find(',', pos);
    if (end == std::string::npos) end = header.size();
    std::string spec(utf8::trimBlanks(std::string_view(header).substr(pos, end - pos)));
    pos = end + 1;
    if (spec.empty()) continue;
    size_t dash = spec.find('-');
    if (dash == std::string::npos) return false;
    std::string a(utf8::trimBlanks(std::string_view(spec).substr(0, dash)));
    std::string b(utf8::trimBlanks(std::string_view(spec).substr(dash + 1)));
    auto num = [](const std::string& s, uint64_t& v) {
      if (s.empty() || s.size() > 19) return false;
      v = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      return true;
    };
    ByteRange r{};
    if (a.empty()) {  // suffix range
      uint64_t n;
      if (!num(b, n)) return false;
      if (n > size) n = size;
      r.start = size - n;
      r.length = n;
      if (n == 0) continue;
    } else {
      uint64_t s0;
      if (!num(a, s0)) return false;
      if (s0 >= size) continue;  // no overlap
      r.start = s0;
      if (b.empty()) {
        r.length = size - s0;
      } else {
        uint64_t e;
        if (!num(b, e) || e < s0) return false;
        if (e >= size) e = size - 1;
        r.length = e - s0 + 1;
      }
    }
    anyOverlap = true;
    out.push_back(r);
  }
  if (!anyOverlap) return false;
  uint64_t total = 0;
  for (auto& r : out) total += r.length;
  // Overlapping abuse, or more pieces than any player asks for (whose part
  // heads would outweigh the bytes): send the whole file.
  if (total > size || out.size() > kMaxRanges) out.clear();
  return true;
}

namespace {

class Conn {
 public:
  Conn(int fd, ConnectionGuard& writes) : fd_(fd), writes_(writes) {}
  ~Conn() { ::close(fd_); }

  // Writes one piece of an answer within the write deadline, which drops the
  // connection otherwise; false when the connection broke or was dropped.
  bool writeAll(const char* p, size_t n) {
    auto bound = writes_.hold(fd_);
    while (n > 0) {
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool writeAll(const std::string& s) { return writeAll(s.data(), s.size()); }

  // Streams [start, start+length) of an open file, each 64 KiB piece within
  // the write deadline: a slow reader is served as long as it keeps reading.
  bool writeFileRange(int file, uint64_t start, uint64_t length) {
    std::vector<char> buf(1 << 16);
    while (length > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
      ssize_t r = ::pread(file, buf.data(), want, static_cast<off_t>(start));
      if (r <= 0) return false;
      if (!writeAll(buf.data(), static_cast<size_t>(r))) return false;
      start += static_cast<uint64_t>(r);
      length -= static_cast<uint64_t>(r);
    }
    return true;
  }

  int fd() const { return fd_; }

 private:
  int fd_;
  ConnectionGuard& writes_;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

std::string reasonPhrase(int status) { return std::string(http::obsolete_reason(static_cast<http::status>(status))); }

std::string plainError(int status) { return reasonPhrase(status) + "\n"; }

std::string headerBlock(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                        uint64_t contentLength, bool keepAlive) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  for (auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// Static-file semantics: Last-Modified, conditional requests, byte ranges.
bool serveFile(Conn& conn, const http::request<http::empty_body>& req, Reply& reply, int fd, const struct stat& st,
               const std::string& contentType, bool head, bool keepAlive) {
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const time_t mtime = st.st_mtime;
  auto& h = reply.headers;
  h.emplace_back("Last-Modified", httpDate(mtime));

  if (auto ius = req.find(http::field::if_unmodified_since); ius != req.end()) {
    if (auto t = parseHttpDate(std::string(ius->value())); t && mtime > *t) {
      std::string body = plainError(412);
      h.emplace_back("Content-Type", "text/plain; charset=utf-8");
      return conn.writeAll(headerBlock(412, h, body.size(), keepAlive) + (head ? "" : body));
    }
  }
  if (auto ims = req.find(http::field::if_modified_since); ims != req.end()) {
    if (auto t = parseHttpDate(std::string(ims->value())); t && mtime <= *t) {
      std::string out = "HTTP/1.1 304 Not Modified\r\n";
      for (auto& [k, v] : h) out += k + ": " + v + "\r\n";
      if (!keepAlive) out += "Connection: close\r\n";
      out += "\r\n";
      return conn.writeAll(out);
    }
  }

  std::vector<ByteRange> ranges;
  std::string rangeHeader;
  if (auto rh = req.find(http::field::range); rh != req.end()) rangeHeader = std::string(rh->value());
  if (!rangeHeader.empty()) {
    if (auto ir = req.find(http::field::if_range); ir != req.end()) {
      auto t = parseHttpDate(std::string(ir->value()));
      if (!t || mtime > *t) rangeHeader.clear();  // changed since: send it whole
    }
  }
  h.emplace_back("Accept-Ranges", "bytes");
  if (!rangeHeader.empty() && !parseRanges(rangeHeader, size, ranges)) {
    h.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    std::string body = "invalid range: failed to overlap\n";
    h.emplace_back("Content-Type", "text/plain; charset=utf-8");
    return conn.writeAll(headerBlock(416, h, body.size(), keepAlive) + (head ? "" : body));
  }

  if (ranges.empty()) {
    h.emplace_back("Content-Type", contentType);
    if (!conn.writeAll(headerBlock(200, h, size, keepAlive))) return false;
    return head || conn.writeFileRange(fd, 0, size);
  }
  if (ranges.size() == 1) {
    const auto& r = ranges[0];
    h.emplace_back("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                                        "/" + std::to_string(size));
    h.emplace_back("Content-Type", contentType);
    if (!conn.writeAll(headerBlock(206, h, r.length, keepAlive))) return false;
    return head || conn.writeFileRange(fd, r.start, r.length);
  }
  // Several ranges: multipart/byteranges.
  const std::string boundary = randomHex(12);
  if (boundary.empty()) return false;
  std::vector<std::string> partHeads;
  uint64_t total = 0;
  for (const auto& r : ranges) {
    std::string ph = "\r\n--" + boundary + "\r\nContent-Type: " + contentType + "\r\nContent-Range: bytes " +
                     std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
                     std::to_string(size) + "\r\n\r\n";
    total += ph.size() + r.length;
    partHeads.push_back(std::move(ph));
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  total += tail.size();
  h.emplace_back("Content-Type", "multipart/byteranges; boundary=" + boundary);
  if (!conn.writeAll(headerBlock(206, h, total, keepAlive))) return false;
  if (head) return true;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!conn.writeAll(partHeads[i]) || !conn.writeFileRange(fd, ranges[i].start, ranges[i].length)) return false;
  }
  return conn.writeAll(tail);
}

}  // namespace

void ResourceServer::handleConnection(int fd, std::shared_ptr<Listener> l, const std::string& peer, uint64_t first) {
  Conn conn(fd, l->writes);
  beast::flat_buffer buffer;
  // Until a request shows the token, the connection keeps its first ticket:
  // the guard may close it past the deadline, however many requests it has
  // sent or is being answered, or to make room. Tickets are settled before
  // `conn` closes the descriptor.
  GuardTicket untrusted{l->guard, first};
  for (bool trusted = false;;) {
    // Once trusted, each head must still come in time.
    GuardTicket waiting = trusted ? l->guard.hold(fd, peer) : GuardTicket();
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    boost::system::error_code ec;
    if (!readRequestHead(fd, buffer, parser, trusted ? waiting : untrusted, ec)) {
      // Gone, or the head refused by the parser.
      if (ec == http::error::end_of_stream || ec.category() == boost::system::system_category()) return;
      untrusted.requestRead();
      conn.writeAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    waiting.settle();
    auto& req = parser.get();
    // Bodies are not expected; skip a declared one so keep-alive stays in sync.
    if (!parser.is_done()) {
      if (req.has_content_length() || req.chunked()) return;  // closing is simplest
    }
    const bool head = req.method_string() == "HEAD";
    const bool keepAlive = req.keep_alive();

    Reply reply;
    reply.headers.emplace_back("Cache-Control", "no-store");
    std::string target(req.target());
    std::string rawPath = target.substr(0, target.find('?'));
    std::string rawQuery = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);

    int fileFd = -1;
    struct stat st {};
    std::string contentType;
    auto finish = [&](int status, std::string body) {
      reply.status = status;
      reply.body = std::move(body);
    };

    std::string addr = localAddr();
    const bool authorized = !token_.empty() && secretEquals(queryValue(rawQuery, "token"), token_);
    if (authorized && !trusted) {
      trusted = true;
      untrusted.settle();
    }
    // Read without the token: until a request shows it, the connection gives
    // way to newcomers whatever else it sends.
    untrusted.requestRead();
    if (!authorized) {
      finish(401, plainError(401));
    } else if (addr.empty()) {
      finish(503, plainError(503));
    } else if (req.count(http::field::host) != 1 || std::string(req[http::field::host]) != addr) {
      // A second Host could be the one another reader of the request believes.
      finish(403, plainError(403));
    } else if (req.method_string() != "GET" && req.method_string() != "HEAD") {
      reply.headers.emplace_back("Allow", "GET, HEAD");
      finish(405, plainError(405));
    } else {
      auto decoded = percentDecode(rawPath, false);
      auto parsed = decoded ? parseResourceRequestPath(*decoded) : std::nullopt;
      std::optional<std::string> file;
      if (parsed && parsed->kind == "project") {
        auto snap = project_.load();
        if (snap && !snap->root.empty() && snap->epoch == parsed->epoch)
          file = resolveResourceFile(snap->root, parsed->rel);
      } else if (parsed) {
        file = resolveVoiceFile(parsed->rel);
      }
      if (file) contentType = resourceContentType(*file);
      if (file && !contentType.empty()) fileFd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
      if (fileFd < 0 || ::fstat(fileFd, &st) != 0) {
        finish(404, "404 page not found\n");
      }
    }

    if (fileFd < 0) {
      reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
      std::string out = headerBlock(reply.status, reply.headers, reply.body.size(), keepAlive);
      if (!head) out += reply.body;
      if (!conn.writeAll(out) || !keepAlive) return;
    } else {
      bool ok = serveFile(conn, req, reply, fileFd, st, contentType, head, keepAlive);
      ::close(fileFd);
      if (!ok || !keepAlive) return;
    }
    // The connection waits for its next request only once the client has
    // taken this answer, so that the tail still queued in the socket is
    // never cut off by the head deadline or a newcomer.
    if (!answerTaken(fd, untrusted, limits_.writeTimeout)) return;
  }
}

}  // namespace pell
