#pragma once
// Small blocking HTTP client (libcurl) for requests whose whole answer fits in memory.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pell::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::milliseconds timeout{0};         // whole request; zero: none
  std::chrono::milliseconds connectTimeout{0};  // zero: libcurl's default
  bool direct = false;                          // ignore proxy settings (loopback peers)
  // When set, the body is handed over piece by piece as it arrives, with the
  // answer's status, instead of being kept in Response::body; false stops the
  // transfer (the response then reports the abort as its error).
  std::function<bool(long status, std::string_view piece)> onBody;
};

struct Response {
  bool ok = false;  // a response arrived (any HTTP status)
  long status = 0;
  std::string body;   // what was read, also when reading failed midway
  std::string error;  // transport failure text when !ok
};

// Runs the request. Never throws: a transport failure answers ok = false with
// its text (an HTTP error status is a response, ok = true).
Response perform(const Request& req);

// GET without a proxy, with a limit on the whole request; fails as perform.
Response getDirect(const std::string& url, std::chrono::milliseconds timeout);

// True when a TCP connection to host:port succeeds within the time limit; false on any failure.
bool tcpConnects(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace pell::http
