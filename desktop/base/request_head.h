#pragma once
// Reading a request head on a connection that a ConnectionGuard watches, so
// that the guard knows when the request is arriving.
#include <poll.h>
#include <sys/socket.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>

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
// limits): `ec` says why.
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
    if (n == 0) {
      ec = http::error::end_of_stream;
      return false;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      ec = boost::beast::error_code(errno, boost::system::system_category());
      return false;
    }
    buffer.commit(static_cast<size_t>(n));
  }
}

}  // namespace pell
