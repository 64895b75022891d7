// The model download worker against two loopback mirrors: tiers over variants,
// fail-over, hard links, packs, records before completion, cancel and resume.
#include "models/download_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "base/file_digest.h"
#include "core/bindings.h"
#include "documents/source_document.h"
#include "models/voice_packs.h"
#include "support/catalogue_fixture.h"
#include "support/fake_log_service.h"
#include "support/fake_mirror.h"
#include "support/small_disk.h"
#include "support/speech_support.h"
#include "support/zip_builder.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeMirror;
using testing::SmallDisk;

// Records events; on "model:download-complete" it also notes whether the
// install record was already written.
struct Events : testing::EventLog {
  // Runs when "model:download-complete" is emitted, before the event is logged. A test can
  // therefore inspect the database at the moment completion is announced.
  std::function<void()> onComplete;
  std::function<void(const std::string&, const json&)> onEvent;  // on the worker's thread, before it is logged
  // Both hooks run before the base class records the event, so a hook never sees its own event in
  // the log.
  void emit(const std::string& e, const json& p) override {
    if (e == "model:download-complete" && onComplete) onComplete();
    if (onEvent) onEvent(e, p);
    EventLog::emit(e, p);
  }
  // Payloads of every logged event with this name, in emission order, taken from a snapshot so the
  // worker thread can keep emitting.
  std::vector<json> all(const std::string& name) {
    std::vector<json> out;
    for (auto& [e, p] : snapshot())
      if (e == name) out.push_back(p);
    return out;
  }
  // Event names in order, without the progress events, because how many of those arrive depends on
  // timing.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& [e, p] : snapshot())
      if (e != "model:download-progress") out.push_back(e);
    return out;
  }
};

// Builds a mirror tree on disk with two variants of model tm that share one file, plus a
// voice-pack archive. FakeMirror serves that tree under two prefixes, so the requests log shows
// paths like /m1/... and /m2/.... The timings are shortened so that retries, stalls and progress
// throttling all finish in test time.
class DownloadWorkerTest : public testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    src = tmp_ / "mirror";
    auto put = [&](const std::string& rel, const std::string& data) {
      stdfs::create_directories((src / rel).parent_path());
      std::ofstream(src / rel, std::ios::binary) << data;
    };
    // shared.bin has the same bytes in both variants, which lets the worker fetch it once and link
    // the second copy.
    put("tm/base/shared.bin", shared);
    put("tm/base/b.bin", b);
    put("tm/custom/shared.bin", shared);
    put("tm/custom/c.bin", c);
    // The archive holds the directory and the voice list that the manifest's installedProbe looks
    // for, so a successful extraction counts as an installed pack.
    testing::makeZip(src / "packs/ostrel.zip",
                     {{"data_ostrel/", ""}, {"data_ostrel/ostrel_tts_voice_list.json", R"({"data":[]})"}});
    mirror = std::make_unique<FakeMirror>(src);
    app.ctx = &events;
    // Retries pause 50 ms, a transfer idle for 1 s counts as stalled, and progress goes out at
    // most once per 50 ms.
    timings.retryPause = std::chrono::milliseconds(50);
    timings.limits.stall = std::chrono::milliseconds(1000);
    timings.progressGap = std::chrono::milliseconds(50);
    // The folder is not created here. The disk-space test relies on that when it expects no folder
    // after a refusal.
    folder = tmp_ / "dl";
  }
  void TearDown() override {
    // Waits for any worker thread to end before the mirror is destroyed, so no transfer is left
    // talking to a server that is gone.
    EXPECT_TRUE(waitForDownloads(std::chrono::seconds(20)));
    mirror.reset();
    CatalogueTest::TearDown();
  }

  // A manifest file entry whose size and sha256 come from the data itself, so the worker can
  // verify what it receives.
  json file(const std::string& path, const std::string& data) {
    return json{{"path", path}, {"size", data.size()}, {"sha256", digest::bytesSha256(data)}};
  }
  // One model, tm, needs the pack ostrel. Each variant maps a remote directory to a local one, and
  // the standard tier lists shared.bin under both variants. The pack names its archive per mirror,
  // along with the archive's size and hash, and the subfolder and file whose presence counts as
  // installed. The mirror URLs come from the running FakeMirror, so the manifest is rebuilt per
  // call.
  Manifest manifest() {
    const std::string zip = testing::fileBytes(src / "packs/ostrel.zip");
    json m = {
        {"version", "t"},
        {"mirrors", {{"m1", mirror->base("m1")}, {"m2", mirror->base("m2")}}},
        {"defaultMirror", "m1"},
        {"models",
         {{"tm",
           {{"label", "Test model"},
            {"requires", {"ostrel"}},
            {"variants",
             {{"base", {{"remoteDir", "tm/base"}, {"localDir", "tm-base"}}},
              {"custom", {{"remoteDir", "tm/custom"}, {"localDir", "tm-custom"}}}}},
            {"tiers",
             {{"standard",
               {{"variantFiles",
                 {{"custom", {file("shared.bin", shared), file("c.bin", c)}},
                  {"base", {file("shared.bin", shared), file("b.bin", b)}}}}}}}}}}}},
        {"voicePacks",
         {{"ostrel",
           {{"remoteFiles", {{"m1", "packs/ostrel.zip"}, {"m2", "packs/ostrel.zip"}}},
            {"size", zip.size()},
            {"sha256", digest::bytesSha256(zip)},
            {"installedProbe", {{"subdir", "voices/data_ostrel"}, {"files", {"ostrel_tts_voice_list.json"}}}}}}}}};
    return parseManifest(m.dump());
  }
  // downloadModel starts the worker and returns. Callers wait for the outcome with finish(). The
  // source "download_button" shows up in the StartModelDownload telemetry.
  void start(const std::string& tier = "standard", const std::string& mirrorId = "m1") {
    downloadModel(app, DownloadRequest{"tm", tier, mirrorId, folder.string(), false, false, "download_button"},
                  manifest(), timings);
  }
  // Waits for the download's last event and answers its name.
  std::string finish() {
    // Holds the last terminal event seen. Scanning the whole list each time means an earlier run's
    // terminal event must be cleared before a new start.
    std::string last;
    testing::waitUntil(
        [&] {
          for (auto& n : events.names())
            if (n == "model:download-complete" || n == "model:download-error" || n == "model:download-cancelled")
              last = n;
          return !last.empty();
        },
        std::chrono::seconds(20));
    // Waiting for the worker to end, and not only for its last event, keeps the next start from
    // being refused as already in progress.
    EXPECT_TRUE(waitForDownloads(std::chrono::seconds(20)));
    return last;
  }
  // Request paths in the order the mirror received them, each with its mirror prefix.
  std::vector<std::string> fetched() {
    std::vector<std::string> out;
    for (auto& r : mirror->requests()) out.push_back(r["path"].get<std::string>());
    return out;
  }
  // Equal inode numbers for two paths show that one file is hard-linked to the other.
  ino_t inode(const stdfs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  }

  // Each file's bytes come from a different seed (200000, 150000 and 120000 bytes), so no two
  // files can pass for each other.
  const std::string shared = testing::noiseBytes(200000, 1), b = testing::noiseBytes(150000, 2),
                    c = testing::noiseBytes(120000, 3);
  stdfs::path src, folder;
  std::unique_ptr<FakeMirror> mirror;
  Events events;
  App app;
  DownloadTimings timings;
};

// One full download, then checks on order, linking, pack install, events, hashes, and a second run
// that needs nothing.
TEST_F(DownloadWorkerTest, TierFilesLinksPackThenRecordsThenComplete) {
  // Set from inside the completion hook, so it proves the model_paths row with the folder and
  // mirror m1 already exists when "complete" is emitted.
  bool recordedBeforeComplete = false;
  events.onComplete = [&] {
    auto rows = sql("SELECT download_path, download_mirror FROM model_paths WHERE model_id = 'tm'");
    recordedBeforeComplete = rows.size() == 1 && rows[0][0] == folder.string() && rows[0][1] == "m1";
  };
  start();
  ASSERT_EQ(finish(), "model:download-complete");
  EXPECT_TRUE(recordedBeforeComplete);

  // base first; the shared file is fetched once and linked into the other variant.
  EXPECT_EQ(fetched(), (std::vector<std::string>{"/m1/tm/base/shared.bin", "/m1/tm/base/b.bin", "/m1/tm/custom/c.bin",
                                                 "/m1/packs/ostrel.zip"}));
  // The custom variant's shared.bin was never requested from the mirror, yet it exists with the
  // right bytes as a link to the base copy.
  EXPECT_EQ(testing::fileBytes(folder / "tm-custom/shared.bin"), shared);
  EXPECT_EQ(inode(folder / "tm-custom/shared.bin"), inode(folder / "tm-base/shared.bin"));
  EXPECT_TRUE(stdfs::exists(folder / "voices/data_ostrel/ostrel_tts_voice_list.json"));
  // The pack's archive is gone once it has been extracted.
  EXPECT_FALSE(stdfs::exists(folder / "voices/data_ostrel.zip"));
  EXPECT_TRUE(stdfs::is_directory(folder / "tm-custom/embeddings"));

  // Only two non-progress events occur: the pack's installation announces new voices, and then the
  // model completes.
  EXPECT_EQ(events.names(), (std::vector<std::string>{"voices:updated", "model:download-complete"}));
  EXPECT_EQ(events.all("model:download-complete").back(), "tm");
  auto progress = events.all("model:download-progress");
  ASSERT_FALSE(progress.empty());
  // The last progress event for file index 4, the last model file counted in the tier's four
  // entries, shared.bin being listed twice. If there is none, this falls back to the first event
  // so the checks below fail instead of reading nothing.
  const json& lastModelFile = [&]() -> const json& {
    for (auto it = progress.rbegin(); it != progress.rend(); ++it)
      if ((*it)["fileIndex"] == 4) return *it;
    return progress.front();
  }();
  EXPECT_EQ(lastModelFile["bytesDown"], lastModelFile["bytesTotal"]);
  EXPECT_DOUBLE_EQ(lastModelFile["overallPct"].get<double>(), 100.0);
  // Pack progress comes after all model progress and restarts the file index at 0.
  EXPECT_EQ(progress.back()["fileName"], "data_ostrel.zip");
  EXPECT_EQ(progress.back()["fileIndex"], 0);
  // The progress payload keeps its fields in this exact order, not sorted, and the page receives
  // them that way.
  std::vector<std::string> keys;
  for (auto& [k, v] : progress.front().items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"modelId", "tier", "fileName", "fileIndex", "fileCount", "bytesDown",
                                            "bytesTotal", "overallPct"}));
  // Three distinct files were verified, so the linked copy of shared.bin adds no fourth hash row.
  EXPECT_EQ(sql("SELECT count(*) FROM model_file_hashes")[0][0], "3");

  // A second run finds everything in place: no transfer at all.
  mirror->reset();
  events.events.clear();
  start();
  ASSERT_EQ(finish(), "model:download-complete");
  EXPECT_TRUE(fetched().empty());
}

// b.bin fails on m1 every time. The worker makes two attempts there, each reported as a retry, and
// then switches to m2 for b.bin and for every file after it.
TEST_F(DownloadWorkerTest, FailsOverToTheOtherMirrorAndStaysThere) {
  mirror->fault("/m1/tm/base/b.bin", {{"status", 404}});
  start();
  ASSERT_EQ(finish(), "model:download-complete");
  auto retries = events.all("model:download-retry");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0],
            (json{{"modelId", "tm"}, {"file", "b.bin"}, {"attempt", 1}, {"maxAttempts", 2}, {"error", "HTTP 404"}}));
  EXPECT_EQ(retries[1]["attempt"], 2);
  EXPECT_EQ(fetched(), (std::vector<std::string>{"/m1/tm/base/shared.bin", "/m1/tm/base/b.bin", "/m1/tm/base/b.bin",
                                                 "/m2/tm/base/b.bin", "/m2/tm/custom/c.bin", "/m2/packs/ostrel.zip"}));
  // The mirror that finished the download is the one recorded, not the one requested.
  EXPECT_EQ(sql("SELECT download_mirror FROM model_paths WHERE model_id = 'tm'")[0][0], "m2");

  // The recorded mirror is used first next time, whatever the request names.
  stdfs::remove(folder / "tm-custom/c.bin");
  mirror->reset();
  events.events.clear();
  start("standard", "m1");
  ASSERT_EQ(finish(), "model:download-complete");
  EXPECT_EQ(fetched(), std::vector<std::string>{"/m2/tm/custom/c.bin"});
}

// Another process holds the catalogue locked when the download ends: the
// folder record cannot be written, so the download ends with an error instead
// of "complete"; once the lock is gone a new request finds the files in place
// and writes the record.
TEST_F(DownloadWorkerTest, AFolderRecordThatCannotBeWrittenEndsWithAnError) {
  // A second connection to the same catalogue file. Its 10 s busy timeout lets it wait out the
  // worker's own writes before taking the lock.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dbFile().c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(holder, 10000);
  // -1 means the lock has not been tried yet. Otherwise this holds the SQLite result code of BEGIN
  // EXCLUSIVE, set on the worker's thread.
  std::atomic<int> locked{-1};
  events.onEvent = [&](const std::string& e, const json& p) {
    // The model files are in place once the pack's archive is being fetched.
    if (e == "model:download-progress" && p["fileName"] == "data_ostrel.zip" && locked == -1)
      locked = sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  };
  // The exclusive lock is held until after finish() returns, so the worker's attempt to write the
  // folder record can only fail.
  start();
  const std::string last = finish();
  // The lock is released before any ASSERT below could return early and leave the catalogue locked
  // for TearDown.
  sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  // The hook refers to a connection that is now closed, so it is removed before the next run.
  events.onEvent = nullptr;
  ASSERT_EQ(locked, SQLITE_OK);
  EXPECT_EQ(last, "model:download-error");
  EXPECT_TRUE(events.all("model:download-complete").empty());
  EXPECT_EQ(
      events.all("model:download-error"),
      (std::vector<json>{{{"modelId", "tm"}, {"error", "failed to record download folder: database is locked"}}}));
  EXPECT_TRUE(sql("SELECT * FROM model_paths WHERE model_id = 'tm'").empty());

  // With the lock gone, a new request finds every file verified in place, fetches nothing, and
  // writes the record.
  mirror->reset();
  events.events.clear();
  start();
  ASSERT_EQ(finish(), "model:download-complete");
  EXPECT_TRUE(fetched().empty());
  EXPECT_EQ(sql("SELECT download_path FROM model_paths WHERE model_id = 'tm'"), (testing::Rows{{folder.string()}}));
}

// Both mirrors refuse b.bin. Two attempts on each make four retry events, and the final error
// quotes the last mirror's failure.
TEST_F(DownloadWorkerTest, EveryMirrorFailingEndsWithAnErrorAndNoRecords) {
  mirror->fault("/m1/tm/base/b.bin", {{"status", 500}});
  mirror->fault("/m2/tm/base/b.bin", {{"status", 404}});
  start();
  ASSERT_EQ(finish(), "model:download-error");
  EXPECT_EQ(events.all("model:download-retry").size(), 4u);
  EXPECT_EQ(events.all("model:download-error").back(),
            (json{{"modelId", "tm"}, {"error", "download b.bin failed on all mirrors: HTTP 404"}}));
  EXPECT_TRUE(sql("SELECT * FROM model_paths WHERE model_id = 'tm'").empty());
  // Files verified before the failure stay on disk. The failing file leaves no final file.
  EXPECT_EQ(testing::fileBytes(folder / "tm-base/shared.bin"), shared);  // finished files stay
  EXPECT_FALSE(stdfs::exists(folder / "tm-base/b.bin"));
}

// A file of the right size but wrong content sits where base/shared.bin goes. The worker must
// detect the bad hash, fetch the file again, and link the custom copy only to good bytes.
TEST_F(DownloadWorkerTest, ABadFileOfTheRightSizeIsFetchedAgainAndNeverLinked) {
  stdfs::create_directories(folder / "tm-base");
  std::ofstream(folder / "tm-base/shared.bin", std::ios::binary) << testing::noiseBytes(shared.size(), 99);
  start();
  ASSERT_EQ(finish(), "model:download-complete");
  EXPECT_EQ(testing::fileBytes(folder / "tm-base/shared.bin"), shared);
  EXPECT_EQ(testing::fileBytes(folder / "tm-custom/shared.bin"), shared);
  EXPECT_EQ(fetched().front(), "/m1/tm/base/shared.bin");
}

TEST_F(DownloadWorkerTest, ASecondDownloadIsRefusedThenCancelAndResume) {
  // Only the first request for shared.bin is throttled, to about 100000 bytes/s in 4096-byte
  // chunks. Its 200000 bytes take roughly two seconds, leaving time to start again and to cancel,
  // while the resumed request runs at full speed.
  mirror->fault("/m1/tm/base/shared.bin", {{"rate", 100000}, {"chunk", 4096}, {"times", 1}});
  start();
  ASSERT_TRUE(
      testing::waitUntil([&] { return !events.all("model:download-progress").empty(); }, std::chrono::seconds(10)));
  // A second start for the same model is refused while the first is still running.
  try {
    start();
    ADD_FAILURE() << "second download accepted";
  } catch (const OpError& e) {
    EXPECT_STREQ(e.what(), "download already in progress for model tm");
  }
  EXPECT_EQ(activeDownloadIds(), std::vector<std::string>{"tm"});
  // The cancel ends the download as cancelled, not as an error, and leaves no active id.
  cancelDownload(app, "tm");
  ASSERT_EQ(finish(), "model:download-cancelled");
  EXPECT_EQ(events.all("model:download-cancelled").back(), "tm");
  EXPECT_TRUE(events.all("model:download-error").empty());
  EXPECT_TRUE(activeDownloadIds().empty());
  // The unfinished file never takes its final name, but its partial file is kept for resuming.
  EXPECT_FALSE(stdfs::exists(folder / "tm-base/shared.bin"));
  const auto kept = stdfs::file_size(partialPath(folder / "tm-base/shared.bin"));

  mirror->reset();
  events.events.clear();
  // The resumed request asks for the bytes from the kept partial's size onward, so nothing already
  // on disk is fetched again.
  start();
  ASSERT_EQ(finish(), "model:download-complete");
  auto log = mirror->requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["range"], "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(testing::fileBytes(folder / "tm-base/shared.bin"), shared);
}

TEST_F(DownloadWorkerTest, CancelDuringAPackIsReportedAsCancelled) {
  // The archive transfer stalls partway, which keeps the worker inside the pack step until the
  // cancel.
  mirror->fault("/m1/packs/ostrel.zip", {{"stallAfter", 10}});
  start();
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        for (auto& r : mirror->requests())
          if (r["path"] == "/m1/packs/ostrel.zip") return true;
        return false;
      },
      std::chrono::seconds(10)));
  // Cancelling while the pack is being fetched must report "cancelled" and emit no error, even
  // though the pack step is cut short.
  cancelDownload(app, "tm");
  ASSERT_EQ(finish(), "model:download-cancelled");
  EXPECT_TRUE(events.all("model:download-error").empty());
}

// A first download into a folder of the user's choice that ends before it
// completes (killed, or here cancelled) has its folder noted at its start, so
// the start-up sweep takes the staging folder a killed extraction left there,
// though the folder was never recorded as the model's.
TEST_F(DownloadWorkerTest, AnUnrecordedFolderIsSweptAtStart) {
  // The archive stalls so the worker is still inside the pack step when the staging folder is
  // planted and the cancel arrives.
  mirror->fault("/m1/packs/ostrel.zip", {{"stallAfter", 10}});
  start();
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        for (auto& r : mirror->requests())
          if (r["path"] == "/m1/packs/ostrel.zip") return true;
        return false;
      },
      std::chrono::seconds(10)));
  // A staging folder named the way an extraction's is named, left as if a killed extraction had
  // abandoned it.
  const stdfs::path left = folder / "voices" / ".extract.tmp-999999999-0-1";
  stdfs::create_directories(left / "data_ostrel");
  cancelDownload(app, "tm");
  ASSERT_EQ(finish(), "model:download-cancelled");
  // No folder record exists, so only the note taken at the download's start can lead the sweep to
  // this folder.
  EXPECT_TRUE(sql("SELECT * FROM model_paths WHERE model_id = 'tm'").empty());
  removeStalePackStaging();
  EXPECT_FALSE(stdfs::exists(left));
  EXPECT_TRUE(stdfs::exists(folder / "tm-base" / "b.bin"));  // nothing else goes
}

// A pack whose archive is refused leaves nothing of it behind, so the next
// download does not take the pack as present nor the model as complete.
TEST_F(DownloadWorkerTest, ARefusedPackLeavesNothingAndCountsAsMissing) {
  // Each case rebuilds the archive with the fault in it. The error names the refused entry.
  struct Case {
    const char* name;
    std::vector<testing::ZipEntry> entries;
    std::string error;
  };
  const std::string list = "data_ostrel/ostrel_tts_voice_list.json";
  const std::vector<Case> cases = {
      {"zip slip",
       {{list, R"({"data":[]})"}, {"../evil.txt", "x"}},
       "Voice pack download failed: extract: zip slip detected: ../evil.txt"},
      {"zip bomb",
       {{list, R"({"data":[]})"}, {"data_ostrel/zeros.bin", std::string(4 << 20, '\0')}},
       "Voice pack download failed: extract: zip bomb detected: data_ostrel/zeros.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(folder);
    testing::makeZip(src / "packs/ostrel.zip", c.entries);
    // A second run must download and refuse the archive again with the same error. That can only
    // happen if the first run left no extracted files and no archive to be taken as the pack.
    for (int run = 0; run < 2; ++run) {
      events.events.clear();
      start();
      ASSERT_EQ(finish(), "model:download-error");
      EXPECT_EQ(events.all("model:download-error").back(), (json{{"modelId", "tm"}, {"error", c.error}}));
      EXPECT_FALSE(stdfs::exists(folder / "voices/data_ostrel"));
      EXPECT_FALSE(stdfs::exists(folder / "evil.txt"));
      EXPECT_FALSE(stdfs::exists(folder / "voices/data_ostrel.zip"));  // it would be refused again
    }
  }
}

// A proxy that libcurl refuses is quoted in its error text: the page's retry
// and error events and the failure's telemetry carry it without its password.
TEST_F(DownloadWorkerTest, AProxysPasswordNeverReachesThePage) {
  // Sets or unsets environment variables and restores every earlier value, or its absence, when
  // the test ends. A null value unsets the variable.
  struct SavedEnv {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const char* name, const char* value) {
      const char* old = std::getenv(name);
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~SavedEnv() {
      for (auto& [k, v] : saved) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
    }
  } env;
  // The proxy's user part holds a password with a space in it, and the proxy points at the
  // mirror's loopback port.
  const std::string proxy = "http://alice:PW a1@127.0.0.1:" + std::to_string(mirror->port());
  env.set("HTTP_PROXY", proxy.c_str());
  // Both spellings of NO_PROXY are cleared so that nothing exempts the mirrors from the proxy.
  env.set("NO_PROXY", nullptr);
  env.set("no_proxy", nullptr);
  testing::TelemetryCapture telemetry;
  Manifest m = manifest();
  m.mirrors = {{"m1", "http://mirror.invalid/m1"}, {"m2", "http://mirror.invalid/m2"}};  // proxied: not loopback
  downloadModel(app, DownloadRequest{"tm", "standard", "m1", folder.string(), false, false, ""}, m, timings);
  ASSERT_EQ(finish(), "model:download-error");
  std::vector<std::string> shown;
  for (const json& r : events.all("model:download-retry")) shown.push_back(r["error"]);
  // The first file fails twice on each mirror, which makes four retry events, each with its own
  // error text.
  EXPECT_EQ(shown.size(), 4u);
  const std::string error = events.all("model:download-error").back()["error"];
  shown.push_back(error);
  for (const std::string& reason : telemetry.attributes(2, "ModelDownloadFailed")) shown.push_back(reason);
  // Four retries, the final error, and one telemetry reason: every place the error text is shown
  // is checked below.
  EXPECT_EQ(shown.size(), 6u);
  for (const std::string& text : shown) {
    // Neither the password nor the end of the user part before the host may appear in any of them.
    EXPECT_EQ(text.find("PW"), std::string::npos) << text;
    EXPECT_EQ(text.find("a1@"), std::string::npos) << text;
  }
  EXPECT_EQ(error.rfind("download shared.bin failed on all mirrors: ", 0), 0u) << error;
  // The proxy is still quoted, with its credentials replaced by ***.
  EXPECT_NE(error.find("http://***@127.0.0.1:" + std::to_string(mirror->port())), std::string::npos) << error;
}

TEST_F(DownloadWorkerTest, StartSuccessFailureAndCancelReachTelemetry) {
  testing::TelemetryCapture telemetry;
  // The size in telemetry counts shared.bin once per variant that lists it: 2 × 200000 + 150000 +
  // 120000 = 670000, though it is fetched only once.
  const std::string size = std::to_string(shared.size() * 2 + b.size() + c.size());
  start();
  ASSERT_EQ(finish(), "model:download-complete");
  EXPECT_EQ(telemetry.attributes(2, "StartModelDownload"),
            std::vector<std::string>{R"({"msg":{"modelId":"tm","modelName":"Test model","modelSize":)" + size +
                                     R"(,"source":"download_button"}})"});
  const auto success = telemetry.attributes(2, "ModelDownloadSuccess");
  ASSERT_EQ(success.size(), 1u);
  // The time and speed vary from run to run, so their numbers are stripped before comparing.
  EXPECT_EQ(testing::withoutNumbers(success[0], {"downloadTime", "speed"}),
            R"({"msg":{"modelId":"tm","modelName":"Test model","modelSize":)" + size + "}}");

  stdfs::remove_all(folder);
  events.events.clear();
  mirror->fault("/m1/tm/base/b.bin", {{"status", 500}});
  mirror->fault("/m2/tm/base/b.bin", {{"status", 404}});
  start();
  ASSERT_EQ(finish(), "model:download-error");
  const auto failed = telemetry.attributes(4, "ModelDownloadFailed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(
      testing::withoutNumbers(failed[0], {"downloadTime"}),
      R"({"msg":{"modelId":"tm","modelName":"Test model","reason":"download b.bin failed on all mirrors: HTTP 404"}})");

  // A cancel reports the user's interruption; a download still running at
  // shut-down goes into the exit batch, one upload after the session's event.
  stdfs::remove_all(folder);
  events.events.clear();
  mirror->reset();
  mirror->fault("/m1/tm/base/shared.bin", {{"rate", 100000}, {"chunk", 4096}, {"times", 1}});
  start();
  ASSERT_TRUE(
      testing::waitUntil([&] { return !events.all("model:download-progress").empty(); }, std::chrono::seconds(10)));
  // The exit batch is sent while the download is still running, with 42 as the session's duration,
  // so the batch carries an app_close interruption for tm.
  sendExitBatch(42, activeDownloadIds());
  cancelDownload(app, "tm");
  ASSERT_EQ(finish(), "model:download-cancelled");
  // Seven uploads: start and success, start and failure, the third start, the exit batch, and the
  // user_cancel interruption.
  const auto all = telemetry.service().waitFor(7);
  ASSERT_EQ(all.size(), 7u);
  std::vector<std::string> batch, interrupted;
  // Only the exit batch holds more than one record. A record's field 1 holds the event name and
  // field 0 its body.
  for (const auto& u : all) {
    if (u.records.size() > 1)
      for (const auto& r : u.records) batch.push_back(r.at(1).second + " " + r.at(0).second);
    else if (u.records.at(0).at(1).second == "ModelDownloadInterrupted")
      interrupted.push_back(u.records.at(0).at(0).second);
  }
  EXPECT_EQ(
      batch,
      (std::vector<std::string>{
          R"(ExitAppInfo {"msg":{"appVersion":"1.8.0","sessionDuration":42,"totalTTSGenerated":0,"totalFilesProcessed":0,"exitType":"normal"}})",
          R"(ModelDownloadInterrupted {"msg":{"modelId":"tm","reason":"app_close"}})"}));
  EXPECT_EQ(interrupted, std::vector<std::string>{R"({"msg":{"modelId":"tm","reason":"user_cancel"}})"});
}

// Progress goes out at most once per gap, besides the last event of each
// fetched file or archive, which always goes out: over the download's time that
// is at most time / gap + 1 events plus one per fetched file, however busy the
// machine is.
TEST_F(DownloadWorkerTest, ProgressAtMostOncePerGap) {
  // shared.bin arrives in 256-byte chunks at about 200000 bytes/s. That is roughly 780 chunks over
  // about one second, far more than the progress limit allows through.
  mirror->fault("/m1/tm/base/shared.bin", {{"rate", 200000}, {"chunk", 256}});
  const auto began = std::chrono::steady_clock::now();
  start();
  ASSERT_EQ(finish(), "model:download-complete");
  const auto took = std::chrono::steady_clock::now() - began;
  const auto n = events.all("model:download-progress").size();
  const auto fetchedFiles = fetched().size();
  // The download must really have taken about a second, or the bound below would prove nothing.
  ASSERT_GE(took, std::chrono::milliseconds(900));  // the slow file's chunks alone would be hundreds of events
  // With a 50 ms gap, one second allows 20 + 1 throttled events plus one final event for each of
  // the four fetched files, 25 in all.
  EXPECT_LE(n, static_cast<size_t>(took / timings.progressGap) + 1 + fetchedFiles);
}

TEST_F(DownloadWorkerTest, WhatIsLeftToFetchCountsFilesThereAndPartialDownloads) {
  const Manifest m = manifest();
  const ManifestModel& model = m.models.at("tm");
  const ManifestTier& tier = model.tiers.at("standard");
  // Unlike the telemetry size, the bytes left count shared.bin once: 470000 here.
  const auto all = static_cast<int64_t>(shared.size() + b.size() + c.size());  // shared.bin is fetched once
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // under the folder
    int64_t left;
  } cases[] = {
      {"nothing there", {}, all},
      {"a complete file", {{"tm-base/shared.bin", shared}}, all - static_cast<int64_t>(shared.size())},
      {"a partial download", {{"tm-base/b.bin.part", b.substr(0, 1000)}}, all - 1000},
      {"a file of another size counts for nothing", {{"tm-custom/c.bin", "short"}}, all},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(folder);
    for (const auto& [rel, data] : c.files) testing::writeText(folder / rel, data);
    EXPECT_EQ(bytesLeftToFetch(model, tier, folder), c.left) << c.what;
  }
}

// The refusal's two sizes never read alike while they differ.
TEST(DownloadSizes, TwoSizesThatDifferReadDifferently) {
  // distinctSizes starts at one decimal in a unit. It moves to two decimals, then to whole bytes,
  // until the two texts differ. Each value picks its own unit, so 2000 bytes reads as KB while
  // 1000 stays in bytes.
  const uint64_t MB = 1 << 20;
  const struct {
    uint64_t needs, free;
    const char* needsText;
    const char* freeText;
  } cases[] = {
      {348 * MB + MB * 3 / 10, 348 * MB, "348.3 MB", "348.0 MB"},              // both "348 MB" when rounded
      {348 * MB + MB / 50, 348 * MB + MB / 100, "348.02 MB", "348.01 MB"},     // two decimals
      {348 * MB + 2, 348 * MB + 1, "364904450 bytes", "364904449 bytes"},      // only bytes tell
      {5 * (uint64_t(1) << 30), 2 * (uint64_t(1) << 30), "5.0 GB", "2.0 GB"},  // apart already
      {2000, 1000, "2.0 KB", "1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.needs) + " " + std::to_string(c.free));
    EXPECT_EQ(distinctSizes(c.needs, c.free), std::make_pair(std::string(c.needsText), std::string(c.freeText)));
  }
}

TEST_F(DownloadWorkerTest, ADownloadTheDiskCannotHoldIsRefusedBeforeAnyByte) {
  Manifest m = manifest();
  // Far more than any disk this runs on holds.
  const int64_t huge = int64_t(1) << 50;
  // Adds a 2^50-byte file to the base variant. The check uses only its declared size, so it needs
  // no bytes on the mirror.
  m.models["tm"].tiers["standard"].variantFiles["base"].push_back(ManifestFile{"huge.bin", huge, ""});
  // If free space cannot be read here, the refusal below could never be tested.
  ASSERT_TRUE(freeBytesAt(folder));
  std::string error;
  try {
    downloadModel(app, DownloadRequest{"tm", "standard", "m1", folder.string(), false, false, ""}, m, timings);
  } catch (const OpError& e) {
    error = e.what();
  }
  // The needed size is the huge file plus each distinct tier file counted once.
  const std::string needs = "not enough free disk space: the download needs " +
                            humanSize(static_cast<uint64_t>(huge) + shared.size() + b.size() + c.size()) + ", ";
  EXPECT_EQ(error.substr(0, needs.size()), needs);
  EXPECT_TRUE(error.ends_with(" is free in " + folder.string())) << error;
  // The refusal is both thrown and emitted as an error event. It happens before any request, any
  // active id, or the folder's creation.
  EXPECT_EQ(events.all("model:download-error"), (std::vector<json>{{{"modelId", "tm"}, {"error", error}}}));
  EXPECT_TRUE(activeDownloadIds().empty());
  EXPECT_TRUE(mirror->requests().empty());
  EXPECT_FALSE(stdfs::exists(folder));
}

TEST_F(DownloadWorkerTest, ADiskThatFillsUpMidwayKeepsNoPartialFile) {
  // Mounts a 1 MiB file system over the download folder. Without one the test cannot run.
  SmallDisk disk(folder, "1m");
  if (!disk.mounted) GTEST_SKIP() << "no small file system can be mounted here: " << std::strerror(errno);
  // Another program fills the disk once the download is under way.
  std::atomic<bool> filled{false};
  // On the first progress event only, this writes up to 1024 blocks of 4 KiB (4 MiB, more than the
  // whole disk) until a write fails. The worker then runs out of space midway.
  events.onEvent = [&](const std::string& e, const json&) {
    if (e != "model:download-progress" || filled.exchange(true)) return;
    std::ofstream filler(folder / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 1024 && filler.write(block.data(), block.size()); ++i) filler.flush();
  };
  start();
  ASSERT_EQ(finish(), "model:download-error");
  const std::string error = events.all("model:download-error").back()["error"];
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  // Nothing of the download is left to hold the disk full.
  for (const auto& e : stdfs::recursive_directory_iterator(folder))
    EXPECT_FALSE(e.path().extension() == ".part") << e.path();
  EXPECT_FALSE(stdfs::exists(folder / "tm-base/shared.bin"));
  // Once the disk has room again, the download completes.
  stdfs::remove(folder / "filler");
  events.events.clear();
  start();
  EXPECT_EQ(finish(), "model:download-complete");
}

// Each refusal is thrown from downloadModel and is also emitted as an error event carrying the
// requested model id.
TEST_F(DownloadWorkerTest, RefusedRequests) {
  struct Case {
    std::string model, tier, error;
    bool mirrors = true;
    std::string mirrorsFile = "";  // the text of mirrors.json, none when empty
  };
  // The mirror settings file lives in the application data folder. Its path appears in the error
  // text of the unreadable-file case.
  const std::string settings = (dataDir() / "mirrors.json").string();
  for (const auto& c : std::vector<Case>{
           {"nope", "standard", "unknown model: nope"},
           {"tm", "hq", "unknown tier: hq"},
           // The page recognises this refusal by its leading code.
           {"tm", "standard",
            "ERR_NO_MIRROR: no model mirror is configured: set its base URL in mirrors.json in the application data "
            "folder or in PELLAPP_MIRROR_HUGGINGFACE",
            false},
           // A mirror set in a file that cannot be read: the file is the reason.
           {"tm", "standard",
            "cannot read the mirror settings " + settings +
                ": it is not valid: [json.exception.parse_error.101] parse error at line 1, column 45: syntax error "
                "while parsing object key - unexpected '}'; expected string literal",
            false, R"({"huggingface": "http://127.0.0.1:1/mirror",})"},
       }) {
    events.events.clear();
    Manifest m = manifest();
    // With no mirror in the manifest and no settings file, there is nowhere to download from.
    if (!c.mirrors) m.mirrors.clear();
    // Removing the file first keeps one case's settings from carrying into the next.
    stdfs::remove(settings);
    if (!c.mirrorsFile.empty()) testing::writeText(settings, c.mirrorsFile);
    try {
      downloadModel(app, DownloadRequest{c.model, c.tier, "m1", folder.string(), false, false, ""}, m, timings);
      ADD_FAILURE() << "accepted " << c.model;
    } catch (const OpError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_EQ(events.all("model:download-error").back(), (json{{"modelId", c.model}, {"error", c.error}}));
  }
  // Cancelling when no download is running is refused with an error.
  try {
    cancelDownload(app, "tm");
    ADD_FAILURE();
  } catch (const OpError& e) {
    EXPECT_STREQ(e.what(), "no active download for model tm");
  }
}

}  // namespace
}  // namespace pell
