// The page's side of the program.
#include "shell/bridge_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "base/connection_guard.h"
#include "base/embedded.h"
#include "base/log.h"
#include "base/random.h"
#include "base/request_head.h"
#include "base/secret.h"
#include "base/subprocess.h"
#include "base/utf8.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/page_dialogs.h"
#include "core/project_layout.h"
#include "shell/bridge_head.h"

namespace pell {

namespace {

constexpr size_t kMaxPendingReplies = 4096;
constexpr size_t kMaxCallDepth = 64;
constexpr auto kStreamPing = std::chrono::seconds(2);
// Connections served at once (one thread each); a newcomer over it is closed.
constexpr int kMaxConnections = 256;
// Waiting connections (no complete request head yet, or no token shown yet):
// per peer address and in all.
constexpr size_t kWaitingPerPeer = 16;
constexpr size_t kWaitingTotal = 64;

const char kFallbackPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Pellumi AI</title></head>
<body style="background:#F5F5F5;font-family:sans-serif">
<p>Pellumi AI</p>
</body></html>
)";

struct Subscriber {
  std::deque<std::string> queue;
  std::string page;  // the page's id (X-Pell-Page), empty when it gave none
};

// A page id as a page sends it: 1-64 letters, digits, "-" or "_"; anything
// else counts as none.
std::string pageIdFrom(std::string_view v) {
  if (v.empty() || v.size() > 64) return "";
  for (char c : v)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return "";
  return std::string(v);
}

}  // namespace

struct BridgeServer::State : std::enable_shared_from_this<BridgeServer::State> {
  State(App& a, const Bindings& b) : app(a), bindings(b) {}
  App& app;
  const Bindings& bindings;
  BridgeLimits limits;
  boost::asio::io_context io;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::unique_ptr<ConnectionGuard> guard;   // connections waiting for a head, or yet to show the token
  std::unique_ptr<ConnectionGuard> writes;  // writes under way
  std::thread listener;
  std::atomic<int> connections{0};
  std::set<int> liveSockets;  // under m; woken (shut down) by stop()
  std::string token;
  int port = 0;
  std::string host;
  std::string origin;

  mutable std::mutex m;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Subscriber>> subs;
  std::deque<std::string> pendingReplies;
  uint64_t subscriptions = 0;
  bool gateOpen = false;
  bool stopping = false;
  std::map<std::string, RuntimeMethod> runtime;

  using PageAnswer = std::function<bool(boost::beast::http::status, const std::string& type, std::string_view data,
                                        const std::vector<std::pair<const char*, std::string>>& headers)>;
  // POST /bridge/call: checks the call, answers 202 and runs it on a thread of its own.
  bool call(const std::string& body, const std::function<bool(boost::beast::http::status, std::string)>& reply);
  // GET /bridge/events: the event stream, until the page goes, stops reading
  // or the server stops.
  void stream(boost::asio::ip::tcp::socket& sock, unsigned version, std::string page);
  // Any other GET: a file of the embedded page.
  bool page(const std::string& path, const PageAnswer& reply);

  void push(std::string message, bool isReply) {
    std::lock_guard lock(m);
    if (subs.empty()) {
      if (!isReply) return;
      pendingReplies.push_back(std::move(message));
      if (pendingReplies.size() > kMaxPendingReplies) pendingReplies.pop_front();
    } else {
      for (auto& s : subs) s->queue.push_back(message);
    }
    cv.notify_all();
  }

  // Runs the call and queues its reply: {"t":"reply","id":..,"ok":true,"value":..}
  // or, when it threw, {"t":"reply","id":..,"ok":false,"error":<what()>}. The
  // value's text comes from the handler as it stands (already-encoded records
  // are not parsed back).
  // `project`: the project the page made the call for ("" when it names none);
  // `page`: the page that made it.
  void dispatch(const json& id, const std::string& method, const json& args, const std::string& project,
                const std::string& page) {
    // A chooser the call opens names the call and its page.
    PageDialogs::CallScope scope({page, method, args});
    std::string valueText;
    std::optional<std::string> error;
    try {
      RuntimeMethod rt;
      {
        std::lock_guard lock(m);
        if (auto it = runtime.find(method); it != runtime.end()) rt = it->second;
      }
      if (rt) {
        valueText = dumpCompact(rt(args));
      } else {
        const Bindings::Handler* h = bindings.find(method);
        if (!h) throw OpError("unknown method: " + method);
        {
          std::unique_lock lock(m);
          cv.wait(lock, [&] { return gateOpen || stopping; });
          if (!gateOpen) throw OpError("the application is closing");
        }
        CallProjectScope scope(project);
        valueText = h->encoded(app, args);
      }
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "internal error";
    }
    const std::string head = R"({"t":"reply","id":)" + dumpCompact(id);
    if (error) push(head + R"(,"ok":false,"error":)" + dumpCompact(json(*error)) + "}", true);
    else push(head + R"(,"ok":true,"value":)" + valueText + "}", true);
  }
};

std::string mimeTypeFor(const std::string& name) {
  // Never destroyed: a connection thread may still serve a file while the program exits.
  static const auto& types =
      *new const std::map<std::string, std::string>{{"html", "text/html; charset=utf-8"},
                                                    {"js", "text/javascript; charset=utf-8"},
                                                    {"mjs", "text/javascript; charset=utf-8"},
                                                    {"css", "text/css; charset=utf-8"},
                                                    {"json", "application/json"},
                                                    {"map", "application/json"},
                                                    {"svg", "image/svg+xml"},
                                                    {"png", "image/png"},
                                                    {"jpg", "image/jpeg"},
                                                    {"jpeg", "image/jpeg"},
                                                    {"gif", "image/gif"},
                                                    {"webp", "image/webp"},
                                                    {"ico", "image/x-icon"},
                                                    {"woff", "font/woff"},
                                                    {"woff2", "font/woff2"},
                                                    {"ttf", "font/ttf"},
                                                    {"otf", "font/otf"},
                                                    {"wasm", "application/wasm"},
                                                    {"mp3", "audio/mpeg"},
                                                    {"wav", "audio/wav"},
                                                    {"txt", "text/plain; charset=utf-8"},
                                                    {"webmanifest", "application/manifest+json"}};
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
  const std::string ext = utf8::asciiLower(name.substr(dot + 1));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

BridgeServer::BridgeServer(App& app, const Bindings& bindings, BridgeLimits limits)
    : s_(std::make_shared<State>(app, bindings)) {
  s_->token = random::hex(16);
  s_->limits = limits;
}

BridgeServer::~BridgeServer() { stop(); }

int BridgeServer::port() const { return s_->port; }
const std::string& BridgeServer::token() const { return s_->token; }
std::string BridgeServer::origin() const { return s_->origin; }
std::string BridgeServer::pageURL() const { return s_->origin + "/#token=" + s_->token; }

void BridgeServer::addRuntime(const std::string& name, RuntimeMethod fn) {
  std::lock_guard lock(s_->m);
  s_->runtime[name] = std::move(fn);
}

void BridgeServer::openGate() {
  std::lock_guard lock(s_->m);
  s_->gateOpen = true;
  s_->cv.notify_all();
}

void BridgeServer::emit(const std::string& name, const json& payload) {
  json ev = json::object();
  ev["t"] = "event";
  ev["name"] = name;
  ev["payload"] = payload;
  s_->push(dumpCompact(ev), false);
}

bool BridgeServer::hasSubscriber() const {
  std::lock_guard lock(s_->m);
  return !s_->subs.empty();
}

std::set<std::string> BridgeServer::listeningPages() const {
  std::lock_guard lock(s_->m);
  std::set<std::string> pages;
  for (const auto& sub : s_->subs)
    if (!sub->page.empty()) pages.insert(sub->page);
  return pages;
}

uint64_t BridgeServer::subscriptionCount() const {
  std::lock_guard lock(s_->m);
  return s_->subscriptions;
}

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Writes one whole answer within the write deadline; false when the
// connection broke or the client did not take it in time. The body is sent
// from where it lies (a page file from the program's embedded bytes).
bool answer(ConnectionGuard& writes, tcp::socket& sock, unsigned version, bool keepAlive, http::status status,
            const std::string& type, std::string_view body,
            const std::vector<std::pair<const char*, std::string>>& headers = {}) {
  http::response<http::span_body<const char>> res{status, version};
  res.set(http::field::content_type, type);
  for (const auto& [name, value] : headers) res.set(name, value);
  res.body() = http::span_body<const char>::value_type(body.data(), body.size());
  res.keep_alive(keepAlive);
  res.prepare_payload();
  beast::error_code ec;
  auto bound = writes.hold(sock.native_handle());
  http::write(sock, res, ec);
  return !ec;
}

// Reads the rest of the request whose head `parser` holds, all of it within
// `limit` however it is paced (the socket's own timeout bounds one read only).
// False when it did not complete in time, the connection broke or the parser
// refused it (`ec` then says why).
bool readBodyWithin(tcp::socket& sock, beast::flat_buffer& buf, http::request_parser<http::string_body>& parser,
                    std::chrono::milliseconds limit, beast::error_code& ec) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!parser.is_done()) {
    if (buf.size() > 0) {
      const size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      if (ec == http::error::need_more) ec = {};
      if (ec) return false;
      if (used > 0) continue;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{sock.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ec = beast::error::timeout;
      return false;
    }
    const size_t got = sock.read_some(buf.prepare(64 * 1024), ec);
    if (ec) return false;
    buf.commit(got);
  }
  return true;
}

}  // namespace

// One connection: its requests in turn, until it closes, breaks, stops
// reading its answers or is told to give way (ConnectionGuard) while it has
// not sent a complete head or not yet shown the token.
void serveBridgeConnection(const std::shared_ptr<BridgeServer::State>& st, tcp::socket& sock, const std::string& peer,
                           ConnectionGuard::Ticket first) {
  const int fd = sock.native_handle();
  beast::flat_buffer buf;
  // Until a request shows the token, the connection keeps its first ticket:
  // the guard may close it past the deadline, however many requests it has
  // sent or is being answered, or to make room.
  GuardTicket untrusted{*st->guard, first};
  for (bool trusted = false;;) {
    beast::error_code ec;
    // Once trusted, each head must still come in time.
    GuardTicket waiting = trusted ? st->guard->hold(fd, peer) : GuardTicket();
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    // No limit while the head is read: a declared length is judged with the
    // rest of the head (checkBridgeHead), so that its refusal is answered.
    parser.body_limit(boost::none);
    if (!readRequestHead(fd, buf, parser, trusted ? waiting : untrusted, ec)) {
      // A head the parser refused is answered, while the connection still
      // counts as waiting: the guard bounds the answer's write too.
      if (ec != http::error::end_of_stream && ec.category() != boost::system::system_category()) {
        untrusted.requestRead();
        answer(*st->writes, sock, 11, false, http::status::bad_request, "text/plain", "bad request");
      }
      return;
    }
    waiting.settle();
    auto& req = parser.get();
    // A request that shows the token settles the connection (one whose head
    // is refused below is closed anyway); until one does, the connection
    // gives way to newcomers whatever else it sends.
    if (!trusted && secretEquals(req["X-Pell-Token"], st->token)) {
      trusted = true;
      untrusted.settle();
    }
    untrusted.requestRead();
    const unsigned version = req.version();
    const bool keepAlive = req.keep_alive();
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));
    auto text = [&](http::status status, const std::string& body) {
      return answer(*st->writes, sock, version, keepAlive && status < http::status::bad_request, status, "text/plain",
                    body);
    };
    // Judged on the head alone: a refused request's body is never read.
    const BridgeHeadCheck check = checkBridgeHead(parser, st->host, st->origin, st->token);
    if (check.status != 0) {
      text(static_cast<http::status>(check.status), check.why);
      return;
    }
    if (check.readBody) {
      parser.body_limit(kMaxCallBody);
      if (!readBodyWithin(sock, buf, parser, st->limits.bodyTimeout, ec)) {
        if (ec == http::error::body_limit) text(http::status::payload_too_large, "call: too large");
        return;
      }
    }

    bool ok = true;
    if (req.method() == http::verb::post && path == "/bridge/call") {
      ok = st->call(req.body(), text);
    } else if (req.method() == http::verb::get && path == "/bridge/events") {
      st->stream(sock, version, pageIdFrom(req["X-Pell-Page"]));
      return;
    } else if (req.method() == http::verb::get || req.method() == http::verb::head) {
      ok = st->page(path, [&](http::status status, const std::string& type, std::string_view data,
                              const std::vector<std::pair<const char*, std::string>>& headers) {
        return answer(*st->writes, sock, version, keepAlive, status, type,
                      req.method() == http::verb::head ? std::string_view() : data, headers);
      });
    } else {
      ok = text(http::status::method_not_allowed, "method not allowed");
    }
    if (!ok || !keepAlive) return;
    // The connection waits for its next request only once the client has
    // taken this answer, so that no deadline or newcomer cuts its tail.
    if (!answerTaken(fd, untrusted, st->limits.writeTimeout)) return;
  }
}

bool BridgeServer::State::call(const std::string& bodyText,
                               const std::function<bool(boost::beast::http::status, std::string)>& reply) {
  using boost::beast::http::status;
  // Values are copied recursively on their way to a worker: refuse absurd
  // nesting before anything walks it.
  if (!jsonNestedWithin(bodyText, kMaxCallDepth))
    return reply(status::bad_request, "call: arguments are nested too deeply (limit 64 levels)");
  json body = json::parse(bodyText, nullptr, false);
  if (!body.is_object()) return reply(status::bad_request, "call: a JSON object is expected");
  auto id = body.find("id");
  if (id == body.end() || !(id->is_number_integer() || id->is_number_unsigned()))
    return reply(status::bad_request, "call: id must be an integer");
  auto method = body.find("method");
  if (method == body.end() || !method->is_string() || method->get<std::string>().empty())
    return reply(status::bad_request, "call: method must be a name");
  json args = json::array();
  if (auto a = body.find("args"); a != body.end() && !a->is_null()) {
    if (!a->is_array()) return reply(status::bad_request, "call: args must be an array");
    args = *a;
  }
  std::string project;
  if (auto p = body.find("project"); p != body.end() && !p->is_null()) {
    if (!p->is_string()) return reply(status::bad_request, "call: project must be a path");
    project = p->get<std::string>();
  }
  std::string page;
  if (auto p = body.find("page"); p != body.end() && p->is_string()) page = pageIdFrom(p->get<std::string>());
  std::thread([st = shared_from_this(), idv = *id, name = method->get<std::string>(), args = std::move(args),
               project = std::move(project), page = std::move(page)] {
    st->dispatch(idv, name, args, project, page);
  }).detach();
  return reply(status::accepted, "");
}

void BridgeServer::State::stream(boost::asio::ip::tcp::socket& sock, unsigned version, std::string page) {
  auto sub = std::make_shared<Subscriber>();
  sub->page = std::move(page);
  {
    std::lock_guard lock(m);
    sub->queue.swap(pendingReplies);
    subs.push_back(sub);
    ++subscriptions;
  }
  struct Unsubscribe {
    State& st;
    std::shared_ptr<Subscriber> sub;
    ~Unsubscribe() {
      std::lock_guard lock(st.m);
      st.subs.erase(std::remove(st.subs.begin(), st.subs.end(), sub), st.subs.end());
    }
  } unsubscribe{*this, sub};

  http::response<http::empty_body> res{http::status::ok, version};
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-store");
  res.chunked(true);
  http::response_serializer<http::empty_body> head{res};
  beast::error_code ec;
  const int fd = sock.native_handle();
  {
    auto bound = writes->hold(fd);
    http::write_header(sock, head, ec);
  }
  // A ping at least every kStreamPing finds a page that has gone.
  for (bool first = true; !ec; first = false) {
    std::string out;
    {
      std::unique_lock lock(m);
      if (!first) cv.wait_for(lock, kStreamPing, [&] { return !sub->queue.empty() || stopping; });
      if (stopping) break;
      if (sub->queue.empty()) out = ": ping\n\n";
      while (!sub->queue.empty()) {
        out += "data: " + sub->queue.front() + "\n\n";
        sub->queue.pop_front();
      }
    }
    auto bound = writes->hold(fd);
    net::write(sock, http::make_chunk(net::buffer(out)), ec);
  }
  if (ec) return;
  auto bound = writes->hold(fd);
  net::write(sock, http::make_chunk_last(), ec);
}

bool BridgeServer::State::page(const std::string& path, const PageAnswer& reply) {
  std::string rel = path == "/" ? "index.html" : path.substr(1);
  const bool unsafe = rel.empty() || rel.find('\\') != std::string::npos || rel.find('\0') != std::string::npos ||
                      rel == ".." || rel.rfind("../", 0) == 0 || rel.find("/../") != std::string::npos ||
                      (rel.size() >= 3 && rel.compare(rel.size() - 3, 3, "/..") == 0);
  std::optional<std::string_view> data;
  if (!unsafe) data = embedded::find("page/" + rel);
  if (!data && rel == "index.html") data = std::string_view(kFallbackPage);
  if (!data) return reply(http::status::not_found, "text/plain", "not found", {});
  return reply(
      http::status::ok, mimeTypeFor(rel), *data,
      {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", rel == "index.html" ? "no-cache" : "max-age=3600"}});
}

void BridgeServer::start() {
  auto st = s_;
  beast::error_code ec;
  st->acceptor = std::make_unique<tcp::acceptor>(st->io);
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  st->acceptor->open(ep.protocol(), ec);
  if (!ec) proc::setCloseOnExec(st->acceptor->native_handle());  // no program we start holds the page's port
  if (!ec) st->acceptor->bind(ep, ec);
  if (!ec) st->acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on 127.0.0.1: " + ec.message());
  st->port = st->acceptor->local_endpoint().port();
  st->host = "127.0.0.1:" + std::to_string(st->port);
  st->origin = "http://" + st->host;
  // Each wakes the connection's thread; that thread closes its own socket.
  // (A socket send timeout would not bound a write: the library's blocking
  // write waits on after it.)
  st->guard = std::make_unique<ConnectionGuard>(GuardLimits{kWaitingPerPeer, kWaitingTotal, st->limits.headTimeout},
                                                dropConnection);
  st->writes =
      std::make_unique<ConnectionGuard>(GuardLimits{SIZE_MAX, SIZE_MAX, st->limits.writeTimeout}, dropConnection);
  st->listener = std::thread([st] {
    for (;;) {
      beast::error_code aec;
      tcp::socket sock(st->io);
      st->acceptor->accept(sock, aec);
      if (!aec) proc::setCloseOnExec(sock.native_handle());
      {
        std::lock_guard lock(st->m);
        if (st->stopping) return;
      }
      if (aec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // out of descriptors: let some close
        continue;
      }
      if (st->connections.load() >= kMaxConnections) continue;  // closed as `sock` goes
      ++st->connections;
      const std::string peer = sock.remote_endpoint(aec).address().to_string();
      // Registered here, in the order clients arrived, so that the oldest
      // waiting connection is the first to give way.
      const auto ticket = st->guard->wait(sock.native_handle(), peer);
      {
        std::lock_guard lock(st->m);
        st->liveSockets.insert(sock.native_handle());
      }
      std::thread([st, s = std::move(sock), peer, ticket]() mutable {
        serveBridgeConnection(st, s, peer, ticket);
        {
          std::lock_guard lock(st->m);
          st->liveSockets.erase(s.native_handle());
        }
        beast::error_code cec;
        s.shutdown(tcp::socket::shutdown_both, cec);
        s.close(cec);
        --st->connections;
      }).detach();
    }
  });
}

void BridgeServer::stop() {
  {
    std::lock_guard lock(s_->m);
    if (s_->stopping) return;
    s_->stopping = true;
    s_->cv.notify_all();
    for (int fd : s_->liveSockets) ::shutdown(fd, SHUT_RDWR);
  }
  if (s_->acceptor) ::shutdown(s_->acceptor->native_handle(), SHUT_RDWR);  // ends the blocking accept
  if (s_->listener.joinable()) s_->listener.join();
}

}  // namespace pell
