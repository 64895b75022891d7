// Resumable download of one file on libcurl's multi interface: the transfer
// runs on the caller's thread in a poll loop that also watches for silence
// and for the cancel token, so a cancel is answered at once.
#include "models/file_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/file_digest.h"
#include "base/log.h"

namespace pell {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string durationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms == 0) return "0s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string s = std::to_string(ms / 1000);
  if (auto frac = ms % 1000) {
    std::string f = std::to_string(frac);
    f = std::string(3 - f.size(), '0') + f;
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "s";
}

namespace {

bool asciiBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (asciiBlank(v.front()) || v.front() == '\r' || v.front() == '\n')) v.remove_prefix(1);
  while (!v.empty() && (asciiBlank(v.back()) || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  return v;
}

// A decimal count at the front of v (at most 18 digits, so it cannot overflow); consumes it.
std::optional<int64_t> takeCount(std::string_view& v) {
  size_t n = 0;
  int64_t x = 0;
  while (n < v.size() && v[n] >= '0' && v[n] <= '9') {
    if (n == 18) return std::nullopt;
    x = x * 10 + (v[n] - '0');
    ++n;
  }
  if (n == 0) return std::nullopt;
  v.remove_prefix(n);
  return x;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view value) {
  std::string_view v = trimBlanks(value);
  if (!startsWithNoCase(v, "bytes") || v.size() < 6 || !asciiBlank(v[5])) return std::nullopt;
  v.remove_prefix(5);
  while (!v.empty() && asciiBlank(v.front())) v.remove_prefix(1);
  ContentRange r;
  auto first = takeCount(v);
  if (!first || v.empty() || v.front() != '-') return std::nullopt;
  v.remove_prefix(1);
  auto last = takeCount(v);
  if (!last || v.empty() || v.front() != '/') return std::nullopt;
  v.remove_prefix(1);
  r.first = *first;
  r.last = *last;
  if (v == "*") {
    v.remove_prefix(1);
  } else {
    r.total = takeCount(v);
    if (!r.total) return std::nullopt;
  }
  if (!v.empty() || r.last < r.first || (r.total && r.last >= *r.total)) return std::nullopt;
  return r;
}

bool contentRangeFits(std::string_view value, int64_t offset, int64_t expectedSize) {
  auto r = parseContentRange(value);
  if (!r || r->first != offset) return false;
  return expectedSize <= 0 || !r->total || *r->total == expectedSize;
}

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<int64_t> sizeOf(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

bool shaMatches(const stdfs::path& p, const std::string& expected) {
  try {
    return digest::fileSha256(p) == expected;
  } catch (const std::exception&) {
    return false;  // an unreadable file is not the listed file
  }
}

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// State of one request, shared with libcurl's callbacks.
struct Hop {
  const FileDownload* job = nullptr;
  stdfs::path work;    // the partial file being written
  int64_t offset = 0;  // resume offset; becomes 0 when the server sends the whole file
  bool decided = false;
  long status = 0;
  bool redirect = false;
  bool sawHeaders = false;
  bool refused = false;      // the status was neither 200 nor 206
  bool badRange = false;     // a 206 whose Content-Range does not fit the request
  bool tooLarge = false;     // the answer brought more than the expected size
  std::string contentRange;  // the value of this answer's Content-Range header
  std::string writeError;    // file open or write failure
  bool noSpace = false;      // the write failed for want of disk space (or quota)
  Fd out;
  int64_t written = 0;
  Clock::time_point lastData;
  CURL* easy = nullptr;
};

// Chooses what to do with the body once the status is known.
bool decide(Hop& h) {
  if (h.decided) return !h.refused && h.writeError.empty();
  h.decided = true;
  curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &h.status);
  if (h.status >= 300 && h.status < 400) {
    h.redirect = true;
    return true;
  }
  // A link in the place of the partial file is never written through.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  if (h.status == 206) {
    // Only the bytes asked for may be appended: a range that starts elsewhere
    // (the file's first bytes again) would pass a size-only check.
    if (!contentRangeFits(h.contentRange, h.offset, h.job->expectedSize)) {
      h.badRange = true;
      return false;
    }
    flags |= h.offset > 0 ? O_APPEND : O_TRUNC;
  } else if (h.status == 200) {
    flags |= O_TRUNC;
    h.offset = 0;
  } else {
    h.refused = true;
    return false;
  }
  h.out.fd = ::open(h.work.c_str(), flags, 0644);
  if (h.out.fd < 0) {
    h.writeError = "open " + h.work.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

size_t onHeader(char* p, size_t size, size_t n, void* user) {
  auto* h = static_cast<Hop*>(user);
  h->sawHeaders = true;
  h->lastData = Clock::now();
  const std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) h->contentRange.clear();  // an interim answer's headers are not this one's
  if (startsWithNoCase(line, "content-range:")) h->contentRange = std::string(trimBlanks(line.substr(14)));
  return size * n;
}

size_t onBody(char* p, size_t size, size_t n, void* user) {
  auto* h = static_cast<Hop*>(user);
  const size_t len = size * n;
  if (!decide(*h)) return 0;
  if (h->redirect) return len;  // a redirect's body is not the file
  const int64_t expected = h->job->expectedSize;
  if (expected > 0 && h->offset + h->written + static_cast<int64_t>(len) > expected) {
    h->tooLarge = true;  // nothing past the listed size reaches the disk
    return 0;
  }
  size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(h->out.fd, p + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      h->noSpace = errno == ENOSPC || errno == EDQUOT;
      h->writeError = "write " + h->work.string() + ": " + std::strerror(errno);
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  h->written += static_cast<int64_t>(len);
  h->lastData = Clock::now();
  if (h->job->progress) h->job->progress(h->offset + h->written);
  return len;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

[[noreturn]] void throwCancelled() { throw TransferError(kCancelledText, true); }

// Answers why the body was not taken, when it was not.
void throwIfRefused(const Hop& h, const FileDownload& job) {
  if (!h.writeError.empty()) throw TransferError(h.writeError);
  if (h.tooLarge) throw TransferError("download larger than expected: " + job.dest.string());
  if (h.badRange) {
    std::string shown = h.contentRange.substr(0, 100);  // the mirror's text, kept short
    throw TransferError("bad Content-Range \"" + shown + "\" for bytes=" + std::to_string(h.offset) + "-");
  }
  if (h.refused) throw TransferError("HTTP " + std::to_string(h.status));
}

// One request; answers the redirect target when the server redirected.
std::optional<std::string> requestOnce(std::stop_token& cancel, const FileDownload& job, const std::string& url,
                                       Hop& h) {
  std::string proxy = job.proxy ? job.proxy(url) : std::string();
  if (!proxy.empty()) log::debug("[Proxy] {} via {}", url, proxy);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw TransferError("curl init failed");
  h.easy = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);    // hops are followed here, each with its own proxy
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" also keeps libcurl from reading the environment
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(job.limits.connect.count()));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 5000L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 60L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &h);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &h);
  std::string range;
  if (h.offset > 0) {
    range = std::to_string(h.offset) + "-";  // "Range: bytes=N-"
    curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
  }

  CURLM* m = multi.get();
  curl_multi_add_handle(m, e);
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{m, e};
  // Declared after the handles so it is gone before they are freed.
  std::stop_callback wake(cancel, [m] { curl_multi_wakeup(m); });

  const auto started = Clock::now();
  h.lastData = started;
  const auto pollStep = std::chrono::milliseconds(200);
  int running = 1;
  while (true) {
    if (cancel.stop_requested()) throwCancelled();
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) throw TransferError(std::string("curl: ") + curl_multi_strerror(mc));
    if (!running) break;
    const auto now = Clock::now();
    if (!h.sawHeaders && now - started > job.limits.headers)
      throw TransferError("timeout awaiting response headers after " + durationText(job.limits.headers));
    if (h.sawHeaders && now - h.lastData > job.limits.stall)
      throw TransferError("download stalled: no data received for " + durationText(job.limits.stall));
    curl_multi_poll(m, nullptr, 0, static_cast<int>(pollStep.count()), nullptr);
  }
  if (cancel.stop_requested()) throwCancelled();

  CURLcode rc = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left))
    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;

  throwIfRefused(h, job);
  if (rc != CURLE_OK) {
    // A body cut short keeps what arrived; a later attempt resumes from there.
    throw TransferError(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  if (!decide(h)) throwIfRefused(h, job);  // an empty body: the status alone decides
  if (h.redirect) {
    char* loc = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &loc);
    if (!loc || !*loc) throw TransferError("HTTP " + std::to_string(h.status));
    return std::string(loc);
  }
  return std::nullopt;
}

}  // namespace

stdfs::path partialPath(const stdfs::path& dest) { return stdfs::path(dest.string() + ".part"); }

void downloadFile(std::stop_token cancel, const FileDownload& job) {
  globalInit();
  const stdfs::path& dest = job.dest;
  const stdfs::path part = partialPath(dest);
  const bool sizeKnown = job.expectedSize > 0;
  std::error_code ec;
  if (auto have = sizeOf(dest)) {
    if (!sizeKnown || *have == job.expectedSize) {
      if (job.expectedSha256.empty() || shaMatches(dest, job.expectedSha256)) return;
      log::debug("[DownloadModel] SHA256 mismatch, re-downloading: {}", dest.string());
      stdfs::remove(dest, ec);
    } else if (*have > job.expectedSize) {
      log::debug("[DownloadModel] File larger than expected ({} > {}), re-downloading: {}", *have, job.expectedSize,
                 dest.string());
      stdfs::remove(dest, ec);
    } else if (!sizeOf(part)) {
      stdfs::rename(dest, part, ec);  // a short file left at the final path: resume it
    } else {
      stdfs::remove(dest, ec);
    }
  }
  // The partial file is ours, a regular file: a link left in its place is
  // removed (not what it leads to) and the download starts over.
  if (struct stat st{}; ::lstat(part.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    log::debug("[DownloadModel] not a partial download, removed: {}", part.string());
    stdfs::remove(part, ec);
  }
  int64_t offset = 0;
  if (auto have = sizeOf(part)) {
    if (sizeKnown && *have >= job.expectedSize) {
      stdfs::remove(part, ec);  // a complete or overlong partial file cannot be resumed
    } else {
      offset = *have;
    }
  }

  std::unique_ptr<Hop> h;
  std::string url = job.url;
  for (int hop = 0;; ++hop) {
    h = std::make_unique<Hop>();
    h->job = &job;
    h->work = part;
    h->offset = offset;
    std::optional<std::string> next;
    try {
      next = requestOnce(cancel, job, url, *h);
    } catch (const TransferError&) {
      // A server that cannot serve the rest of this partial file, or an answer
      // that is not the listed file: start over next time.
      // A disk that filled up: the partial file would keep it full (nothing
      // else could be saved) with no way to remove it in the program.
      const bool unusable = (h->refused && h->status == 416 && offset > 0) || (h->badRange && offset > 0);
      if (unusable || h->tooLarge || h->noSpace) {
        const char* why = unusable      ? "range not served as asked"
                          : h->tooLarge ? "answer larger than expected"
                                        : "no space left for it";
        h.reset();
        stdfs::remove(part, ec);
        log::debug("[DownloadModel] {}, partial file removed: {}", why, part.string());
      }
      throw;
    }
    if (!next) break;
    if (hop + 1 > job.limits.maxRedirects)
      throw TransferError("stopped after " + std::to_string(job.limits.maxRedirects) + " redirects");
    url = *next;
  }
  const bool resumed = h->offset > 0;
  h.reset();  // closes the file before it is read back

  const auto size = sizeOf(part);
  const bool sizeOk = size && (sizeKnown ? *size == job.expectedSize : *size > 0);
  const bool shaOk = job.expectedSha256.empty() || shaMatches(part, job.expectedSha256);
  if (!resumed && !(sizeOk && shaOk)) {
    log::debug("[DownloadModel] SHA256 mismatch after download, re-downloading: {}", dest.string());
    stdfs::remove(part, ec);
    throw TransferError("download verification failed: " + dest.string());
  }
  if (resumed && !(sizeOk && shaOk)) {
    log::debug("[DownloadModel] resumed download failed verification, re-downloading: {}", dest.string());
    stdfs::remove(part, ec);
    throw TransferError("resumed download verification failed: " + dest.string());
  }
  // Only a verified file takes the final name, so a file there never looks
  // installed while it is not.
  stdfs::rename(part, dest, ec);
  if (ec) throw TransferError("rename " + part.string() + ": " + ec.message());
}

}  // namespace pell
