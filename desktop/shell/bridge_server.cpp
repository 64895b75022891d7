#include "shell/bridge_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/embedded.h"
#include "base/log.h"
#include "base/random.h"
#include "base/secret.h"
#include "shell/bindings.h"

namespace pell {

namespace {

constexpr size_t kMaxPendingReplies = 4096;
constexpr size_t kMaxCallBody = 512u << 20;  // base64 audio of long cells
constexpr size_t kMaxCallDepth = 64;
constexpr auto kStreamPing = std::chrono::seconds(2);

const char kFallbackPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Pellumi AI</title></head>
<body style="background:#F5F5F5;font-family:sans-serif">
<p>Pellumi AI</p>
</body></html>
)";

struct Subscriber {
  std::deque<std::string> queue;
};

std::string dumpCompact(const json& j) { return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

}  // namespace

struct BridgeServer::State : std::enable_shared_from_this<BridgeServer::State> {
  State(App& a, const Bindings& b) : app(a), bindings(b) {}
  App& app;
  const Bindings& bindings;
  httplib::Server svr;
  std::thread listener;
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

  void dispatch(const json& id, const std::string& method, const json& args) {
    json reply = json::object();
    reply["t"] = "reply";
    reply["id"] = id;
    try {
      RuntimeMethod rt;
      {
        std::lock_guard lock(m);
        if (auto it = runtime.find(method); it != runtime.end()) rt = it->second;
      }
      json value;
      if (rt) {
        value = rt(args);
      } else {
        const Bindings::Handler* h = bindings.find(method);
        if (!h) throw OpError("unknown method: " + method);
        {
          std::unique_lock lock(m);
          cv.wait(lock, [&] { return gateOpen || stopping; });
          if (!gateOpen) throw OpError("the application is closing");
        }
        value = (*h)(app, args);
      }
      reply["ok"] = true;
      reply["value"] = std::move(value);
    } catch (const std::exception& e) {
      reply["ok"] = false;
      reply["error"] = e.what();
    } catch (...) {
      reply["ok"] = false;
      reply["error"] = "internal error";
    }
    push(dumpCompact(reply), true);
  }
};

std::string mimeTypeFor(const std::string& name) {
  static const std::map<std::string, std::string> types = {{"html", "text/html; charset=utf-8"},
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
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

BridgeServer::BridgeServer(App& app, const Bindings& bindings) : s_(std::make_shared<State>(app, bindings)) {
  s_->token = random::hex(16);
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

uint64_t BridgeServer::subscriptionCount() const {
  std::lock_guard lock(s_->m);
  return s_->subscriptions;
}

std::string BridgeServer::start() {
  // Handlers hold a plain pointer: the server lives inside the state, and
  // stop() waits for its threads before the state can go.
  State* st = s_.get();
  auto& svr = st->svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  svr.set_payload_max_length(kMaxCallBody);

  svr.set_pre_routing_handler([st](const httplib::Request& req, httplib::Response& res) {
    auto deny = [&](const char* why) {
      res.status = 403;
      res.set_content(why, "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    };
    if (req.get_header_value("Host") != st->host) return deny("forbidden host");
    if (req.has_header("Origin") && req.get_header_value("Origin") != st->origin) return deny("forbidden origin");
    if (req.path.rfind("/bridge/", 0) == 0 && !secretEquals(req.get_header_value("X-Pell-Token"), st->token))
      return deny("forbidden");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  svr.Post("/bridge/call", [st](const httplib::Request& req, httplib::Response& res) {
    auto bad = [&](const char* why) {
      res.status = 400;
      res.set_content(why, "text/plain");
    };
    // Values are copied recursively on their way to a worker: refuse absurd
    // nesting before anything walks it.
    if (!jsonNestedWithin(req.body, kMaxCallDepth))
      return bad("call: arguments are nested too deeply (limit 64 levels)");
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return bad("call: a JSON object is expected");
    auto id = body.find("id");
    if (id == body.end() || !(id->is_number_integer() || id->is_number_unsigned()))
      return bad("call: id must be an integer");
    auto method = body.find("method");
    if (method == body.end() || !method->is_string() || method->get<std::string>().empty())
      return bad("call: method must be a name");
    json args = json::array();
    if (auto a = body.find("args"); a != body.end() && !a->is_null()) {
      if (!a->is_array()) return bad("call: args must be an array");
      args = *a;
    }
    res.status = 202;
    std::thread([st = st->shared_from_this(), idv = *id, name = method->get<std::string>(), args = std::move(args)] {
      st->dispatch(idv, name, args);
    }).detach();
  });

  svr.Get("/bridge/events", [st](const httplib::Request&, httplib::Response& res) {
    auto sub = std::make_shared<Subscriber>();
    {
      std::lock_guard lock(st->m);
      sub->queue.swap(st->pendingReplies);
      st->subs.push_back(sub);
      ++st->subscriptions;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [st, sub, first = true](size_t, httplib::DataSink& sink) mutable {
          std::string out;
          {
            std::unique_lock lock(st->m);
            if (!first) st->cv.wait_for(lock, kStreamPing, [&] { return !sub->queue.empty() || st->stopping; });
            if (st->stopping) return false;
            if (sub->queue.empty()) out = ": ping\n\n";
            while (!sub->queue.empty()) {
              out += "data: " + sub->queue.front() + "\n\n";
              sub->queue.pop_front();
            }
          }
          first = false;
          return sink.write(out.data(), out.size());
        },
        [st, sub](bool) {
          std::lock_guard lock(st->m);
          st->subs.erase(std::remove(st->subs.begin(), st->subs.end(), sub), st->subs.end());
        });
  });

  svr.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    std::string rel = req.path == "/" ? "index.html" : req.path.substr(1);
    const bool unsafe = rel.empty() || rel.find('\\') != std::string::npos || rel.find('\0') != std::string::npos ||
                        rel == ".." || rel.rfind("../", 0) == 0 || rel.find("/../") != std::string::npos ||
                        (rel.size() >= 3 && rel.compare(rel.size() - 3, 3, "/..") == 0);
    std::optional<std::string_view> data;
    if (!unsafe) data = embedded::find("page/" + rel);
    if (!data && rel == "index.html") data = std::string_view(kFallbackPage);
    if (!data) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", rel == "index.html" ? "no-cache" : "max-age=3600");
    // Served as a sized stream, which the HTTP library never compresses: on
    // loopback compression gains nothing, and compressing the page's script
    // at the strongest Brotli level held the first paint for seconds.
    res.set_content_provider(data->size(), mimeTypeFor(rel),
                             [view = *data](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(view.data() + offset, std::min(length, view.size() - offset));
                             });
  });

  const int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) return "cannot listen on 127.0.0.1";
  st->port = port;
  st->host = "127.0.0.1:" + std::to_string(port);
  st->origin = "http://" + st->host;
  st->listener = std::thread([st] { st->svr.listen_after_bind(); });
  return "";
}

void BridgeServer::stop() {
  {
    std::lock_guard lock(s_->m);
    if (s_->stopping) return;
    s_->stopping = true;
    s_->cv.notify_all();
  }
  s_->svr.stop();
  if (s_->listener.joinable()) s_->listener.join();
}

}  // namespace pell
