#pragma once
// The page's side of the program: a loopback HTTP server that serves the
// embedded page and carries the bridge between the page and the application.
//
// Protocol (every bridge request carries the run's token in X-Pell-Token; every
// request must name Host 127.0.0.1:<port> and, when it sends an Origin, this
// server's own origin):
//   POST /bridge/call   {"id":n,"method":"Name","args":[...],"page":"id"}  -> 202
//                       ("page", optional: the calling page's id, as X-Pell-Page)
//   GET  /bridge/events  text/event-stream; each "data:" line is JSON:
//        {"t":"event","name":"tts:status","payload":...}
//        {"t":"reply","id":n,"ok":true,"value":...}
//        {"t":"reply","id":n,"ok":false,"error":"text"}
// Events and replies share the one ordered stream. Events emitted while no
// page is subscribed are dropped; replies are kept for the next subscriber.
// Each call runs on its own thread. Each connection is served by a thread of
// its own; connections that have not sent a complete request head, or have
// not yet shown the token, are bounded per peer and in all, and closed past a
// deadline for the whole head (for the whole connection, until it shows the
// token), so that idle, slow or stalled local clients cannot keep the page's
// own calls waiting. Each answer, and each piece of the event stream, is
// written within a deadline: a client that stops reading is dropped. A
// kept-alive connection waits for its next request only once its client has
// taken the last answer; one given up on after a complete answer still
// delivers it to a client that reads on. Only an
// authorised call's body is read, and within a deadline of its own
// (shell/bridge_head.h). Calls of the application's operations wait
// until the start hook has opened the gate; the shell's own runtime methods
// ("runtime.WindowMinimise", ...) do not.
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "base/json.h"

namespace pell {

struct App;
class Bindings;

// Limits of the bridge's connections (tests shorten them).
struct BridgeLimits {
  // Time a connection has to send a complete request head, however it paces
  // it; until a request shows the token, the time the whole connection has.
  std::chrono::milliseconds headTimeout{10000};
  // Time an authorised call has to send its whole body (the page sends it at once).
  std::chrono::milliseconds bodyTimeout{60000};
  // Time to write one answer, or one piece of the event stream, to the client.
  std::chrono::milliseconds writeTimeout{30000};
};

class BridgeServer {
 public:
  using RuntimeMethod = std::function<json(const json& args)>;

  BridgeServer(App& app, const Bindings& bindings, BridgeLimits limits = {});
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Binds 127.0.0.1 on a free port and starts serving. Throws
  // std::runtime_error "cannot listen on 127.0.0.1: <reason>".
  void start();
  // Stops listening and ends the open connections; safe to call twice, never fails.
  void stop();

  // The port and the run's token (valid after start()); never fail.
  int port() const;
  const std::string& token() const;
  std::string origin() const;   // http://127.0.0.1:<port>
  std::string pageURL() const;  // origin + "/#token=" + token

  // Methods of the shell itself (window controls, page runtime); an exception
  // of one becomes the call's error reply like an operation's.
  void addRuntime(const std::string& name, RuntimeMethod fn);

  // Lets the held and later calls of the application's operations run.
  void openGate();

  // Queues an event for the page; safe from any thread, never fails.
  void emit(const std::string& name, const json& payload);

  // Whether a page is subscribed to the event stream now.
  bool hasSubscriber() const;
  // The ids of the subscribed pages that sent one (header X-Pell-Page on
  // GET /bridge/events: 1-64 letters, digits, "-" or "_"; a page keeps its id
  // across reconnects); never fails.
  std::set<std::string> listeningPages() const;
  // How many subscriptions were ever opened (a new one after a reload counts).
  uint64_t subscriptionCount() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The MIME type served for a file name.
std::string mimeTypeFor(const std::string& name);

}  // namespace pell
