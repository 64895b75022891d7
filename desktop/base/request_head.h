#pragma once
// Reading a request head on a connection that a ConnectionGuard watches, so
// that the guard knows when the request is arriving, and seeing an answer
// taken before the connection waits for the next one.
#include <poll.h>
#include <sys/socket.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>

#include "base/connection_guard.h"

namespace pell {

// Reads into `parser` until its head is complete: first what `buffer` holds
// (pipelined bytes read before), then from fd, which must be blocking. While
// the thread waits for the client, `ticket` tells the guard that no request
// is being read (the connection may give way to a newcomer); from the moment
// bytes are there it is reading, and stays so when the head is complete,
// until the caller settles the ticket or marks it (GuardTicket::requestRead).
// The head's bytes are consumed from `buffer`; later bytes stay in it. False
// when the connection ended or broke, or the parser refused the head (its
// limits): `ec` says why. When the connection ended or broke (a guard gave
// up on it, or the client went), `ticket` is settled and the close keeps
// what was written (keepWhatWasWritten): the connection is between requests,
// so that is the rest of a complete answer, which a client that reads on
// still gets before the FIN.
template <class Parser>
bool readRequestHead(int fd, boost::beast::flat_buffer& buffer, Parser& parser, GuardTicket& ticket,
                     boost::beast::error_code& ec) {
  namespace http = boost::beast::http;
  ticket.reading(true);
  for (;;) {
    if (buffer.size() > 0) {
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) ec = {};
      if (ec) return false;
      if (parser.is_header_done()) return true;
    }
    ticket.reading(false);
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ticket.reading(true);
    const auto space = buffer.prepare(16 * 1024);
    const ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) {
      ec = n == 0 ? boost::beast::error_code(http::error::end_of_stream)
                  : boost::beast::error_code(errno, boost::system::system_category());
      ticket.settle();
      keepWhatWasWritten(fd);
      return false;
    }
    buffer.commit(static_cast<size_t>(n));
  }
}

// After a complete answer on a connection that stays open: true once the
// client has taken all of it (waitUntilTaken), so that the connection counts
// as waiting for its next request only from then on, and no deadline or
// newcomer cuts the answer's tail. Otherwise the connection is to end: one
// whose client took nothing for `stall` is dropped (its close a reset, as for
// a reader that stalls within an answer); one that a guard gave up on
// meanwhile while its client was taking the rest has `ticket` settled and
// keeps what was written, so that its close still delivers the rest of the
// answer (one whose client took none of it keeps the guard's reset, so that
// the bytes of a stalled reader do not linger).
inline bool answerTaken(int fd, GuardTicket& ticket, std::chrono::milliseconds stall) {
  switch (waitUntilTaken(fd, stall)) {
    case Delivery::taken: return true;
    case Delivery::stalled: dropConnection(fd); return false;
    case Delivery::ended:
      ticket.settle();
      keepWhatWasWritten(fd);
      return false;
    case Delivery::ignored: return false;
  }
  return false;
}

}  // namespace pell
