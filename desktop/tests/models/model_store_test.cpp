// Tests of the embedded model manifest, model folders, installed-state checks and the resource gate.
#include "models/model_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "base/fs.h"
#include "base/paths.h"
#include "base/subprocess.h"
#include "core/bindings.h"
#include "core/dialogs.h"
#include "support/speech_support.h"
#include "voices/catalog_db.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

std::string sha(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

void put(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

class ModelState : public ::testing::Test {
 protected:
  TempDir data;
  stdfs::path dl;  // the default models folder
  Manifest m;

  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data.path.c_str(), 1);
    dl = data.path / "DravikTTS" / "models";
    stdfs::create_directories(dl);
    closeDB();
    ASSERT_NO_THROW(initDB());
    const std::string H = sha("hello"), A = sha("abc"), X = sha("xy"), Y = sha("y");
    const std::string text = R"({"version":"t","models":{
      "mx":{"label":"MX","requires":["pa"],"options":["opt"],
        "variants":{"base":{"remoteDir":"r","localDir":"mx-base"},"custom":{"remoteDir":"rc","localDir":"mx-custom"}},
        "tiers":{
          "standard":{"variantFiles":{
            "base":[{"path":"a.bin","size":5,"sha256":")" +
                             H + R"("},{"path":"sub/b.bin","size":3,"sha256":")" + A + R"("}],
            "custom":[{"path":"c.bin","size":2,"sha256":")" +
                             X + R"("}]}},
          "odd":{"variantFiles":{"design":[{"path":"a.bin","size":5,"sha256":")" +
                             H + R"("}]}},
          "unknown":{"variantFiles":{"base":[{"path":"u.bin","size":0,"sha256":""}]}}}},
      "my":{"label":"MY","requires":["pa","pb"],"variants":{"base":{"remoteDir":"r","localDir":"my"}},
        "tiers":{"standard":{"variantFiles":{"base":[{"path":"y.bin","size":1,"sha256":")" +
                             Y + R"("}]}}}},
      "mz":{"label":"MZ","requires":["pa"],"variants":{"base":{"remoteDir":"r","localDir":"mz"}},
        "tiers":{"standard":{"variantFiles":{}}}},
      "kokoro-t":{"label":"K","variants":{"base":{"remoteDir":"k","localDir":"k"}},"tiers":{"standard":{}}}},
      "voicePacks":{
        "pa":{"installedProbe":{"subdir":"pa","files":["one","two"]}},
        "pb":{"installedProbe":{"subdir":"pb","files":["one"]}},
        "opt":{"installedProbe":null}}})";
    m = parseManifest(text);
  }
  void TearDown() override { closeDB(); }

  void installMx() {
    put(dl / "mx-base" / "a.bin", "hello");
    put(dl / "mx-base" / "sub" / "b.bin", "abc");
    put(dl / "mx-custom" / "c.bin", "xy");
  }
  const ManifestModel& mx() { return m.models.at("mx"); }
  bool installed(const std::string& tier) { return isTierInstalledV2(mx().variants, mx().tiers.at(tier), dl); }
  bool current(const std::string& tier) { return isTierCurrent(mx().variants, mx().tiers.at(tier), dl); }
  bool intact(const std::string& tier) { return tierIntact(mx().variants, mx().tiers.at(tier), dl); }
};

TEST_F(ModelState, TierChecksAtThreeStrengths) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* tier;
    bool installed, current, intact;
  };
  const Case cases[] = {
      {"complete", [] {}, "standard", true, true, true},
      {"one byte short", [&] { put(dl / "mx-base" / "sub" / "b.bin", "ab"); }, "standard", false, false, false},
      {"same size, other bytes", [&] { put(dl / "mx-base" / "a.bin", "HELLO"); }, "standard", true, false, false},
      {"file missing", [&] { stdfs::remove(dl / "mx-custom" / "c.bin"); }, "standard", false, false, false},
      {"variant the model lacks", [] {}, "odd", false, false, false},
      {"facts unknown, file present", [&] { put(dl / "mx-base" / "u.bin", "whatever"); }, "unknown", true, false, true},
      {"facts unknown, file empty", [&] { put(dl / "mx-base" / "u.bin", ""); }, "unknown", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dl);
    installMx();
    c.spoil();
    EXPECT_EQ(installed(c.tier), c.installed);
    EXPECT_EQ(current(c.tier), c.current);
    EXPECT_EQ(intact(c.tier), c.intact);
  }
  EXPECT_TRUE(verifyFileCached(dl / "nothing-here", ""));  // no digest to check against
  EXPECT_FALSE(verifyFile(dl / "mx-base" / "a.bin", sha("hello").substr(0, 10)));
}

TEST_F(ModelState, UnchangedFilesAreHashedOnceThenVouchedFor) {
  installMx();
  const uint64_t h0 = hashedFileCount();
  EXPECT_TRUE(intact("standard"));
  EXPECT_EQ(hashedFileCount() - h0, 3u);
  EXPECT_TRUE(intact("standard"));
  EXPECT_EQ(hashedFileCount() - h0, 3u);  // nothing read again

  // Touched without change: hashed once more, then vouched for again.
  const auto a = dl / "mx-base" / "a.bin";
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), later, 0), 0);
  EXPECT_TRUE(intact("standard"));
  EXPECT_EQ(hashedFileCount() - h0, 4u);
  EXPECT_TRUE(intact("standard"));
  EXPECT_EQ(hashedFileCount() - h0, 4u);

  // Other bytes of the same size with the old modification time put back:
  // the remembered verification must not vouch for them.
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  put(a, "HELLO");
  timespec back[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), back, 0), 0);
  EXPECT_FALSE(intact("standard"));
  EXPECT_FALSE(intact("standard"));
  EXPECT_TRUE(installed("standard"));
}

TEST_F(ModelState, StatusesPerModel) {
  installMx();
  put(dl / "kokoro" / "dicts" / "zh" / "dict.txt", "x");
  auto all = modelStatuses(m, {});
  ASSERT_TRUE(all.is_array());
  EXPECT_EQ(all.size(), 4u);
  auto one = modelStatuses(m, {"mx", "not-in-manifest"});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].dump(),
            R"({"modelId":"mx","label":"MX","installedTiers":{"odd":false,"standard":true,"unknown":false},)"
            R"("installedDicts":null,"downloadPath":"","downloadMirror":""})");
  EXPECT_TRUE(modelStatuses(m, {"not-in-manifest"}).is_null());
  auto k = modelStatuses(m, {"kokoro-t"});
  EXPECT_EQ(k[0]["installedDicts"].dump(), R"({"zh":true,"ja":false})");

  // A recorded download folder is where the files are looked for.
  TempDir other;
  ASSERT_NO_THROW(saveModelDownloadPath("mx", other.path.string()));
  ASSERT_NO_THROW(saveModelDownloadMirror("mx", "modelscope"));
  auto moved = modelStatuses(m, {"mx"});
  EXPECT_EQ(moved[0]["downloadPath"], other.path.string());
  EXPECT_EQ(moved[0]["downloadMirror"], "modelscope");
  EXPECT_EQ(moved[0]["installedTiers"]["standard"], false);
  EXPECT_EQ(getModelDir("mx"), other.path.string());
  EXPECT_EQ(getModelDir(""), dl.string());
  ASSERT_NO_THROW(clearModelDownloadInfo("mx"));
  EXPECT_EQ(getModelDir("mx"), dl.string());
}

TEST_F(ModelState, FolderPicker) {
  stdfs::remove_all(dl);
  auto scripted = std::make_shared<ScriptedDialogs>();
  setDialogService(scripted);
  scripted->queueFolder(std::nullopt);
  scripted->queueFolder(std::string("/chosen/place"));
  EXPECT_THROW(
      {
        try {
          selectModelDir();
        } catch (const OpError& e) {
          EXPECT_STREQ(e.what(), "cancelled");
          throw;
        }
      },
      OpError);
  EXPECT_TRUE(stdfs::is_directory(dl));
  EXPECT_EQ(selectModelDir(), "/chosen/place");
  ASSERT_EQ(scripted->requests().size(), 2u);
  EXPECT_EQ(scripted->requests()[0].title, "Select model download path");
}

TEST_F(ModelState, GateFlags) {
  installMx();
  put(dl / "my" / "y.bin", "y");
  auto dirOf = [&](const std::string&) { return dl; };
  struct Case {
    const char* name;
    std::vector<AppliedModelInfo> applied;
    ModelResourceState packs;
    const char* expected;
  };
  const Case cases[] = {
      {"nothing applied", {}, {}, R"({"modelsMissing":null,"requiresMissing":null,"shareMissing":false})"},
      {"all present",
       {{"mx", "", "standard", ""}},
       {{"pa", true}},
       R"({"modelsMissing":null,"requiresMissing":null,"shareMissing":false})"},
      {"a pack two models need",
       {{"my", "", "standard", ""}, {"mz", "", "standard", ""}},
       {{"pa", false}, {"pb", true}},
       R"({"modelsMissing":null,"requiresMissing":null,"shareMissing":true})"},
      {"plus a pack only one needs",
       {{"my", "", "standard", ""}, {"mz", "", "standard", ""}},
       {{"pa", false}, {"pb", false}},
       R"({"modelsMissing":null,"requiresMissing":["my"],"shareMissing":true})"},
      {"one model missing two packs",
       {{"my", "", "standard", ""}},
       {{"pa", false}, {"pb", false}},
       R"({"modelsMissing":null,"requiresMissing":["my"],"shareMissing":false})"},
      {"options are not gated",
       {{"mx", "", "standard", ""}},
       {{"opt", false}},
       R"({"modelsMissing":null,"requiresMissing":null,"shareMissing":false})"},
      {"unknown tier or model skipped",
       {{"mx", "", "nope", ""}, {"ghost", "", "standard", ""}},
       {{"pa", false}},
       R"({"modelsMissing":null,"requiresMissing":null,"shareMissing":false})"},
      {"files missing",
       {{"mx", "", "odd", ""}, {"my", "", "standard", ""}},
       {},
       R"({"modelsMissing":["mx"],"requiresMissing":null,"shareMissing":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resourceStatusToJson(appliedGateFlags(c.applied, m, c.packs, dirOf)).dump(), c.expected) << c.name;
  }
}

TEST_F(ModelState, PackProbes) {
  const auto& probe = m.voicePacks.at("pa").installedProbe;
  TempDir f;
  put(f.path / "pa" / "one", "1");
  EXPECT_FALSE(packProbePresentAt(f.path, probe));  // first file alone is not enough
  put(f.path / "pa" / "two", "2");
  EXPECT_TRUE(packProbePresentAt(f.path, probe));
  EXPECT_FALSE(packProbePresentAt(f.path, m.voicePacks.at("opt").installedProbe));

  // The embedded manifest's packs, found in the application data folder itself.
  const Manifest& manifest = loadManifest();
  const auto app = data.path / "DravikTTS";
  put(app / "voices" / "data" / "local_tts_voice_list.json", "{}");
  EXPECT_EQ(findInstalledPack(manifest, "extern"), std::optional<stdfs::path>(app));
  for (const char* file : {"encoder.int8.onnx", "decoder.int8.onnx", "conv_frontend.onnx", "tokenizer/merges.txt",
                           "tokenizer/tokenizer_config.json"})
    put(app / "qwen3-asr" / file, "x");
  auto state = probeSharedPacks(manifest);
  EXPECT_EQ(state, (ModelResourceState{{"extern", true}, {"ostrel", false}, {"qwen3-asr", false}}));
  put(app / "qwen3-asr" / "tokenizer" / "vocab.json", "x");
  EXPECT_TRUE(probeSharedPacks(manifest).at("qwen3-asr"));
  EXPECT_FALSE(findInstalledPack(manifest, "kokoro-dict-zh"));
}

TEST_F(ModelState, OnboardingFlag) {
  EXPECT_FALSE(isOnboarded());
  markOnboarded();
  EXPECT_TRUE(isOnboarded());
  withDB([](sqlite3* db) {
    ASSERT_EQ(
        sqlite3_exec(db, "UPDATE app_config SET value = '' WHERE key = 'user_onboarded'", nullptr, nullptr, nullptr),
        SQLITE_OK);
  });
  EXPECT_FALSE(isOnboarded());
}

TEST_F(ModelState, ExternVoiceStatus) {
  EXPECT_EQ(externVoiceStatus().dump(), R"({"installed":false,"count":0})");
  const auto list = dl / "voices" / "data" / "local_tts_voice_list.json";
  put(list, R"({"data":[{"key":"a"},{"key":"b"}]})");
  EXPECT_EQ(externVoiceStatus().dump(), R"({"installed":true,"count":2})");
  put(list, "not json");
  EXPECT_EQ(externVoiceStatus().dump(), R"({"installed":true,"count":0})");
}

TEST_F(ModelState, CurrentQueryErrors) {
  EXPECT_THROW(
      {
        try {
          isModelCurrent("no-such", "standard");
        } catch (const OpError& e) {
          EXPECT_STREQ(e.what(), "unknown model: no-such");
          throw;
        }
      },
      OpError);
  EXPECT_THROW(
      {
        try {
          isModelCurrent("ostrel", "hq");
        } catch (const OpError& e) {
          EXPECT_STREQ(e.what(), "unknown tier: hq");
          throw;
        }
      },
      OpError);
  EXPECT_FALSE(isModelCurrent("ostrel", "standard"));
}

TEST(EmbeddedManifest, ContentAndShape) {
  const Manifest& m = loadManifest();
  EXPECT_EQ(m.version, "2.0.0");
  EXPECT_EQ(m.defaultMirror, "huggingface");
  EXPECT_EQ(m.models.size(), 4u);
  auto count = [&](const char* id, const char* tier, const char* variant) {
    return m.models.at(id).tiers.at(tier).variantFiles.at(variant).size();
  };
  for (const char* tier : {"lite", "standard", "hq"}) {
    EXPECT_EQ(count("qwen3-tts-0.6b", tier, "base"), 23u);
    EXPECT_EQ(count("qwen3-tts-0.6b", tier, "custom"), 22u);
    EXPECT_EQ(count("qwen3-tts-1.7b", tier, "base"), 25u);
    EXPECT_EQ(count("qwen3-tts-1.7b", tier, "design"), 24u);
  }
  const auto& design = m.models.at("qwen3-tts-1.7b").tiers.at("hq").variantFiles.at("design");
  EXPECT_EQ(design[0].path, "qwen3_tts_codec_encoder.fp16.onnx");
  EXPECT_EQ(design[3].path, "qwen3_tts_talker.f16.gguf");
  EXPECT_EQ(design[3].size, 2844316928);
  EXPECT_EQ(design[3].sha256, "8ae90e2a34e77ad2dc93c6ea86edfabf63d8d43df9f00cc02e8efecd7696774e");
  EXPECT_EQ(design[7].path, "embeddings/codec_embedding_10.npy");  // byte order: 10 before 2
  const auto& small = m.models.at("qwen3-tts-0.6b").tiers.at("lite").variantFiles.at("base");
  EXPECT_EQ(small[4].path, "qwen3_tts_speaker_encoder.int8.onnx");
  EXPECT_EQ(small[7].path, "embeddings/codec_embedding_0.npy");
  EXPECT_EQ(small[5].sha256, "09267689b8362020b9763b65dd5be7e086b31e28d72e02837a9e781de9a91bc7");
  EXPECT_EQ(m.models.at("kokoro-82M").rtfEstimates.at("apple_m2").at("standard"), 0.25);
  EXPECT_EQ(m.models.at("qwen3-tts-0.6b").rtfEstimates.at("cpu_slow").at("hq"), 4.0);
  EXPECT_EQ(m.models.at("ostrel").requires_, (std::vector<std::string>{"ostrel", "qwen3-asr"}));
  EXPECT_EQ(m.voicePacks.at("kokoro-dict-zh").sha256,
            "13bd11dd7658b2593e04a37bd69d8adbb903a961d2241a8d8ba3cd1fa5d1f1ca");
  EXPECT_FALSE(m.voicePacks.at("kokoro-dict-ja").installedProbe.has_value());

  const json page = manifestToJson(m);
  const json& speakers = page["models"]["qwen3-tts-1.7b"]["speakers"];
  ASSERT_EQ(speakers.size(), 9u);
  EXPECT_EQ(speakers[0].dump(),
            R"({"id":"Vivian","description":"Bright, slightly edgy young female voice.","nativeLang":"Chinese",)"
            R"("previewSample":"finetune-presets/01_Vivian.mp3","hasPreview":false,"previewExists":false})");
  EXPECT_EQ(speakers[3]["dialect"], "Beijing");
  EXPECT_EQ(page["models"]["kokoro-82M"]["features"].dump(),
            R"({"clone":false,"design":false,"fine_tuning":false,"speech":true})");
  EXPECT_TRUE(page["voicePacks"]["kokoro-dict-zh"]["installedProbe"].is_null());
}

TEST(EmbeddedManifest, MatchesItsGenerator) {
  auto r = proc::run({"/usr/bin/python3", testing::sourceDir() + "/scripts/manifest/gen_manifest.py", "--check"},
                     std::chrono::seconds(30));
  EXPECT_TRUE(r.ok()) << r.out;
}

TEST(EmbeddedManifest, BrokenDocumentsAreRefused) {
  EXPECT_THROW(parseManifest("{"), std::exception);
  EXPECT_THROW(parseManifest(R"({"models":{"m":{"tiers":{"t":{"variantFiles":{"base":[{"size":"big"}]}}}}}})"),
               std::exception);
  EXPECT_THROW(parseManifest("[]"), std::exception);
  EXPECT_NO_THROW(parseManifest(R"({"version":"x"})"));
}

TEST(ModelBindings, AreRegistered) {
  for (const char* name :
       {"GetManifest", "GetModelDir", "SelectModelDir", "GetModelStatuses", "IsModelCurrent", "CheckResources",
        "IsOnboarded", "MarkOnboarded", "ExternVoiceStatus", "StartTTSServer", "RestartTTSServer", "StopTTSServer",
        "GetTTSServerStatus", "GetHardwareInfo", "DetectDeviceClass", "GetDeviceInfo", "GetRTFEstimate"})
    EXPECT_NE(allBindings().find(name), nullptr) << name;
}

}  // namespace
}  // namespace pell
