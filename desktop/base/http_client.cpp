// Small blocking HTTP client (libcurl) for requests whose whole answer fits in memory.
#include "base/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/utf8.h"

namespace pell::http {

namespace {
// curl_global_init runs once per process, under call_once, before the first handle is created, so
// concurrent first calls to perform do not race on it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared with the write callback: the handle (to read the status while streaming), the
// request (its limit and callback) and the body being filled. tooLarge lets perform tell an abort
// for the size limit apart from a transport fault.
struct Sink {
  CURL* curl;
  const Request* req;
  std::string* body;
  bool tooLarge = false;
};

// libcurl's write callback. Answering fewer bytes than it was handed (0 here) makes libcurl abort
// the transfer with a write error.
size_t onData(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  if (!s->req->onBody) {
    // The declared length is checked before (CURLOPT_MAXFILESIZE); this
    // catches an answer without one, or one that sends more than it said.
    if (size * n > s->req->maxBody - s->body->size()) {
      // The body never exceeds maxBody, so the subtraction cannot wrap. With maxBody 10 and 7
      // bytes kept, a 4-byte piece is refused whole and the body stays at 7 bytes.
      s->tooLarge = true;
      return 0;
    }
    s->body->append(p, size * n);
    return size * n;
  }
  // The status is read for each piece because the streaming callback receives it with every piece.
  long status = 0;
  curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
  return s->req->onBody(status, std::string_view(p, size * n)) ? size * n : 0;
}
}  // namespace

Response perform(const Request& req) {
  globalInit();
  Response r;
  CURL* c = curl_easy_init();
  if (!c) {
    r.error = "curl init failed";
    return r;
  }
  // libcurl writes its detailed failure text here. The buffer stays in scope past
  // curl_easy_cleanup, and an empty first byte means nothing was written.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its timeouts, so the call can run on any thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  Sink sink{c, &req, &r.body};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // Only http and https URLs are accepted; any other scheme fails the transfer.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.connectTimeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  // An empty proxy string turns proxy use off, including proxies named in the environment.
  if (req.direct) curl_easy_setopt(c, CURLOPT_PROXY, "");
  // An answer whose declared length is over the limit fails with CURLE_FILESIZE_EXCEEDED before
  // any of its body is kept.
  if (!req.onBody) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxBody));
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // POST and PUT always send a body, even an empty one; other custom methods send one only when
    // it is given.
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  // The header list must stay alive until curl_easy_perform returns, and it is freed only
  // afterwards.
  curl_slist* hdrs = nullptr;
  for (const auto& h : req.headers) hdrs = curl_slist_append(hdrs, h.c_str());
  if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);

  CURLcode rc = curl_easy_perform(c);
  // The status is read even on failure; it stays 0 when no status line arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // The limit is tested first, because the callback's abort otherwise reaches here as an ordinary
  // write error.
  if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    r.error = "answer larger than " + std::to_string(req.maxBody) + " bytes";
  } else if (rc == CURLE_OK) {
    r.ok = true;
  } else {
    r.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // A body cut short still counts as an answer when the status line arrived.
    r.ok = r.status > 0 && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR);
  }
  if (hdrs) curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return r;
}

// The cut advances by whole UTF-8 characters, so a sequence is never split. With limit 5 and the
// 7-byte body "abcdé!", the 2-byte é would end at byte 6, so the answer is "abcd... (7 bytes)".
std::string excerpt(std::string_view body, size_t limit) {
  if (body.size() <= limit) return std::string(body);
  size_t end = 0;
  while (end < body.size()) {
    const size_t len = utf8::charLen(body, end);
    if (end + len > limit) break;
    end += len;
  }
  return std::string(body.substr(0, end)) + "... (" + std::to_string(body.size()) + " bytes)";
}

Response getDirect(const std::string& url, std::chrono::milliseconds timeout) {
  Request q;
  q.url = url;
  q.timeout = timeout;
  q.direct = true;
  return perform(q);
}

// Only a numeric IPv4 address is accepted, and a host name fails at inet_pton. The non-blocking
// connect is finished by waiting for writability, and SO_ERROR then tells whether it succeeded.
bool tcpConnects(const std::string& host, int port, std::chrono::milliseconds timeout) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // poll answers 1 when the socket is ready (on success or failure), 0 on timeout and -1 on
    // error. SO_ERROR is read only in the ready case.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace pell::http
