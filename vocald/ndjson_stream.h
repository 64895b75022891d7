#pragma once
// A chunked application/x-ndjson reply written one JSON line at a time (the
// voice design and cloning streams), and the capped audio buffer those
// streams collect a synthesis into.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/connection_guard.h"

namespace vocald {

class NdjsonStream {
 public:
  // Writes the response head (200, chunked, connection closed afterwards).
  // Each write must end within the deadline of `writes`, which drops the
  // connection otherwise.
  NdjsonStream(boost::asio::ip::tcp::socket& sock, boost::beast::http::response<boost::beast::http::empty_body> head,
               pell::ConnectionGuard& writes);
  // Writes one line; false once a write has failed (the client is gone or
  // stopped reading), after which nothing more is written.
  bool line(const nlohmann::ordered_json& j);
  // Writes the last chunk, which ends the reply.
  void end();
  // False once a write (the head included) has failed.
  bool ok() const { return !ec_; }

 private:
  boost::asio::ip::tcp::socket& sock_;
  pell::ConnectionGuard& writes_;
  boost::beast::error_code ec_;
};

// Audio collected from a synthesis's chunks, refusing to grow past a limit.
struct CappedAudio {
  explicit CappedAudio(size_t maxSamples) : maxSamples(maxSamples) {}
  // The engine's chunk callback: false (stop the synthesis) once the audio
  // would pass the limit, which sets tooLong.
  bool add(const float* s, size_t n);

  size_t maxSamples;
  std::vector<float> samples;
  bool tooLong = false;
};

}  // namespace vocald
