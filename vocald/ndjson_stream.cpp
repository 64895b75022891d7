// Chunked NDJSON replies and capped audio collection for the streaming endpoints.
#include "ndjson_stream.h"

#include <boost/asio/write.hpp>
#include <string>

namespace vocald {
namespace net = boost::asio;
namespace http = boost::beast::http;

NdjsonStream::NdjsonStream(net::ip::tcp::socket& sock, http::response<http::empty_body> head,
                           pell::ConnectionGuard& writes)
    : sock_(sock), writes_(writes) {
  // The status is forced to 200 whatever the caller's head held; a failed head write is only kept
  // in ec_, so the later line and end calls become no-ops rather than throwing.
  head.result(http::status::ok);
  head.set(http::field::content_type, "application/x-ndjson");
  head.chunked(true);
  head.keep_alive(false);
  http::response_serializer<http::empty_body> sr{head};
  // The guard bounds this write with the deadline for this socket for as long as `bound` lives.
  auto bound = writes_.hold(sock_.native_handle());
  http::write_header(sock_, sr, ec_);
}

bool NdjsonStream::line(const nlohmann::ordered_json& j) {
  if (ec_) return false;
  // With replace, invalid UTF-8 becomes U+FFFD instead of throwing; the newline is what separates
  // records.
  const std::string s = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  auto bound = writes_.hold(sock_.native_handle());
  net::write(sock_, http::make_chunk(net::buffer(s)), ec_);
  return !ec_;
}

void NdjsonStream::end() {
  if (ec_) return;
  auto bound = writes_.hold(sock_.native_handle());
  net::write(sock_, http::make_chunk_last(), ec_);
}

bool CappedAudio::add(const float* s, size_t n) {
  // All or nothing: a chunk that would pass the limit is dropped whole, so samples keep only the
  // earlier chunks.
  if (samples.size() + n > maxSamples) {
    tooLong = true;
    return false;
  }
  samples.insert(samples.end(), s, s + n);
  return true;
}

}  // namespace vocald
