// The NDJSON reply writer of the design and clone streams, on a real loopback
// connection whose client stops reading.
#include "ndjson_stream.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <future>

#include "base/connection_guard.h"

namespace vocald {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// Each write of the stream ends within the write deadline when the client
// has stopped reading: the connection is dropped and the stream reports it,
// instead of the server's thread waiting on the client for ever. (Each write
// here is larger than what the connection holds.)
TEST(NdjsonStream, EachWriteEndsAtTheDeadlineWhenTheClientStopsReading) {
  struct Case {
    const char* what;
    // Writes to the stalled connection; answers whether the stream still counts it as good.
    std::function<bool(tcp::socket&, pell::ConnectionGuard&)> write;
  } cases[] = {
      {"the head",
       [](tcp::socket& sock, pell::ConnectionGuard& writes) {
         http::response<http::empty_body> head;
         for (int i = 0; i < 8; ++i) head.set("X-Large-" + std::to_string(i), std::string(32 * 1024, 'h'));
         NdjsonStream out(sock, std::move(head), writes);
         return out.ok();
       }},
      {"a line",
       [](tcp::socket& sock, pell::ConnectionGuard& writes) {
         NdjsonStream out(sock, {}, writes);
         return out.line({{"error", std::string(256 * 1024, 'e')}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    // Tiny buffers and small segments keep what the connection holds small.
    tcp::socket client(io);
    client.open(tcp::v4());
    const int window = 4096, segment = 536;
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    ::setsockopt(client.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    ::setsockopt(server.native_handle(), SOL_SOCKET, SO_SNDBUF, &window, sizeof window);
    pell::ConnectionGuard writes(pell::GuardLimits{SIZE_MAX, SIZE_MAX, std::chrono::milliseconds(300)},
                                 pell::dropConnection);
    auto done = std::async(std::launch::async, [&] { return c.write(server, writes); });
    const bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "still writing after 10 s";
    if (!ended) ::shutdown(server.native_handle(), SHUT_RDWR);  // lets the write end, so that the case does
    EXPECT_FALSE(done.get());
  }
}

}  // namespace
}  // namespace vocald
