// Tests of usage telemetry events.
#include "core/telemetry.h"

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

#include "base/base64.h"
#include "base/json.h"
#include "core/app.h"
#include "core/bindings.h"
#include "support/fake_log_service.h"

namespace pell {
namespace {

using testing::FakeLogService;
using testing::fields;
using testing::settingsFor;

// Collects what the builders send.
class RecordingTracker final : public Tracker {
 public:
  // The mutex lets single events and batches arrive from any thread and still append whole
  // entries. The test reads events only after every call has returned.
  void track(const std::string &name, const std::string &attribute) override {
    std::lock_guard lock(mu);
    events.push_back({name, attribute});
  }
  // The time limit is ignored here. Batch events are appended at once in batch order, behind any
  // earlier single events, so the golden comparison sees one flat sequence.
  void sendBatchSync(const std::vector<TelemetryEvent> &batch, std::chrono::milliseconds) override {
    std::lock_guard lock(mu);
    for (const auto &e : batch) events.push_back(e);
  }
  std::mutex mu;
  std::vector<TelemetryEvent> events;
};

// Each test installs a fresh recorder as the global tracker. TearDown installs nullptr, so later
// tests no longer report into this recorder.
class TelemetryEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = std::make_unique<RecordingTracker>();
    // The raw pointer is taken before the move, because r is empty once it has been handed to
    // installTracker.
    rec = r.get();
    installTracker(std::move(r));
  }
  void TearDown() override { installTracker(nullptr); }
  RecordingTracker *rec = nullptr;
};

// Lines "Event<TAB>attribute" of the golden file.
std::vector<std::pair<std::string, std::string>> golden() {
  // The fixture is found under PELL_SOURCE_DIR when that is set, and otherwise relative to the
  // working directory. A missing file gives an empty list, which then fails the size check against
  // the recorded events.
  const char *src = std::getenv("PELL_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") + "/desktop/tests/core/fixtures/telemetry_events.tsv");
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string line; std::getline(in, line);) {
    // Blank lines and lines starting with # are comments in the golden file and give no entry.
    if (line.empty() || line[0] == '#') continue;
    // Only the first tab splits the line, so any later tabs stay inside the attribute.
    auto tab = line.find('\t');
    out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

// Every entry point is called once: first the bound operations by name, then the direct builders.
// The recorded sequence is compared with the golden file position by position, so the golden lines
// must follow exactly this call order.
TEST_F(TelemetryEvents, EveryBuilderWritesItsFieldsInOrder) {
  App app;
  Bindings b;
  bindTelemetry(b);
  // The lambda returns void so ASSERT_NE can be used inside it. A missing binding ends only that
  // one call, not the whole test.
  auto call = [&](const std::string &op, json args) {
    const Bindings::Handler *h = b.find(op);
    ASSERT_NE(h, nullptr) << op;
    (*h)(app, args);
  };
  call("TrackParagraphTTSStart", {"en", 120});
  call("TrackParagraphTTSComplete", {"success", "", 0, 1.25});
  // The last text carries a quote and a newline, so the golden line pins how both are escaped in
  // the attribute.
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
  // The sizes are checked first, so the index loop cannot read past either vector.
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
  // Integral doubles print without a fraction, and very large or tiny ones print in plain digits
  // rather than exponent form. NaN and negative zero become 0. Dotted names build one nested
  // object even when another field sits between them.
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

TEST(TelemetryClient, UploadsSignedRecordsOneAtATime) {
  // The fake service checks each upload's signature against this secret.
  FakeLogService service("test-secret-of-thirty-chars-xx");
  auto tracker = makeTracker(settingsFor(service), "abc123");
  ASSERT_NE(tracker, nullptr);
  tracker->track("First", R"({"msg":{"n":1}})");
  tracker->track("Second", R"({"msg":{"n":2}})");
  // The two single events and the three-record batch make three uploads in all.
  tracker->sendBatchSync({{"A", "{}"}, {"B", "{}"}, {"C", "{}"}}, std::chrono::seconds(10));
  const auto uploads = service.waitFor(3);
  ASSERT_EQ(uploads.size(), 3u);
  // At most one upload is open at a time, so the client sends them strictly one after another.
  EXPECT_EQ(service.maxInFlight(), 1);
  for (const auto &u : uploads) {
    EXPECT_TRUE(u.signatureOk);
    // 17 is the length of the host prefix including its colon, so only the port after it may vary.
    EXPECT_EQ(u.host.substr(0, 17), "vostra.localhost:");
  }
  const auto &first = uploads[0].records.at(0);
  // Each record is a list of key/value pairs in a fixed order: Attribute, the event name,
  // GenerateUuid with the given id in braces, Window, Timestamp.
  ASSERT_EQ(first.size(), 5u);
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
  // While held, the service leaves uploads unanswered, so only the 200 ms limit can end
  // sendBatchSync.
  service.hold();
  auto tracker = makeTracker(settingsFor(service), "abc123");
  tracker->sendBatchSync({{"ExitAppInfo", "{}"}}, std::chrono::milliseconds(200));
  // It returned while the service still holds the upload.
  EXPECT_TRUE(service.waitFor(0).empty());
  service.release();
  // After release the held upload still completes: the limit ends only the wait, not the send.
  EXPECT_EQ(service.waitFor(1).size(), 1u);
}

TEST(TelemetryClient, NothingWithoutSettingsOrEvents) {
  // Default settings give no tracker at all.
  EXPECT_EQ(makeTracker(TelemetrySettings{}, "id"), nullptr);
  FakeLogService service("test-secret-of-thirty-chars-xx");
  auto tracker = makeTracker(settingsFor(service), "abc123");
  // The empty batch is expected to send nothing, so the one upload counted comes from the later
  // track call.
  tracker->sendBatchSync({}, std::chrono::seconds(5));
  tracker->track("Only", "{}");
  EXPECT_EQ(service.waitFor(1).size(), 1u);
}

}  // namespace
}  // namespace pell
