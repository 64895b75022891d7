#pragma once
// The HTTP and WebSocket front of the speech server. One thread per
// connection: synthesis and conversions block, /health never waits on them.
// A client must send its whole request head within a deadline, a stream
// client its access message as well, and a refused one is closed within it
// too; a connection that has not shown the token has that deadline for its
// whole life. Such waiting connections are bounded per address and in all
// (ConnectionGuard), well below the connection limit, so that they cannot
// crowd out clients that have the token. Each answer, and each piece of a
// stream, is written within a deadline: a client that stops reading is
// dropped. A kept-alive connection waits for its next request only once its
// client has taken the last answer; one given up on after a complete answer
// still delivers it to a client that reads on. A malformed head is answered 400.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/connection_guard.h"
#include "candidates.h"
#include "config.h"
#include "convert.h"

namespace vocald {

class Server {
 public:
  explicit Server(Config cfg);
  ~Server();
  // Binds and listens; false with a reason when the port is unusable.
  bool start(std::string& err);
  // Serves connections on a thread of its own.
  void run();
  unsigned short port() const { return port_; }
  std::string healthJson() const;
  // /health says "loading" until the engines have been loaded.
  void setLoaded() { loaded_ = true; }
  // True when `given` is the access token, or the server runs without one.
  bool authorized(std::string_view given) const;
  // Removes the files of the conversions under way, for a server that is
  // ending (their requests get no answer). Never fails.
  void removeWorkFiles();

 private:
  void acceptLoop();
  // Serves one connection; `first` is its waiting ticket for the first request.
  void serve(boost::asio::ip::tcp::socket sock, const std::string& peer, pell::ConnectionGuard::Ticket first);

  Config cfg_;
  Converter conv_;
  CandidateStore candidates_;
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  unsigned short port_ = 0;
  std::atomic<int> connections_{0};
  pell::ConnectionGuard guard_;   // connections waiting for a request, or yet to show the token
  pell::ConnectionGuard writes_;  // writes under way
  std::atomic<bool> loaded_{false};
  friend struct Handler;
};

}  // namespace vocald
