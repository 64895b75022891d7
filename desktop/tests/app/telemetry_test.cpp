#include "app/telemetry.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <lz4.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "base/base64.h"
#include "base/json.h"
#include "shell/bindings.h"

namespace pell {
namespace {

// Collects what the builders send.
class RecordingTracker final : public Tracker {
 public:
  // Both overrides append to one vector under one mutex, so events from either path land in call
  // order and the test reads them only after every call has returned.
  void track(const std::string &name, const std::string &attribute) override {
    std::lock_guard lock(mu);
    events.push_back({name, attribute});
  }
  // The time limit is ignored here: a batch is recorded at once, each event in its batch order.
  void sendBatchSync(const std::vector<TelemetryEvent> &batch, std::chrono::milliseconds) override {
    std::lock_guard lock(mu);
    for (const auto &e : batch) events.push_back(e);
  }
  std::mutex mu;
  std::vector<TelemetryEvent> events;
};

class TelemetryEvents : public ::testing::Test {
 protected:
  // Ownership moves to installTracker, so rec is a borrowed pointer that stays valid only until
  // TearDown installs nullptr in its place.
  void SetUp() override {
    auto r = std::make_unique<RecordingTracker>();
    rec = r.get();
    installTracker(std::move(r));
  }
  void TearDown() override { installTracker(nullptr); }
  RecordingTracker *rec = nullptr;
};

// Lines "Event<TAB>attribute" of the golden file.
std::vector<std::pair<std::string, std::string>> golden() {
  // Without PELL_SOURCE_DIR the path is relative to the working directory; an unreadable file
  // yields an empty list, which then fails the size check instead of passing.
  const char *src = std::getenv("PELL_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") + "/desktop/tests/app/fixtures/telemetry_events.tsv");
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto tab = line.find('\t');
    // A line without a tab gives npos: substr(0, npos) is the whole line and npos + 1 wraps to 0,
    // so both name and attribute become the whole line.
    out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

// The calls run in a fixed order, first through the bindings by operation name with JSON array
// arguments, then the direct builders, and the recorded sequence must match the golden file in
// exactly that order.
TEST_F(TelemetryEvents, EveryBuilderWritesItsFieldsInOrder) {
  App app;
  Bindings b;
  bindTelemetry(b);
  auto call = [&](const std::string &op, json args) {
    const Bindings::Handler *h = b.find(op);
    // ASSERT inside a lambda returns from the lambda only, so a missing operation is reported with
    // its name and the test goes on to fail at the count.
    ASSERT_NE(h, nullptr) << op;
    (*h)(app, args);
  };
  call("TrackParagraphTTSStart", {"en", 120});
  call("TrackParagraphTTSComplete", {"success", "", 0, 1.25});
  // The text holds a quote and a newline, so its golden line shows how the attribute escapes both.
  call("TrackTTSGeneration", {"file", "native", "system", "native", false, 42, 40, "en", "say \"hi\"\nnow", 0.5});
  call("TrackTaskTTSStart", {"batch", 3});
  call("TrackTaskTTSComplete", {"batch", "partial", "", 3, 2, 1, 12.5});
  call("TrackVoiceDesignStart", {"design", "manual", 1, 1.2, 0.8});
  call("TrackVoiceDesignComplete", {"design", "failed", "no candidates", 3});
  call("TrackModelEnableClicked", {"native,ostrel"});
  call("TrackWelcomeActionSelected", {"try_sample"});
  call("TrackModelDialogShown", {"init_new_user"});
  call("TrackCloneCreateStart", {"en"});
  call("TrackCloneCreateComplete", {"en", 7.75, "Qwen3"});
  call("TrackCloneCreateFailed", {"en", "ERR_VRFY_TIMEOUT"});
  trackHardwareInfo("AMD EPYC", "none", "24 GB", "");
  trackStartModelDownload("ostrel", "Ostrel", 123456789, "huggingface");
  trackModelDownloadSuccess("ostrel", "Ostrel", 123456789, 12.5, 9876543.21);
  trackModelDownloadFailed("ostrel", "Ostrel", "sha256 mismatch", 0.001);
  trackModelDownloadInterrupted("ostrel", "user_cancel");
  trackParagraphTTSSave("success", "");
  trackStartFileTTS("story.txt", 12);
  trackFileTTSComplete("story.txt", "success", "", 61.5, 2, 12, 0);
  trackSaveVoiceDesign("design", "success", "");
  trackTTSServerLaunch("success", "", 1765684800, 1830, "1.0.0", "ostrel", "system,ostrel", 0);
  trackTTSServerCrashed(-9, "1.0.0");
  trackTTSEngineLoadFailed("qwen3", "1.0.0");
  sendExitBatch(3600, {"kokoro-82M"});

  const auto want = golden();
  // The count is asserted first so the loop never indexes past the recorded events; each mismatch
  // names its index or its event.
  ASSERT_EQ(rec->events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(rec->events[i].name, want[i].first) << i;
    EXPECT_EQ(rec->events[i].attribute, want[i].second) << want[i].first;
  }
}

TEST(TelemetryAttribute, ValuesAndNesting) {
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, TelemetryValue>> fields;
    const char *want;
  };
  const Case cases[] = {
      {"doubles plain",
       {{"a", 3.0}, {"b", 0.25}, {"c", 1e21}, {"d", 1e-7}},
       R"({"msg":{"a":3,"b":0.25,"c":1000000000000000000000,"d":0.0000001}})"},
      {"not finite is 0", {{"a", std::nan("")}, {"b", -0.0}}, R"({"msg":{"a":0,"b":0}})"},
      {"later dotted fields join their object",
       {{"p.x", int64_t{1}}, {"q", true}, {"p.y", std::string("z")}},
       R"({"msg":{"p":{"x":1,"y":"z"},"q":true}})"},
      {"escapes", {{"t", std::string("a\"b\\c\n\x01")}}, R"({"msg":{"t":"a\"b\\c\n\u0001"}})"},
      {"no fields", {}, R"({"msg":{}})"},
  };
  for (const auto &c : cases) EXPECT_EQ(telemetryAttribute(c.fields), c.want) << c.name;
}

// ---- the client against a loopback log service
// ---------------------------------

uint64_t readVarint(const std::string &s, size_t &i) {
  // Decodes a base-128 varint starting at i and leaves i just after it: seven bits per byte, low
  // group first, a set high bit meaning more follows. Bytes 0x96 0x01 give 0x16 | 1 << 7 = 150. It
  // stops at the end of the string even in mid-value.
  uint64_t v = 0;
  for (int shift = 0; i < s.size(); shift += 7) {
    const auto b = static_cast<unsigned char>(s[i++]);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}

// Field number -> values of length-delimited fields (and varints as text).
std::vector<std::pair<int, std::string>> fields(const std::string &s) {
  // Each tag is field number << 3 | wire type. Type 0 is read as a varint and kept as decimal
  // text; any other type is read as a length followed by that many bytes. Tag byte 0x0A is field
  // 1, type 2.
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

// One POST as the fake saw it; records holds each log's (key, value) contents in their wire order.
struct Upload {
  std::vector<std::vector<std::pair<std::string, std::string>>> records;  // contents per record
  bool signatureOk = false;
  std::string host;
};

// The raw HMAC-SHA1 digest of data under key, base64-encoded, as the Authorization header carries
// it.
std::string hmacB64(const std::string &key, const std::string &data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
       data.size(), mac, &len);
  return base64::encode(std::string(reinterpret_cast<const char *>(mac), len));
}

// Two uppercase hex digits per digest byte, high nibble first, in the form Content-MD5 is compared
// against.
std::string md5Upper(const std::string &data) {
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
  // Binding before listening gives the port before the server thread starts, and the spin on
  // is_running makes endpoint() usable as soon as the constructor returns.
  explicit FakeLogService(std::string secret) : secret_(std::move(secret)) {
    server_.Post("/logstores/tts/shards/lb", [this](const httplib::Request &req, httplib::Response &res) {
      {
        std::unique_lock lock(mu_);
        // The handler counts itself in flight before it waits on hold_, so uploads sent while the
        // service is held show up as overlapping in maxInFlight_.
        ++inFlight_;
        maxInFlight_ = std::max(maxInFlight_, inFlight_);
        cv_.wait(lock, [this] { return !hold_; });
      }
      // Decoding runs outside the lock; the push, the in-flight decrement and notify_all then wake
      // waitFor.
      Upload u = decode(req);
      std::lock_guard lock(mu_);
      uploads_.push_back(std::move(u));
      --inFlight_;
      cv_.notify_all();
      res.status = 200;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Releasing first lets any handler blocked on hold_ finish, so stop() and join() are not left
  // waiting on it.
  ~FakeLogService() {
    release();
    server_.stop();
    thread_.join();
  }
  std::string endpoint() const { return "http://localhost:" + std::to_string(port_); }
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
    // Waits up to ten seconds, then returns a copy of every upload so far in arrival order,
    // whether or not n were reached; waitFor(0) returns at once.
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
    // The string to sign is, one per line: POST, the body's uppercase MD5, Content-Type, Date,
    // each x-log- header lowercased as name:value in sorted order, and then the path. The
    // signature holds only when Content-MD5 matches the body and Authorization is LOG, the fixed
    // key id and the HMAC of that string under the service's secret.
    std::string toSign = "POST\n" + md5Upper(req.body) + "\n" + req.get_header_value("Content-Type") + "\n" +
                         req.get_header_value("Date") + "\n";
    for (const auto &h : logHeaders) toSign += h + "\n";
    toSign += req.path;
    u.signatureOk = req.get_header_value("Content-MD5") == md5Upper(req.body) &&
                    req.get_header_value("Authorization") == "LOG test-key-id:" + hmacB64(secret_, toSign);
    // x-log-bodyrawsize is the decompressed length; unless LZ4 yields exactly that many bytes, the
    // upload is kept with its signature result and no records.
    const int raw = std::stoi(req.get_header_value("x-log-bodyrawsize"));
    std::string group(static_cast<size_t>(raw), '\0');
    if (LZ4_decompress_safe(req.body.data(), group.data(), static_cast<int>(req.body.size()), raw) != raw) return u;
    // Field 1 of the group is a log, field 2 of a log is a content, and a content's first two
    // fields are its key and value; every other field is skipped.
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
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  std::vector<Upload> uploads_;
};

// The secret matches the one each test gives FakeLogService, so correctly signed uploads pass; the
// window is checked in the records.
TelemetrySettings settingsFor(const FakeLogService &s) {
  TelemetrySettings t;
  t.endpoint = s.endpoint();
  t.accessKeyId = "test-key-id";
  t.accessKeySecret = "test-secret-of-thirty-chars-xx";
  t.window = "pellapp-test";
  return t;
}

// Two tracked events and one batch of three must arrive as three uploads, never two at once;
// because uploads go one at a time, the batch is the third.
TEST(TelemetryClient, UploadsSignedRecordsOneAtATime) {
  FakeLogService service("test-secret-of-thirty-chars-xx");
  auto tracker = makeTracker(settingsFor(service), "abc123");
  ASSERT_NE(tracker, nullptr);
  tracker->track("First", R"({"msg":{"n":1}})");
  tracker->track("Second", R"({"msg":{"n":2}})");
  tracker->sendBatchSync({{"A", "{}"}, {"B", "{}"}, {"C", "{}"}}, std::chrono::seconds(10));
  const auto uploads = service.waitFor(3);
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(service.maxInFlight(), 1);
  for (const auto &u : uploads) {
    EXPECT_TRUE(u.signatureOk);
    EXPECT_EQ(u.host.substr(0, 17), "vostra.localhost:");
  }
  const auto &first = uploads[0].records.at(0);
  ASSERT_EQ(first.size(), 5u);
  // The record contents come in a fixed order: Attribute, the event name, the id in braces, Window
  // and Timestamp, whose value varies and is not compared.
  EXPECT_EQ(first[0], (std::pair<std::string, std::string>{"Attribute", R"({"msg":{"n":1}})"}));
  EXPECT_EQ(first[1].second, "First");
  EXPECT_EQ(first[2], (std::pair<std::string, std::string>{"GenerateUuid", "{abc123}"}));
  EXPECT_EQ(first[3], (std::pair<std::string, std::string>{"Window", "pellapp-test"}));
  EXPECT_EQ(first[4].first, "Timestamp");
  // The batch is one upload with its records in order.
  ASSERT_EQ(uploads[2].records.size(), 3u);
  EXPECT_EQ(uploads[2].records[0][1].second, "A");
  EXPECT_EQ(uploads[2].records[2][1].second, "C");
}

TEST(TelemetryClient, ExitBatchWaitsNoLongerThanItsLimit) {
  FakeLogService service("test-secret-of-thirty-chars-xx");
  // Holding keeps the handler from answering, so only the 200 ms limit lets sendBatchSync return.
  service.hold();
  auto tracker = makeTracker(settingsFor(service), "abc123");
  tracker->sendBatchSync({{"ExitAppInfo", "{}"}}, std::chrono::milliseconds(200));
  // It returned while the service still holds the upload.
  EXPECT_TRUE(service.waitFor(0).empty());
  service.release();
  // After release the held upload completes, which shows it was sent and only its answer was
  // pending.
  EXPECT_EQ(service.waitFor(1).size(), 1u);
}

TEST(TelemetryClient, NothingWithoutSettingsOrEvents) {
  // Default settings yield no tracker at all.
  EXPECT_EQ(makeTracker(TelemetrySettings{}, "id"), nullptr);
  FakeLogService service("test-secret-of-thirty-chars-xx");
  auto tracker = makeTracker(settingsFor(service), "abc123");
  // An empty batch is expected to send nothing, and the later track must still be delivered.
  tracker->sendBatchSync({}, std::chrono::seconds(5));
  tracker->track("Only", "{}");
  EXPECT_EQ(service.waitFor(1).size(), 1u);
}

}  // namespace
}  // namespace pell
