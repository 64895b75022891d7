#pragma once
// A log service on loopback for the telemetry tests: it checks each PutLogs
// upload's signature, decodes its log group, can hold its answers, and counts
// uploads in flight. TelemetryCapture installs a real client sending to it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <lz4.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "core/telemetry.h"
#include "core/telemetry_client.h"
#include "support/loopback_http.h"

namespace pell::testing {

inline uint64_t readVarint(const std::string &s, size_t &i) {
  uint64_t v = 0;
  for (int shift = 0; i < s.size(); shift += 7) {
    const auto b = static_cast<unsigned char>(s[i++]);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}

// Field number -> values of length-delimited fields (and varints as text).
inline std::vector<std::pair<int, std::string>> fields(const std::string &s) {
  std::vector<std::pair<int, std::string>> out;
  for (size_t i = 0; i < s.size();) {
    const uint64_t tag = readVarint(s, i);
    if ((tag & 7) == 0) {
      out.emplace_back(static_cast<int>(tag >> 3), std::to_string(readVarint(s, i)));
    } else {
      const uint64_t n = readVarint(s, i);
      out.emplace_back(static_cast<int>(tag >> 3), s.substr(i, n));
      i += n;
    }
  }
  return out;
}

struct Upload {
  std::vector<std::vector<std::pair<std::string, std::string>>> records;  // contents per record
  bool signatureOk = false;
  std::string host;
};

inline std::string hmacB64(const std::string &key, const std::string &data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
       data.size(), mac, &len);
  return base64::encode(std::string(reinterpret_cast<const char *>(mac), len));
}

inline std::string md5Upper(const std::string &data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
  static const char *hex = "0123456789ABCDEF";
  std::string s;
  for (unsigned i = 0; i < len; ++i) s += {hex[d[i] >> 4], hex[d[i] & 15]};
  return s;
}

// A log service that checks the signature, decodes each upload and can hold
// an answer until released.
class FakeLogService {
 public:
  explicit FakeLogService(std::string secret) : secret_(std::move(secret)) {
    http_.server.Post("/logstores/tts/shards/lb", [this](const httplib::Request &req, httplib::Response &res) {
      {
        std::unique_lock lock(mu_);
        ++inFlight_;
        maxInFlight_ = std::max(maxInFlight_, inFlight_);
        cv_.wait(lock, [this] { return !hold_; });
      }
      Upload u = decode(req);
      std::lock_guard lock(mu_);
      uploads_.push_back(std::move(u));
      --inFlight_;
      cv_.notify_all();
      res.status = 200;
    });
    http_.start();
  }
  ~FakeLogService() { release(); }
  std::string endpoint() const { return http_.url("localhost"); }
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Waits until `n` uploads arrived.
  std::vector<Upload> waitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return uploads_.size() >= n; });
    return uploads_;
  }
  int maxInFlight() {
    std::lock_guard lock(mu_);
    return maxInFlight_;
  }

 private:
  Upload decode(const httplib::Request &req) {
    Upload u;
    u.host = req.get_header_value("Host");
    std::vector<std::string> logHeaders;
    for (const auto &[k, v] : req.headers) {
      std::string lower = k;
      for (auto &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.rfind("x-log-", 0) == 0) logHeaders.push_back(lower + ":" + v);
    }
    std::sort(logHeaders.begin(), logHeaders.end());
    std::string toSign = "POST\n" + md5Upper(req.body) + "\n" + req.get_header_value("Content-Type") + "\n" +
                         req.get_header_value("Date") + "\n";
    for (const auto &h : logHeaders) toSign += h + "\n";
    toSign += req.path;
    u.signatureOk = req.get_header_value("Content-MD5") == md5Upper(req.body) &&
                    req.get_header_value("Authorization") == "LOG test-key-id:" + hmacB64(secret_, toSign);
    const int raw = std::stoi(req.get_header_value("x-log-bodyrawsize"));
    std::string group(static_cast<size_t>(raw), '\0');
    if (LZ4_decompress_safe(req.body.data(), group.data(), static_cast<int>(req.body.size()), raw) != raw) return u;
    for (const auto &[f, log] : fields(group)) {
      if (f != 1) continue;
      std::vector<std::pair<std::string, std::string>> contents;
      for (const auto &[g, content] : fields(log)) {
        if (g != 2) continue;
        auto kv = fields(content);
        contents.emplace_back(kv.at(0).second, kv.at(1).second);
      }
      u.records.push_back(std::move(contents));
    }
    return u;
  }

  std::string secret_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  std::vector<Upload> uploads_;
  testing::LoopbackHttp http_;  // last: stops before the members its handlers use
};

inline TelemetrySettings settingsFor(const FakeLogService &s) {
  TelemetrySettings t;
  t.endpoint = s.endpoint();
  t.accessKeyId = "test-key-id";
  t.accessKeySecret = "test-secret-of-thirty-chars-xx";
  t.window = "pellapp-test";
  return t;
}

// The attribute with the number fields `names` of "msg" taken out (times that
// vary from run to run); a missing or non-numeric field fails the test.
inline std::string withoutNumbers(const std::string &attribute, const std::vector<std::string> &names) {
  auto j = nlohmann::ordered_json::parse(attribute);
  for (const auto &n : names) {
    EXPECT_TRUE(j["msg"][n].is_number()) << n << " in " << attribute;
    j["msg"].erase(n);
  }
  return j.dump();
}

// Installs a real telemetry client that uploads to a fake log service for
// the life of the object; events() answers what arrived.
class TelemetryCapture {
 public:
  TelemetryCapture() : service_("test-secret-of-thirty-chars-xx") {
    installTracker(makeTracker(settingsFor(service_), "capture"));
  }
  ~TelemetryCapture() { installTracker(nullptr); }
  // (Activity, Attribute) of every record once `n` uploads arrived (or after
  // ten seconds), in arrival order.
  std::vector<std::pair<std::string, std::string>> events(size_t n) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &u : service_.waitFor(n))
      for (const auto &r : u.records) out.emplace_back(r.at(1).second, r.at(0).second);
    return out;
  }
  // The attributes of the events named `name` that arrived among the first
  // `uploads` uploads, in arrival order.
  std::vector<std::string> attributes(size_t uploads, const std::string &name) {
    std::vector<std::string> out;
    for (const auto &[n, a] : events(uploads))
      if (n == name) out.push_back(a);
    return out;
  }
  FakeLogService &service() { return service_; }

 private:
  FakeLogService service_;
};

}  // namespace pell::testing
