// Telemetry client: log records encoded as a protocol-buffer log group,
// LZ4-compressed, signed (HMAC-SHA1) and posted to the log service by one
// background worker.
#include "core/telemetry_client.h"

#include <lz4.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/file_digest.h"
#include "base/http_client.h"
#include "core/platform_linux.h"

namespace pell {

namespace {

// The project name becomes the first label of the request's host. The store name goes into the
// path and the signed resource.
constexpr const char *kProject = "vostra";
constexpr const char *kStore = "tts";
// Events waiting beyond this are dropped: telemetry must never grow without
// end.
constexpr size_t kMaxQueued = 1000;

// Protocol-buffer varint: seven bits at a time, lowest first, with the high bit set on every byte
// but the last. For example, 300 becomes 0xAC 0x02, and values below 128 take one byte.
void putVarint(std::string &out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Length-delimited field: the tag field<<3|2, then the length as a varint, then the bytes. Field 1
// therefore starts with tag byte 0x0A.
void putBytes(std::string &out, int field, std::string_view bytes) {
  putVarint(out, (static_cast<uint64_t>(field) << 3) | 2);
  putVarint(out, bytes.size());
  out.append(bytes);
}

// The log service wants the body's MD5 in upper-case hex.
std::string md5Upper(std::string_view data) {
  std::string hex = digest::bytesMd5(data);
  for (char &c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

std::string hmacSha1Base64(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
       data.size(), mac, &len);
  return base64::encode(std::string_view(reinterpret_cast<const char *>(mac), len));
}

// "Mon, 14 Dec 2026 03:50:00 GMT" without the locale.
std::string httpDate(std::time_t t) {
  // Names come from fixed tables and the time from gmtime_r, so the text is English and in GMT
  // whatever the locale or zone.
  static const char *days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

uint32_t nowSeconds() { return static_cast<uint32_t>(std::time(nullptr)); }

// The client that sends nothing (no telemetry settings).
class NoTracker final : public Tracker {
 public:
  void track(const std::string &, const std::string &) override {}
  void sendBatchSync(const std::vector<TelemetryEvent> &, std::chrono::milliseconds) override {}
};

class LogTracker final : public Tracker {
 public:
  LogTracker(TelemetrySettings s, std::string machineId) : s_(std::move(s)), uuid_(std::move(machineId)) {
    // The worker starts in the body, after every member it reads has been initialized.
    worker_ = std::thread([this] { run(); });
  }

  // stop_ only refuses new jobs. run keeps taking jobs until the queue is empty, so destruction
  // waits for every queued upload, not just the current one.
  ~LogTracker() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  void track(const std::string &name, const std::string &attribute) override { enqueue({{name, attribute}}, nullptr); }

  // The promise is shared with the queued job, so the worker can still set it after a timed-out
  // wait. A refused job (stopping or queue full) returns at once.
  void sendBatchSync(const std::vector<TelemetryEvent> &events, std::chrono::milliseconds limit) override {
    if (events.empty()) return;
    auto done = std::make_shared<std::promise<void>>();
    auto waiter = done->get_future();
    if (!enqueue(events, done)) return;
    waiter.wait_for(limit);
  }

 private:
  struct Job {
    std::vector<TelemetryEvent> events;
    std::shared_ptr<std::promise<void>> done;
  };

  // The bound counts jobs, so a whole batch counts once. A refused job is dropped, and the false
  // answer tells sendBatchSync not to wait.
  bool enqueue(std::vector<TelemetryEvent> events, std::shared_ptr<std::promise<void>> done) {
    {
      std::lock_guard lock(mu_);
      if (stop_ || queue_.size() >= kMaxQueued) return false;
      queue_.push_back({std::move(events), std::move(done)});
    }
    cv_.notify_one();
    return true;
  }

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        // Reached with an empty queue only when stop_ is set.
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // The upload runs outside the lock, so enqueue never waits for the network.
      upload(job.events);
      // Fulfilling the promise after the upload wakes the exit batch's waiter.
      if (job.done) job.done->set_value();
    }
  }

  // One PutLogs request; its answer and any failure are dropped.
  void upload(const std::vector<TelemetryEvent> &events) {
    try {
      std::vector<LogRecord> records;
      for (const auto &e : events) records.push_back(buildLogRecord(e, uuid_, s_.window, nowSeconds()));
      // The date text is made once, because the Date header and the signature must carry the same
      // text.
      PutLogsRequest r = buildPutLogs(s_, records, httpDate(std::time(nullptr)));
      http::Request req;
      req.method = "POST";
      req.url = r.url;
      req.headers = std::move(r.headers);
      req.body = std::move(r.body);
      req.connectTimeout = std::chrono::seconds(10);
      req.timeout = std::chrono::seconds(20);
      (void)http::perform(req);
    } catch (...) {
      // Telemetry never fails its callers.
    }
  }

  const TelemetrySettings s_;
  const std::string uuid_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace

LogRecord buildLogRecord(const TelemetryEvent &e, const std::string &machineId, const std::string &window,
                         uint32_t now) {
  LogRecord r;
  r.time = now;
  r.contents = {{"Attribute", e.attribute},
                {"Activity", e.name},
                {"GenerateUuid", "{" + machineId + "}"},
                {"Window", window},
                {"Timestamp", std::to_string(now)}};
  return r;
}

// Each record becomes a Log: field 1 holds the time as a varint (tag byte 0x08), and each content
// becomes a field 2 with the key as field 1 and the value as field 2. Each Log is a field 1 of the
// group.
std::string encodeLogGroup(const std::vector<LogRecord> &records) {
  std::string group;
  for (const auto &r : records) {
    std::string log;
    putVarint(log, (1 << 3) | 0);  // Time, varint
    putVarint(log, r.time);
    for (const auto &[k, v] : r.contents) {
      std::string content;
      putBytes(content, 1, k);
      putBytes(content, 2, v);
      putBytes(log, 2, content);
    }
    putBytes(group, 1, log);
  }
  return group;
}

PutLogsRequest buildPutLogs(const TelemetrySettings &s, const std::vector<LogRecord> &records,
                            const std::string &date) {
  const std::string raw = encodeLogGroup(records);
  // The buffer starts at LZ4's worst-case size so compression cannot run out of room, then is cut
  // to the bytes written. A failed compression leaves an empty body.
  std::string body(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))), '\0');
  const int n =
      LZ4_compress_default(raw.data(), body.data(), static_cast<int>(raw.size()), static_cast<int>(body.size()));
  body.resize(n > 0 ? static_cast<size_t>(n) : 0);

  // The project is the first label of the host:
  // scheme://project.region-host/...
  const size_t schemeEnd = s.endpoint.find("://") + 3;
  const std::string url = s.endpoint.substr(0, schemeEnd) + kProject + "." + s.endpoint.substr(schemeEnd) +
                          "/logstores/" + kStore + "/shards/lb";
  const std::string resource = std::string("/logstores/") + kStore + "/shards/lb";
  const std::string contentType = "application/x-protobuf";
  const std::string md5 = md5Upper(body);
  std::vector<std::pair<std::string, std::string>> logHeaders = {
      {"x-log-apiversion", "0.6.0"},
      {"x-log-bodyrawsize", std::to_string(raw.size())},
      {"x-log-compresstype", "lz4"},
      {"x-log-signaturemethod", "hmac-sha1"},
  };
  // The x-log headers are signed in name order, each as "name:value" on its own line.
  std::sort(logHeaders.begin(), logHeaders.end());
  // The signed text is the method, body MD5, content type and date, one per line, then the
  // headers, then the resource path without the host.
  std::string toSign = "POST\n" + md5 + "\n" + contentType + "\n" + date + "\n";
  for (const auto &[k, v] : logHeaders) toSign += k + ":" + v + "\n";
  toSign += resource;

  PutLogsRequest r;
  r.url = url;
  r.body = std::move(body);
  r.headers = {"Content-Type: " + contentType, "Content-MD5: " + md5, "Date: " + date};
  for (const auto &[k, v] : logHeaders) r.headers.push_back(k + ": " + v);
  r.headers.push_back("Authorization: LOG " + s.accessKeyId + ":" + hmacSha1Base64(s.accessKeySecret, toSign));
  return r;
}

std::unique_ptr<Tracker> makeTracker(const TelemetrySettings &s, const std::string &machineId) {
  if (!s.usable()) return nullptr;
  return std::make_unique<LogTracker>(s, machineId);
}

namespace {
std::mutex installMu;
Tracker *installed = nullptr;
}  // namespace

// An installed client takes precedence. The reference outlives the lock, which is why
// installTracker keeps replaced clients alive.
Tracker &getTracker() {
  {
    std::lock_guard lock(installMu);
    if (installed) return *installed;
  }
  // Made once and never destroyed: an upload may still run when the process
  // ends.
  static Tracker *configured = [] {
    // Runs once, on first use without an installed client. A NoTracker stands in when the settings
    // are not usable.
    auto t = makeTracker(loadServiceSettings().telemetry, getHardwareUUID());
    return t ? t.release() : static_cast<Tracker *>(new NoTracker());
  }();
  return *configured;
}

void installTracker(std::unique_ptr<Tracker> t) {
  std::lock_guard lock(installMu);
  // Kept: a caller may still hold the reference that getTracker() gave it.
  static std::vector<std::unique_ptr<Tracker>> kept;
  // A null argument clears installed, so getTracker falls back to the configured client. The kept
  // list only grows.
  installed = t.get();
  if (t) kept.push_back(std::move(t));
}

}  // namespace pell
