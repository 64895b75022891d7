// Applying and deleting models on the real catalogue, with the real
// supervisor restarting a scripted speech server.
#include "speech/apply_models.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/file_digest.h"
#include "core/bindings.h"
#include "speech/server_control.h"
#include "speech/supervisor.h"
#include "support/catalogue_fixture.h"
#include "support/speech_support.h"
#include "voices/catalog_db.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class ApplyModelsTest : public testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    ::setenv("VOCALD_BIN", testing::fakeVocaldPath().c_str(), 1);
    testing::scriptFakeVocald({{"readyAfterMs", 0}});
    testing::fastSupervisor(port);
    app.ctx = &events;
    app.setTTSServerURL("http://127.0.0.1:" + std::to_string(port));
    sup = std::make_unique<TTSProcess>();
    restart = [this](const std::string& source) {
      restarts.push_back(source);
      tasks.emplace_back([this, source] { EXPECT_NO_THROW(restartTTSServerOn(app, *sup, source)); });
    };
    // Two downloaded models that both need the Ostrel pack, in the default folder.
    for (const char* id : {"ta", "tb"}) {
      testing::writeText(modelsDir() / (std::string(id) + "-base") / "w.bin", "weights");
      ASSERT_NO_THROW(saveModelDownloadPath(id, modelsDir().string()));
    }
    testing::writeText(modelsDir() / "voices/data_ostrel/ostrel_tts_voice_list.json", R"({"data":[]})");
  }
  void TearDown() override {
    for (auto& t : tasks) t.join();
    sup.reset();
    ttsTelemetry() = {};
    ttsTimings() = {};
    CatalogueTest::TearDown();
  }

  // With `digests`, the catalogue lists the SHA-256 of the weights written in SetUp.
  Manifest manifest(bool digests = false) {
    const std::string sha = digests ? digest::bytesSha256("weights") : "";
    auto model = [&](const std::string& id) {
      return json{
          {"label", id},
          {"requires", {"ostrel"}},
          {"variants", {{"base", {{"remoteDir", id}, {"localDir", id + "-base"}}}}},
          {"tiers",
           {{"standard", {{"variantFiles", {{"base", {{{"path", "w.bin"}, {"size", 7}, {"sha256", sha}}}}}}}}}}};
    };
    json m = {
        {"mirrors", json::object()},
        {"models", {{"ta", model("ta")}, {"tb", model("tb")}}},
        {"voicePacks",
         {{"ostrel",
           {{"remoteFiles", json::object()},
            {"installedProbe", {{"subdir", "voices/data_ostrel"}, {"files", {"ostrel_tts_voice_list.json"}}}}}}}}};
    return parseManifest(m.dump());
  }
  std::vector<std::string> applied() {
    std::vector<std::string> ids;
    for (auto& a : getAppliedModelPaths()) ids.push_back(a.modelId + "/" + a.activeTier);
    return ids;
  }
  std::string applyError(const std::vector<ApplyModelEntry>& e, bool digests = false) {
    try {
      applyModels(app, e, manifest(digests), restart);
      return "";
    } catch (const OpError& x) {
      return x.what();
    }
  }
  bool ready() {
    return testing::waitUntil([&] { return getTTSServerStatusOf(app, *sup).value("status", "") == "ready"; }, 10s);
  }

  int port = testing::freePort();
  testing::EventLog events;
  App app;
  std::unique_ptr<TTSProcess> sup;
  RestartLauncher restart;
  std::vector<std::string> restarts;
  std::vector<std::thread> tasks;
};

TEST_F(ApplyModelsTest, EveryEntryIsCheckedBeforeAnythingChanges) {
  ASSERT_EQ(applyError({{"ta", "standard"}}), "");
  restarts.clear();
  events.events.clear();
  stdfs::remove(modelsDir() / "tb-base/w.bin");
  struct Case {
    std::vector<ApplyModelEntry> entries;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{{"tb", "standard"}, {"nope", "standard"}}, "model tb tier standard is not fully installed"},
           {{{"ta", "standard"}, {"nope", "standard"}}, "unknown model: nope"},
           {{{"ta", "hq"}}, "unknown tier: hq for model ta"},
       }) {
    EXPECT_EQ(applyError(c.entries), c.error);
    EXPECT_EQ(applied(), std::vector<std::string>{"ta/standard"});
  }
  EXPECT_TRUE(restarts.empty());
  EXPECT_TRUE(events.events.empty());
}

// Bytes of an applied model file change, its size does not: the list, a new
// apply and the start's gate all see the same damaged model, and the apply
// names the file instead of reporting success.
TEST_F(ApplyModelsTest, AModelDamagedAtItsOwnSizeIsNeitherListedNorAppliedAsWhole) {
  ASSERT_EQ(applyError({{"ta", "standard"}}, true), "");
  const Manifest m = manifest(true);
  EXPECT_EQ(modelStatuses(m, {"ta"})[0]["installedTiers"]["standard"], true);
  EXPECT_TRUE(appliedGateFlags(getAppliedModelPaths(), m, {}, [](const std::string& id) {
                return modelDownloadDir(id);
              }).modelsMissing.empty());
  for (auto& t : tasks) t.join();
  tasks.clear();
  restarts.clear();
  events.events.clear();

  const stdfs::path weights = modelsDir() / "ta-base/w.bin";
  testing::writeText(weights, "WEIGHTS");
  ASSERT_EQ(stdfs::file_size(weights), 7u);

  const std::vector<std::string> gate = appliedGateFlags(getAppliedModelPaths(), m, {}, [](const std::string& id) {
                                          return modelDownloadDir(id);
                                        }).modelsMissing;
  EXPECT_EQ(gate, std::vector<std::string>{"ta"});
  // Shown as not installed (the page offers the download that fetches the file again) ...
  EXPECT_EQ(modelStatuses(m, {"ta"})[0]["installedTiers"]["standard"], false);
  // ... while an unapplied model is still listed by its sizes.
  testing::writeText(modelsDir() / "tb-base/w.bin", "WEIGHTS");
  EXPECT_EQ(modelStatuses(m, {"tb"})[0]["installedTiers"]["standard"], true);
  // Applying again names the damaged file and changes nothing.
  EXPECT_EQ(applyError({{"ta", "standard"}}, true),
            "model ta tier standard: file " + weights.string() +
                " is damaged (its SHA-256 is not the catalogue's); download the model again to repair it");
  EXPECT_EQ(applied(), std::vector<std::string>{"ta/standard"});
  EXPECT_TRUE(restarts.empty());
  EXPECT_TRUE(events.events.empty());

  // Whole again (as a new download leaves it): listed, applied and let through by the gate.
  testing::writeText(weights, "weights");
  EXPECT_EQ(modelStatuses(m, {"ta"})[0]["installedTiers"]["standard"], true);
  EXPECT_EQ(applyError({{"ta", "standard"}}, true), "");
  EXPECT_EQ(restarts, std::vector<std::string>{"ApplyModels"});
}

TEST_F(ApplyModelsTest, ApplyRecordsEmitsMarksOnboardedAndRestartsTheServer) {
  ASSERT_NO_THROW(startTTSServerOn(app, *sup));
  ASSERT_TRUE(ready());
  const pid_t before = sup->currentPID();
  EXPECT_FALSE(isOnboarded());

  ASSERT_EQ(applyError({{"tb", "standard"}, {"ta", "standard"}}), "");
  EXPECT_EQ(applied(), (std::vector<std::string>{"ta/standard", "tb/standard"}));
  EXPECT_EQ(sql("SELECT applied_path FROM model_paths WHERE model_id = 'ta'")[0][0],
            (modelsDir() / "ta-base").string());
  EXPECT_TRUE(isOnboarded());
  std::vector<std::string> names;
  for (auto& [e, p] : events.snapshot())
    if (e == "voices:updated" || e == "model:applied") names.push_back(e + " " + p.dump());
  EXPECT_EQ(
      names,
      (std::vector<std::string>{
          "voices:updated null",
          R"(model:applied {"models":[{"modelId":"tb","tier":"standard"},{"modelId":"ta","tier":"standard"}]})"}));
  EXPECT_EQ(restarts, std::vector<std::string>{"ApplyModels"});
  for (auto& t : tasks) t.join();
  tasks.clear();
  EXPECT_TRUE(ready());
  EXPECT_NE(sup->currentPID(), before);

  // The empty list leaves no model applied and still restarts.
  ASSERT_EQ(applyError({}), "");
  EXPECT_TRUE(applied().empty());
  EXPECT_EQ(restarts.size(), 2u);
}

TEST_F(ApplyModelsTest, DeleteKeepsSharedPacksAndRestartsAStoppedServer) {
  ASSERT_EQ(applyError({{"ta", "standard"}}), "");
  for (auto& t : tasks) t.join();
  tasks.clear();
  ASSERT_TRUE(ready());
  restarts.clear();

  // tb is not applied: no stop, no restart; the pack stays for ta.
  deleteModel(app, "tb", manifest(), *sup, restart);
  EXPECT_TRUE(restarts.empty());
  EXPECT_TRUE(sup->isRunning());
  EXPECT_FALSE(stdfs::exists(modelsDir() / "tb-base"));
  EXPECT_TRUE(stdfs::exists(modelsDir() / "voices/data_ostrel/ostrel_tts_voice_list.json"));
  EXPECT_EQ(sql("SELECT download_path FROM model_paths WHERE model_id = 'tb'")[0][0], "NULL");

  // ta is applied and running: stopped, files and the now unneeded pack removed, restarted.
  events.events.clear();
  deleteModel(app, "ta", manifest(), *sup, restart);
  EXPECT_EQ(restarts, std::vector<std::string>{"DeleteModel"});
  EXPECT_FALSE(stdfs::exists(modelsDir() / "ta-base"));
  EXPECT_FALSE(stdfs::exists(modelsDir() / "voices/data_ostrel"));
  EXPECT_TRUE(applied().empty());
  size_t updates = 0;
  for (auto& [e, p] : events.snapshot()) updates += e == "voices:updated";
  EXPECT_EQ(updates, 1u);
  for (auto& t : tasks) t.join();
  tasks.clear();
  EXPECT_TRUE(ready());
}

TEST_F(ApplyModelsTest, AFailedDeleteOfAnAppliedModelStillRestarts) {
  ASSERT_NO_THROW(saveModelAppliedPath("gone", "/x", "standard", ""));
  ASSERT_NO_THROW(startTTSServerOn(app, *sup));
  ASSERT_TRUE(ready());
  try {
    deleteModel(app, "gone", manifest(), *sup, restart);
    ADD_FAILURE();
  } catch (const OpError& e) {
    EXPECT_STREQ(e.what(), "unknown model: gone");
  }
  EXPECT_EQ(restarts, std::vector<std::string>{"DeleteModel"});
}

}  // namespace
}  // namespace pell
