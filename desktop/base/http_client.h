#pragma once
// Small blocking HTTP client (libcurl) for requests whose whole answer fits in memory.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pell::http {

// Longest answer a request keeps unless it says otherwise: ample for the small
// calls (update check, lists, health, engine requests).
inline constexpr size_t kSmallAnswerLimit = 4u << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::milliseconds timeout{0};         // whole request; zero: none
  std::chrono::milliseconds connectTimeout{0};  // zero: libcurl's default
  bool direct = false;                          // ignore proxy settings (loopback peers)
  // Longest body kept in Response::body: an answer that declares or sends
  // more ends as a failure "answer larger than <n> bytes", having kept at
  // most this much. Not applied when onBody takes the pieces.
  size_t maxBody = kSmallAnswerLimit;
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

// Runs the request. Never throws: a transport failure or an answer over
// maxBody answers ok = false with its text (an HTTP error status is a
// response, ok = true).
Response perform(const Request& req);

// The start of an answer for a log line or a message: at most `limit` bytes,
// cut before a character that would not fit, then "... (<n> bytes)" when cut.
std::string excerpt(std::string_view body, size_t limit = 512);

// GET without a proxy, with a limit on the whole request; fails as perform.
Response getDirect(const std::string& url, std::chrono::milliseconds timeout);

// True when a TCP connection to host:port succeeds within the time limit; false on any failure.
bool tcpConnects(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace pell::http
