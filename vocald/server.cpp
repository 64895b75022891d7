// The HTTP and WebSocket front of the speech server.
#include "server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "base/percent_encoding.h"
#include "base/request_head.h"
#include "base/secret.h"
#include "base/subprocess.h"
#include "base/utf8.h"
#include "http_util.h"
#include "ostrel_engine.h"
#include "system_engine.h"
#include "voice_clone.h"
#include "voice_design.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::ordered_json;

namespace vocald {
namespace {

constexpr const char* kVersion = "1.0.0";
constexpr uint64_t kSmallBody = 1u << 20;
constexpr uint64_t kMaxUpload = 200ull << 20;
constexpr size_t kMaxStreamMessage = 64u << 20;  // inline voice audio travels as Base64
constexpr size_t kMaxTextBytes = 200000;
constexpr int kMaxConnections = 128;

std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

Reply jsonReply(const ordered_json& j) { return Reply{200, dump(j)}; }

std::string engineLabel(const std::string& engine) {
  if (engine == "qwen3") return "Qwen3";
  if (engine == "kokoro") return "Kokoro";
  if (engine == "ostrel") return "Ostrel";
  return engine;
}

std::string notAvailable(const std::string& engine) {
  return engineLabel(engine) + " engine is not available on this system";
}

// Engine that serves a voice key: its prefix, anything unprefixed is Qwen3.
std::string engineOfKey(const std::string& key) {
  for (const char* e : {"system", "kokoro", "ostrel"}) {
    std::string p = std::string(e) + ":";
    if (key.rfind(p, 0) == 0) return e;
  }
  return "qwen3";
}

const char* contentTypeFor(const std::string& path) {
  auto dot = path.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : pell::utf8::asciiLower(path.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "wav") return "audio/wav";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "json") return "application/json";
  return "application/octet-stream";
}

// A relative path under root, resolved without leaving it; empty when refused.
std::string containedFile(const std::string& root, const std::string& rel) {
  if (root.empty() || rel.empty() || rel[0] == '/' || rel.find('\\') != std::string::npos) return {};
  size_t i = 0;
  while (i <= rel.size()) {
    size_t e = rel.find('/', i);
    if (e == std::string::npos) e = rel.size();
    std::string seg = rel.substr(i, e - i);
    if (seg.empty() || seg == "." || seg == "..") return {};
    i = e + 1;
  }
  char rootReal[PATH_MAX], fileReal[PATH_MAX];
  if (!::realpath(root.c_str(), rootReal)) return {};
  std::string full = std::string(rootReal) + "/" + rel;
  if (!::realpath(full.c_str(), fileReal)) return {};
  std::string r(rootReal), f(fileReal);
  if (f.size() <= r.size() || f.compare(0, r.size(), r) != 0 || f[r.size()] != '/') return {};
  struct stat st;
  if (::stat(fileReal, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return f;
}

bool readSmallFile(const std::string& path, std::string& out, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  if (size < 0 || static_cast<size_t>(size) > limit) return false;
  in.seekg(0);
  out.resize(static_cast<size_t>(size));
  in.read(out.data(), size);
  return static_cast<bool>(in);
}

// Required text member; false when absent or not a string.
bool getString(const nlohmann::json& j, const char* key, std::string& out, bool required = true) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

Server::Server(Config cfg)
    : cfg_(std::move(cfg)),
      conv_(defaultWorkRoot()),
      // Each wakes the connection's thread; that thread closes its own socket.
      // (A socket send timeout would not bound a write: the library's
      // blocking write waits on after it.)
      guard_(pell::GuardLimits{16, 64, std::chrono::milliseconds(cfg_.headTimeoutMs)}, pell::dropConnection),
      writes_(pell::GuardLimits{SIZE_MAX, SIZE_MAX, std::chrono::milliseconds(cfg_.writeTimeoutMs)},
              pell::dropConnection) {}

bool Server::authorized(std::string_view given) const {
  return cfg_.token.empty() || pell::secretEquals(given, cfg_.token);
}

Server::~Server() {
  if (acceptor_) {
    beast::error_code ec;
    acceptor_->close(ec);
  }
}

bool Server::start(std::string& err) {
  std::string convErr;
  if (!conv_.prepare(convErr)) logWarn(convErr + "; documents will not be converted");
  beast::error_code ec;
  auto addr = net::ip::make_address(cfg_.host, ec);
  if (ec) {
    err = "bad listen address " + cfg_.host;
    return false;
  }
  acceptor_ = std::make_unique<tcp::acceptor>(io_);
  tcp::endpoint ep(addr, cfg_.port);
  acceptor_->open(ep.protocol(), ec);
  // Tools that outlive a killed server must not keep its port or its clients.
  if (!ec) pell::proc::setCloseOnExec(acceptor_->native_handle());
  if (!ec) acceptor_->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_->bind(ep, ec);
  if (!ec) acceptor_->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    err = "cannot listen on " + cfg_.host + ":" + std::to_string(cfg_.port) + ": " + ec.message();
    return false;
  }
  port_ = acceptor_->local_endpoint().port();
  return true;
}

void Server::run() {
  std::thread([this] {
    // The loop ends only with the listener; a failure within it (no memory
    // for a connection's bookkeeping) costs that connection alone.
    for (;;) {
      try {
        return acceptLoop();
      } catch (const std::exception& e) {
        logWarn(std::string("accepting a connection failed: ") + e.what());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }).detach();
}

void Server::removeWorkFiles() { conv_.removeWorkFiles(); }

void Server::acceptLoop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock(io_);
    acceptor_->accept(sock, ec);
    if (!ec) pell::proc::setCloseOnExec(sock.native_handle());
    if (ec) {
      if (ec == net::error::bad_descriptor || ec == net::error::operation_aborted) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (connections_.load() >= kMaxConnections) {
      sock.close(ec);
      continue;
    }
    ++connections_;
    // Registered here, in the order clients arrived, so that the oldest
    // waiting connection is the first to give way.
    beast::error_code peerEc;
    const std::string peer = sock.remote_endpoint(peerEc).address().to_string();
    auto ticket = guard_.wait(sock.native_handle(), peer);
    try {
      std::thread([this, s = std::move(sock), peer, ticket]() mutable {
        // What one connection could not get (memory, a thread) ends that
        // connection, never the server: its socket closes as `s` goes.
        try {
          serve(std::move(s), peer, ticket);
        } catch (const std::exception& e) {
          logWarn(std::string("connection from ") + peer + " ended: " + e.what());
        }
        --connections_;
      }).detach();
    } catch (const std::exception& e) {
      // No thread for it: the connection is closed with the lambda that held it.
      guard_.settle(ticket);
      --connections_;
      logWarn(std::string("cannot serve a connection: ") + e.what());
    }
  }
}

std::string Server::healthJson() const {
  ordered_json engines = ordered_json::object();
  ordered_json failed = ordered_json::array();
  engines["system"] = systemEngine().ready() ? "ok" : "failed";
  const bool loaded = loaded_;
  for (auto& e : cfg_.engines) {
    if (!loaded) continue;
    if (e.engine == "ostrel" && ostrelEngine().ready()) {
      engines[e.modelId] = "ok";
      continue;
    }
    engines[e.modelId] = "failed";
    failed.push_back(e.modelId);
  }
  ordered_json j;
  j["status"] = loaded ? "ready" : "loading";
  j["engines"] = engines;
  j["failedEngines"] = failed;
  j["version"] = kVersion;
  return dump(j);
}

// Whether the request carries the access token (always, when the server has none).
bool requestAuthorized(const Server& srv, const http::request<http::string_body>& req);

namespace {

// Routes that need the token. Their callers (the program's back end, and the
// page through fetch) can always send it; what the page loads as an image or
// audio source (/file/, a candidate's files under /tmp/) cannot carry a header,
// and the health probe is open so that anyone may see whether a server runs.
bool needsToken(http::verb method, const std::string& path) {
  for (const char* p : {"/convert", "/voices/native", "/voices/kokoro", "/engine/load", "/tts/design", "/tts/custom",
                        "/voice/clone-from-wav"})
    if (path == p) return true;
  if (path.rfind("/convert/", 0) == 0) return true;
  return method == http::verb::delete_ && path.rfind("/tmp/", 0) == 0;
}

}  // namespace

// Per-request routing; holds the pieces of one request.
struct Handler {
  Server& srv;
  const http::request<http::string_body>& req;
  std::string path;
  std::string query;
  std::optional<DesignRequest> designJob;
  std::optional<CloneRequest> cloneJob;

  bool parseBody(nlohmann::json& out, Reply& fail) const {
    out = nlohmann::json::parse(req.body(), nullptr, false);
    if (out.is_discarded() || !out.is_object()) {
      fail = textReply(400, "request body must be a JSON object");
      return false;
    }
    return true;
  }

  Reply route() {
    auto m = req.method();
    if (path == "/health") return m == http::verb::get ? Reply{200, srv.healthJson()} : methodNotAllowed();
    if (path == "/voices/native") return m == http::verb::get ? nativeVoices() : methodNotAllowed();
    if (path == "/voices/kokoro")
      return m == http::verb::get ? jsonReply({{"total", 0}, {"data", ordered_json::array()}}) : methodNotAllowed();
    if (path == "/engine/load") return m == http::verb::post ? engineLoad() : methodNotAllowed();
    if (path == "/tts/design" || path == "/tts/custom") return m == http::verb::post ? design() : methodNotAllowed();
    if (path == "/voice/clone-from-wav") return m == http::verb::post ? cloneFromWav() : methodNotAllowed();
    if (path == "/tts/stream") return textReply(426, "this endpoint needs a stream upgrade");
    if (path.rfind("/tmp/", 0) == 0) return tmp();
    if (path.rfind("/file/", 0) == 0)
      return m == http::verb::get || m == http::verb::head ? file() : methodNotAllowed();
    if (path == "/convert" || path == "/convert/pdf/info") return m == http::verb::post ? upload() : methodNotAllowed();
    if (path == "/convert/pdf/page" || path == "/convert/pdf/done")
      return m == http::verb::post ? pdfForm() : methodNotAllowed();
    return textReply(404, "not found");
  }

  static Reply methodNotAllowed() { return textReply(405, "method not allowed"); }

  Reply nativeVoices() {
    ordered_json data = ordered_json::array();
    for (auto& v : systemEngine().voices()) {
      data.push_back({{"voice_key", v.key},
                      {"name", v.name},
                      {"language", v.language},
                      {"gender", v.gender},
                      {"engine", "system"},
                      {"description", "eSpeak NG " + v.identifier}});
    }
    return jsonReply({{"total", data.size()}, {"data", data}});
  }

  Reply engineLoad() {
    nlohmann::json j;
    Reply fail;
    if (!parseBody(j, fail)) return fail;
    std::string type;
    if (!getString(j, "type", type) || (type != "design" && type != "custom"))
      return textReply(400, "engine type must be \"design\" or \"custom\"");
    return textReply(503, notAvailable("qwen3"));
  }

  // Checks a design or fine-tuning request; an accepted one is kept in
  // `designJob` and streamed by the caller.
  Reply design() {
    nlohmann::json j;
    Reply fail;
    if (!parseBody(j, fail)) return fail;
    DesignRequest d;
    std::string why = parseDesignRequest(j, path == "/tts/custom", d);
    if (!why.empty()) return textReply(400, why);
    if (d.engine != "ostrel" || !ostrelEngine().ready()) return textReply(503, notAvailable(d.engine));
    designJob = std::move(d);
    return Reply{200, "", "application/x-ndjson"};
  }

  // Checks a clone request; an accepted one is kept in `cloneJob` and
  // streamed by the caller.
  Reply cloneFromWav() {
    nlohmann::json j;
    Reply fail;
    if (!parseBody(j, fail)) return fail;
    CloneRequest c;
    if (std::string why = parseCloneRequest(j, c); !why.empty()) return textReply(400, why);
    if (auto refused = refuseClone(c)) return *refused;
    cloneJob = std::move(c);
    return Reply{200, "", "application/x-ndjson"};
  }

  Reply tmp() { return candidateReply(req.method(), path, srv.candidates_); }

  Reply file() {
    auto rel = pell::percentDecode(path.substr(6), false);
    if (!rel) return textReply(400, "bad file path");
    for (const std::string* root : {&srv.cfg_.externVoiceDir, &srv.cfg_.ostrelVoiceDir}) {
      std::string f = containedFile(*root, *rel);
      if (f.empty()) continue;
      std::string data;
      if (!readSmallFile(f, data, 64u << 20)) return textReply(500, "cannot read file");
      return Reply{200, std::move(data), contentTypeFor(f)};
    }
    return textReply(404, "file not found");
  }

  Reply upload() {
    auto ct = req[http::field::content_type];
    auto parts = parseMultipart(std::string_view(ct.data(), ct.size()), req.body());
    if (!parts) return textReply(400, "expected a multipart/form-data body");
    for (auto& p : *parts) {
      if (p.name != "file") continue;
      if (p.filename.empty()) return textReply(400, "the file part has no file name");
      return path == "/convert" ? srv.conv_.convert(p.filename, p.data) : srv.conv_.pdfInfo(p.filename, p.data);
    }
    return textReply(400, "missing file part \"file\"");
  }

  Reply pdfForm() {
    std::map<std::string, std::string> form;
    auto ct = req[http::field::content_type];
    if (auto parts = parseMultipart(std::string_view(ct.data(), ct.size()), req.body())) {
      for (auto& p : *parts) form[p.name] = p.data;
    } else {
      form = parseForm(req.body());
    }
    std::string session = form["session_id"];
    if (path == "/convert/pdf/done") return srv.conv_.pdfDone(session);
    return srv.conv_.pdfPage(session, form["page"], form["ocr_language"]);
  }
};

namespace {

// Cross-origin answers go to the page's own origin only.
void addCors(http::fields& res, const std::string& origin, const std::string& pageOrigin) {
  if (origin.empty() || origin != pageOrigin) return;
  res.set(http::field::access_control_allow_origin, origin);
  res.set(http::field::vary, "Origin");
}

// Answers, then reads and drops what the client still sends so that closing
// (which the caller does) does not reset the connection before the answer
// arrives.
void answerAndClose(tcp::socket& sock, http::response<http::string_body>& res, pell::ConnectionGuard& writes) {
  beast::error_code ec;
  res.keep_alive(false);
  res.prepare_payload();
  {
    auto bound = writes.hold(sock.native_handle());
    http::write(sock, res, ec);
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
  // At most two seconds in all, however the client paces what it sends. The
  // descriptor is polled here: the library's blocking read waits on after a
  // socket receive timeout, for as long as the client likes.
  const int fd = sock.native_handle();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char buf[65536];
  size_t drained = 0;
  while (!ec && drained < (64u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

struct StreamRequest {
  std::string text;
  std::string voiceKey;
  std::string language;
  std::string voiceLang;
  SynthParams params;
};

// The voice file of an Ostrel request, by path or inline; empty when none.
bool ostrelVoiceBytes(const nlohmann::json& j, std::string& bytes, std::string& err) {
  std::string path, inline64;
  if (!getString(j, "default_voice", path, false) || !getString(j, "default_voice_base64", inline64, false)) {
    err = "default_voice must be a string";
    return false;
  }
  if (!inline64.empty()) {
    auto raw = pell::base64::decodeUnpadded(inline64);
    if (!raw) {
      err = "default_voice_base64 is not valid Base64";
      return false;
    }
    bytes = std::move(*raw);
    return true;
  }
  if (path.empty()) return true;
  struct stat st;
  if (path[0] != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    err = "Voice file not found: " + path;
    return false;
  }
  if (!readSmallFile(path, bytes, 64u << 20)) {
    err = "cannot read voice file " + path;
    return false;
  }
  return true;
}

// `waiting` is settled once the access message has shown the token; each
// write (and the close handshake, which waits on the client) is bounded by
// the deadline of `writes`.
void serveStream(websocket::stream<tcp::socket&>& ws, const Config& cfg, pell::GuardTicket& waiting,
                 pell::ConnectionGuard& writes) {
  beast::error_code ec;
  const int fd = ws.next_layer().native_handle();
  // Set when `writes` dropped the connection because the client took no data
  // for the whole write deadline (a write that fails only after the deadline
  // was ended by the guard, not by the client). The drop is a reset without a
  // close handshake, which the page takes as a broken stream.
  bool stalled = false;
  const auto deadline = std::chrono::milliseconds(cfg.writeTimeoutMs);
  auto bounded = [&](auto&& write) {
    const auto start = std::chrono::steady_clock::now();
    {
      auto bound = writes.hold(fd);
      write();
    }
    if (ec && std::chrono::steady_clock::now() - start >= deadline) stalled = true;
    return !ec;
  };
  auto sendJson = [&](const ordered_json& j) {
    ws.text(true);
    std::string s = dump(j);
    return bounded([&] { ws.write(net::buffer(s), ec); });
  };
  auto closeNormal = [&] { bounded([&] { ws.close(websocket::close_code::normal, ec); }); };
  auto fail = [&](const std::string& msg) {
    sendJson({{"event", "error"}, {"message", msg}});
    closeNormal();
  };

  beast::flat_buffer buf;
  // Until the access message has shown the token, the connection still
  // counts as waiting: the guard's deadline bounds it (the refusal's close
  // handshake included, which waits on the client), and it gives way to
  // newcomers, so refused clients cannot hold the server's connections.
  ws.read_message_max(64 * 1024);
  ws.read(buf, ec);
  if (ec) return;
  auto auth = nlohmann::json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
  buf.consume(buf.size());
  std::string given;
  bool authOk = auth.is_object() && auth.contains("auth") && auth["auth"].is_string();
  if (authOk) given = auth["auth"].get<std::string>();
  if (!authOk || (!cfg.token.empty() && !pell::secretEquals(given, cfg.token))) {
    waiting.requestRead();
    sendJson({{"error", "unauthorized"}});
    closeNormal();
    return;
  }
  waiting.settle();
  ws.read_message_max(kMaxStreamMessage);

  ws.read(buf, ec);
  if (ec) return;
  auto j = nlohmann::json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
  buf.consume(buf.size());
  if (!j.is_object()) return fail("request must be a JSON object");
  StreamRequest r;
  if (!getString(j, "text", r.text)) return fail("text must be a string");
  if (!getString(j, "voice_key", r.voiceKey) || r.voiceKey.empty()) return fail("voice_key is required");
  if (pell::utf8::trimAsciiSpace(r.text).empty()) return fail("Empty text");
  if (r.text.size() > kMaxTextBytes) return fail("text too long");
  if (!getString(j, "language", r.language, false) || !getString(j, "voice_lang", r.voiceLang, false))
    return fail("language must be a string");
  for (auto [key, dst] : {std::pair{"speed", &r.params.speed}, std::pair{"pitch", &r.params.pitch}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_number() || !(it->get<double>() >= 0.25 && it->get<double>() <= 4.0))
      return fail(std::string(key) + " must be a number from 0.25 to 4");
    *dst = it->get<double>();
  }

  auto sendAudio = [&](const float* s, size_t n) {
    ws.binary(true);
    return bounded([&] { ws.write(net::buffer(s, n * sizeof(float)), ec); });
  };
  auto sendProgress = [&](int pct) { return sendJson({{"event", "progress"}, {"pct", pct}}); };
  std::string err;
  bool ok = false;
  std::string engine = engineOfKey(r.voiceKey);
  try {
    if (engine == "ostrel") {
      if (!ostrelEngine().ready()) return fail(notAvailable(engine));
      std::string bytes;
      OstrelVoice voice;
      if (!ostrelVoiceBytes(j, bytes, err)) return fail(err);
      if (!bytes.empty() && !parseOstrelVoice(bytes, voice, err)) return fail(err);
      const std::string& language = r.language.empty() ? r.voiceLang : r.language;
      ok = ostrelEngine().synthesize(
          r.text, language, voice, sendAudio, sendProgress, [fd] { return peerGone(fd); }, err);
    } else if (engine == "system") {
      const NativeVoice* voice = systemEngine().findVoice(r.voiceKey);
      if (!voice) return fail("Voice not found: " + r.voiceKey);
      voice = systemEngine().voiceForText(*voice, r.text, err);
      if (!voice) return fail(err);
      ok = systemEngine().synthesize(*voice, r.text, r.params, sendAudio, sendProgress, err);
    } else {
      return fail(notAvailable(engine));
    }
  } catch (const std::bad_alloc&) {
    return fail("not enough memory to answer this request");
  }
  if (!ok && !stalled) {
    if (err != "cancelled") fail(err);
    else logInfo("stream for " + r.voiceKey + " cancelled by the client");
    return;
  }
  if (ok && sendJson({{"event", "progress"}, {"pct", 100}}) && sendJson({{"event", "done"}})) closeNormal();
  if (stalled)
    logWarn("stream for " + r.voiceKey + " dropped: the client took no data for " + std::to_string(cfg.writeTimeoutMs) +
            " ms (stalled reader)");
}

}  // namespace

bool requestAuthorized(const Server& srv, const http::request<http::string_body>& req) {
  auto it = req.find("X-TTS-Auth");
  return srv.authorized(it == req.end() ? std::string_view()
                                        : std::string_view(it->value().data(), it->value().size()));
}

void Server::serve(tcp::socket sock, const std::string& peer, pell::ConnectionGuard::Ticket first) {
  const int fd = sock.native_handle();
  beast::flat_buffer buf;
  // Each request is waited for under a ticket of its own (the first one was
  // taken as the connection arrived): until the request is complete (its
  // head, and a small body) the guard may close the connection, past the
  // deadline or to make room. Never while its answer is being made: an
  // answer may wait long for the engine (a candidate's voice file waits for
  // a running synthesis), and the page's own audio loads carry no token.
  // Writing the answer is bounded by `writes_` (and, without the token, by
  // the guard again).
  pell::GuardTicket firstTicket{guard_, first};
  for (bool trusted = false, arrived = true;; arrived = false) {
    beast::error_code ec;
    pell::GuardTicket next = arrived ? pell::GuardTicket() : guard_.hold(fd, peer);
    pell::GuardTicket& waiting = arrived ? firstTicket : next;
    http::request_parser<http::string_body> parser;
    parser.header_limit(32 * 1024);
    // The parser refuses a declared length above this while reading the
    // header; the per-route limit is applied once the target is known.
    parser.body_limit(kMaxUpload);
    pell::readRequestHead(fd, buf, parser, waiting, ec);
    auto& req = parser.get();
    // A request that shows the token trusts the connection (one refused
    // below is closed anyway); until one does, the connection gives way to
    // newcomers whatever else it sends (a stream's token comes later, in its
    // first message).
    if (!ec && !trusted && requestAuthorized(*this, req)) trusted = true;
    if (!trusted) waiting.requestRead();
    http::response<http::string_body> res;
    res.version(req.version());
    res.set(http::field::server, "vocald");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    // Refusals are answered while the connection still counts as waiting:
    // the guard bounds their closing too.
    if (ec == http::error::body_limit) {
      res.result(http::status::payload_too_large);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "upload too large (limit " + std::to_string(kMaxUpload >> 20) + " MiB)";
      return answerAndClose(sock, res, writes_);
    }
    if (ec == http::error::end_of_stream || (ec && ec.category() == boost::system::system_category())) return;
    if (ec) {
      // A head the parser refused.
      res.version(11);
      res.result(http::status::bad_request);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "bad request";
      return answerAndClose(sock, res, writes_);
    }

    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    std::string origin(req[http::field::origin]);
    std::string host(req[http::field::host]);
    bool upload = path == "/convert" || path == "/convert/pdf/info";
    uint64_t limit = upload ? kMaxUpload : kSmallBody;
    auto reject = [&](int status, const std::string& msg) {
      res.result(static_cast<http::status>(status));
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = msg;
      answerAndClose(sock, res, writes_);
    };
    // A foreign page may reach loopback servers through the browser:
    // refuse other hosts (rebinding) and other origins. A second Host or
    // Origin could be the one another reader of the request believes.
    if (req.count(http::field::host) != 1 || !isLoopbackHost(host)) return reject(403, "forbidden host");
    if (req.count(http::field::origin) > 1 ||
        (!origin.empty() && !(cfg_.pageOrigin.empty() ? isAllowedOrigin(origin) : origin == cfg_.pageOrigin)))
      return reject(403, "forbidden origin");
    // Refused before the body is read: an upload without the token costs nothing.
    if (req.method() != http::verb::options && needsToken(req.method(), path) && !requestAuthorized(*this, req))
      return reject(401, "unauthorized");
    if (parser.content_length() && *parser.content_length() > limit)
      return reject(413, "upload too large (limit " + std::to_string(limit >> 20) + " MiB)");
    // An upload may take long to arrive; it no longer counts as waiting.
    if (upload) waiting.settle();
    parser.body_limit(limit);
    if (!parser.is_done()) http::read(sock, buf, parser, ec);
    if (ec == http::error::body_limit)
      return reject(413, "upload too large (limit " + std::to_string(limit >> 20) + " MiB)");
    if (ec) return;

    if (websocket::is_upgrade(req)) {
      if (path != "/tts/stream") return reject(404, "not found");
      // The stream borrows the socket, which stays owned by this function.
      websocket::stream<tcp::socket&> ws(sock);
      ws.set_option(
          websocket::stream_base::decorator([](websocket::response_type& r) { r.set(http::field::server, "vocald"); }));
      {
        auto bound = writes_.hold(fd);
        ws.accept(req, ec);
      }
      if (ec) return;
      serveStream(ws, cfg_, waiting, writes_);
      return;
    }
    waiting.settle();

    if (req.method() == http::verb::options) {
      res.result(http::status::no_content);
      addCors(res, origin, cfg_.pageOrigin);
      res.set(http::field::access_control_allow_methods, "GET, POST, DELETE, OPTIONS");
      res.set(http::field::access_control_allow_headers, "Content-Type, X-TTS-Auth");
      res.set(http::field::access_control_max_age, "600");
    } else {
      Handler h{*this, req, path, target.size() > path.size() ? target.substr(path.size() + 1) : "", {}, {}};
      Reply r;
      try {
        r = h.route();
      } catch (const std::bad_alloc&) {
        // The request's own allocations are gone with the unwinding.
        h.designJob.reset();
        h.cloneJob.reset();
        r = textReply(503, "not enough memory to answer this request");
      }
      if (h.designJob || h.cloneJob) {
        http::response<http::empty_body> head;
        static_cast<http::fields&>(head) = static_cast<const http::fields&>(res);
        head.version(req.version());
        addCors(head, origin, cfg_.pageOrigin);
        if (h.designJob) streamDesign(sock, std::move(head), writes_, *h.designJob, candidates_);
        else streamClone(sock, std::move(head), writes_, *h.cloneJob, candidates_);
        sock.shutdown(tcp::socket::shutdown_send, ec);
        return;
      }
      if (r.status >= 400)
        logInfo(std::string(req.method_string()) + " " + path + " -> " + std::to_string(r.status) + " " +
                r.body.substr(0, 200));
      res.result(static_cast<http::status>(r.status));
      res.set(http::field::content_type, r.type);
      if (req.method() != http::verb::head) res.body() = std::move(r.body);
      addCors(res, origin, cfg_.pageOrigin);
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    // Without the token, the made answer is written while the connection
    // counts as waiting again: it gives way to newcomers, so clients that
    // ask and never read cannot hold every connection of the server.
    pell::GuardTicket writing = trusted ? pell::GuardTicket() : guard_.hold(fd, peer);
    writing.requestRead();
    {
      auto bound = writes_.hold(fd);
      http::write(sock, res, ec);
    }
    if (ec || !res.keep_alive()) {
      sock.shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    // The connection waits for its next request only once the client has
    // taken this answer, so that no deadline or newcomer cuts its tail.
    if (!pell::answerTaken(fd, writing, std::chrono::milliseconds(cfg_.writeTimeoutMs))) return;
  }
}

}  // namespace vocald
