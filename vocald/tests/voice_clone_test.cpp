// Voice cloning through the real vocald program and libostrel with the small
// generated model files: NDJSON progress, the candidate's voice file and
// preview, the voice speaking again, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>

#include "harness.h"
#include "test_models.h"

using namespace vocald::test;

namespace {

// Builds a mono 16-bit PCM WAV with the 44-byte header. Example: wav(24000, 12000) is 0.5 s, with
// 24000 data bytes and 24044 bytes in all.
std::string wav(int rate, int n, double amplitude = 6000) {
  // The fields are written in host byte order; WAV is little-endian, so this relies on a
  // little-endian host.
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  std::string data;
  for (int i = 0; i < n; ++i) {
    // A tone that rises and falls, loud enough to count as speech.
    double env = std::sin(3.14159265 * i / n);
    int16_t s = static_cast<int16_t>(amplitude * env * std::sin(2 * 3.14159265 * (150.0 + 100 * env) * i / rate));
    data.append(reinterpret_cast<const char*>(&s), 2);
  }
  // The RIFF size is 36 plus the data size. The fmt chunk is 16 bytes long, with PCM format 1, one
  // channel, the rate, a byte rate of rate*2, block align 2 and 16 bits per sample.
  return "RIFF" + u32(36 + static_cast<uint32_t>(data.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) +
         u32(rate * 2) + u16(2) + u16(16) + "data" + u32(static_cast<uint32_t>(data.size())) + data;
}

// Parses an NDJSON body one line at a time, skipping empty lines. A line that is not JSON makes
// json::parse throw.
std::vector<json> lines(const std::string& body) {
  std::vector<json> out;
  std::istringstream in(body);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(json::parse(l));
  return out;
}

// One server with the ostrel engine is shared by every test of the suite, while each test gets its
// own temporary folder.
class CloneServer : public ::testing::Test {
 protected:
  // The model and codec come from the test model folder and the library from the build folder; bin
  // is left empty.
  static void SetUpTestSuite() {
    const std::string models = ot_test::models_dir();
    const std::string lib = ot_test::binary_dir() + "/bin/libostrel.so";
    json eng = {{"ostrel",
                 {{"bin", ""},
                  {"codec", models + "/codec.gguf"},
                  {"lib", lib},
                  {"model", models + "/lm-f32.gguf"},
                  {"modelName", "ostrel"}}}};
    server_ = new Vocald(Vocald::Env{{"TTS_ENGINES", eng.dump()}});
    // The engine is given up to 60 seconds to come up.
    ASSERT_TRUE(server_->waitReady(std::chrono::seconds(60)));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  HttpResult clone(const json& body, bool withToken = true) {
    std::map<std::string, std::string> h{{"Content-Type", "application/json"}};
    // An empty header value counts as no token: the no-token refusal case depends on it.
    h["X-TTS-Auth"] = withToken ? kToken : "";  // empty: no token sent
    return server_->request(http::verb::post, "/voice/clone-from-wav", body.dump(), h);
  }
  json request(const std::string& path, const std::string& preview = "Hi.", const std::string& engine = "ostrel") {
    return json{{"wav_path", path},
                {"ref_text", "This is my own voice."},
                {"preview_text", preview},
                {"language", "en"},
                {"name", "Me"},
                {"engine", engine}};
  }

  TempFolder dir;
  static inline Vocald* server_ = nullptr;
};

TEST_F(CloneServer, ClonesARecordingIntoACandidateThatSpeaks) {
  const std::string rec = dir.path + "/clone_rec_1.wav";
  // 12000 samples at 24 kHz are 0.5 seconds of tone.
  writeFile(rec, wav(24000, 12000));
  auto r = clone(request(rec));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["Content-Type"], "application/x-ndjson");
  auto ls = lines(r.body);
  // At least three lines are expected: {"progress":0}, more progress up to 100, and the final
  // result line.
  ASSERT_GE(ls.size(), 3u) << r.body;
  int last = -1;
  for (size_t i = 0; i + 1 < ls.size(); ++i) {
    ASSERT_TRUE(ls[i].contains("progress")) << ls[i].dump();
    EXPECT_GE(ls[i]["progress"].get<int>(), last);
    last = ls[i]["progress"];
  }
  EXPECT_EQ(ls.front(), json({{"progress", 0}}));
  EXPECT_EQ(last, 100);
  const json& done = ls.back();
  ASSERT_TRUE(done.contains("tmp_id")) << done.dump();
  EXPECT_GT(done["duration"].get<double>(), 0.0);
  const std::string id = done["tmp_id"];

  // The voice file is fetched by tmp_id with the key ostrel:clone_<id>.
  auto qvz = server_->request(http::verb::get,
                              "/tmp/" + id + "/qvz?voice_key=ostrel:clone_" + id + "&lang=en&voice_type=clone");
  ASSERT_EQ(qvz.status, 200);
  json record = json::parse(qvz.body);
  EXPECT_EQ(record["ref_text"], "This is my own voice.");
  EXPECT_EQ(record["K"], 8);
  EXPECT_GT(record["T"].get<int>(), 0);
  auto preview = server_->request(http::verb::get, "/tmp/" + id + "/wav");
  ASSERT_EQ(preview.status, 200);
  ASSERT_GT(preview.body.size(), 44u);
  EXPECT_EQ(preview.body.substr(0, 4), "RIFF");
  // The preview must hold duration*24000 samples of 2 bytes after its 44-byte header. Example: a
  // duration of 1.5 means 72000 data bytes.
  EXPECT_EQ(preview.body.size() - 44, static_cast<size_t>(std::lround(done["duration"].get<double>() * 24000)) * 2);

  // The saved voice file speaks through the stream endpoint.
  writeFile(dir.path + "/voice.qvz", qvz.body);
  // default_voice points at the saved voice file, so the stream speaks with the cloned voice.
  json speak = {{"text", "Hi."},
                {"language", "en"},
                {"voice_key", "ostrel:clone_" + id},
                {"voice_lang", "en"},
                {"default_voice", dir.path + "/voice.qvz"}};
  auto s = streamExchange(server_->port, authJson(), speak.dump());
  ASSERT_FALSE(s.texts.empty());
  EXPECT_EQ(s.texts.back(), json({{"event", "done"}}));
  EXPECT_GT(s.samples.size(), 0u);
}

TEST_F(CloneServer, WithoutPreviewTextTheRecordingIsThePreview) {
  const std::string rec = dir.path + "/clone_rec_2.wav";
  const std::string bytes = wav(24000, 4800);
  writeFile(rec, bytes);
  auto ls = lines(clone(request(rec, "")).body);
  ASSERT_TRUE(ls.back().contains("tmp_id"));
  // 4800 samples at 24 kHz give exactly 0.2, and the preview is the recording's own bytes.
  EXPECT_EQ(ls.back()["duration"], 0.2);
  EXPECT_EQ(server_->request(http::verb::get, "/tmp/" + ls.back()["tmp_id"].get<std::string>() + "/wav").body, bytes);
}

TEST_F(CloneServer, Refusals) {
  // good is 1 s at 24 kHz, 16k is 1 s at 16 kHz, and short is 100 samples, below the 960 the
  // encoder needs.
  writeFile(dir.path + "/good.wav", wav(24000, 24000));
  writeFile(dir.path + "/text.wav", "not audio at all");
  writeFile(dir.path + "/16k.wav", wav(16000, 16000));
  writeFile(dir.path + "/short.wav", wav(24000, 100));
  struct Case {
    const char* what;
    json body;
    bool token;
    int status;
    std::string error;  // the answer's text, or the error line of a 200 answer
  } cases[] = {
      {"no token", request(dir.path + "/good.wav"), false, 401, "unauthorized"},
      {"relative path", request("good.wav"), true, 400, "wav_path must be an absolute path"},
      {"missing file", request(dir.path + "/none.wav"), true, 400, "recording not found: " + dir.path + "/none.wav"},
      {"unknown engine", request(dir.path + "/good.wav", "x", "kokoro"), true, 400,
       "engine must be \"qwen3\" or \"ostrel\""},
      {"qwen3 is not here", request(dir.path + "/good.wav", "x", "qwen3"), true, 503,
       "Qwen3 engine is not available on this system"},
      {"number as text", json{{"wav_path", dir.path + "/good.wav"}, {"ref_text", 5}, {"engine", "ostrel"}}, true, 400,
       "ref_text must be a string"},
      {"not a WAV", request(dir.path + "/text.wav"), true, 200, "recording is not a WAV file"},
      {"wrong rate", request(dir.path + "/16k.wav"), true, 200, "voice audio must be sampled at 24000 Hz, not 16000"},
      {"too short", request(dir.path + "/short.wav"), true, 200,
       "ot_extract_voice_ref: ref_audio_24k too short for RVQ encode (100 samples, need at least 960)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = clone(c.body, c.token);
    EXPECT_EQ(r.status, c.status);
    // Checks of the request are refused with a status and a plain-text body. Failures of the
    // recording itself arrive in a 200 answer as a final {"error": ...} line.
    if (c.status == 200) {
      auto ls = lines(r.body);
      ASSERT_FALSE(ls.empty());
      EXPECT_EQ(ls.back(), json({{"error", c.error}}));
    } else {
      EXPECT_EQ(r.body, c.error);
    }
  }
}

}  // namespace
