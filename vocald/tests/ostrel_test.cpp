// The Ostrel engine through the real vocald program: libostrel.so of the build
// tree with the small generated model files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "harness.h"
#include "test_models.h"

using namespace vocald::test;

namespace {

// Encodes bytes as standard Base64 with '=' padding, three input bytes to four characters; for
// example four bytes give one full group plus one leftover byte, so 4 + 2 characters and "==",
// eight in all.
std::string base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Only whole groups of three pass here; the one or two bytes left over are padded below, and
  // nothing is added when none are left.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v =
        static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 | static_cast<uint8_t>(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += abc[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8;
    for (int s : {18, 12, 6}) out += abc[(v >> s) & 63];
    out += "=";
  }
  return out;
}

// Builds a voice record as JSON: K*T int32 codes in host byte order, Base64-encoded, with the row
// count K and column count T beside them.
std::string voiceRecord(int K, int T, int32_t first, const std::string& refText = "Hi there.") {
  std::string raw;
  for (int i = 0; i < K * T; ++i) {
    // Only the first code is chosen by the caller; the rest are (i*7)%64 and so lie in 0..63, e.g.
    // i = 10 gives 70 % 64 = 6.
    int32_t c = i == 0 ? first : (i * 7) % 64;
    raw.append(reinterpret_cast<const char*>(&c), 4);
  }
  return json{{"ref_text", refText}, {"K", K}, {"T", T}, {"codes", base64(raw)}}.dump();
}

// Builds a mono 16-bit PCM WAV of n samples of a 180 Hz sine at amplitude 6000; 4800 samples at
// 24000 Hz last 0.2 s.
std::string wav(int rate, int n) {
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  std::string data;
  for (int i = 0; i < n; ++i) {
    int16_t s = static_cast<int16_t>(6000 * std::sin(2 * 3.14159265 * 180.0 * i / rate));
    data.append(reinterpret_cast<const char*>(&s), 2);
  }
  // The RIFF size is the 36 header bytes after it plus the data; byte rate is rate*2 and block
  // align 2, since each sample is one 2-byte channel.
  return "RIFF" + u32(36 + static_cast<uint32_t>(data.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) +
         u32(rate * 2) + u16(2) + u16(16) + "data" + u32(static_cast<uint32_t>(data.size())) + data;
}

// Only the ostrel engine is configured, so the server's own "system" engine is the only other one
// health reports.
json engines(const std::string& lib, const std::string& model, const std::string& codec) {
  return json{{"ostrel", {{"bin", ""}, {"codec", codec}, {"lib", lib}, {"model", model}, {"modelName", "ostrel"}}}};
}

class OstrelServer : public ::testing::Test {
 protected:
  // Runs once for the suite; the paths are kept in the static members below and shared by every
  // test.
  static void SetUpTestSuite() {
    models_ = ot_test::models_dir();
    lib_ = ot_test::binary_dir() + "/bin/libostrel.so";
  }
  // Replaces the harness's default TTS_ENGINES; a server that never becomes ready records a
  // failure but is still returned, so the caller's checks also run.
  std::unique_ptr<Vocald> start(const json& eng) {
    auto v = std::make_unique<Vocald>(Vocald::Env{{"TTS_ENGINES", eng.dump()}});
    EXPECT_TRUE(v->waitReady(std::chrono::seconds(60)));
    return v;
  }
  std::unique_ptr<Vocald> good() { return start(engines(lib_, models_ + "/lm-f32.gguf", models_ + "/codec.gguf")); }

  // Keeps only the sample count in the answer; the samples themselves go to lastSamples, which
  // each call overwrites.
  static json stream(Vocald& v, json req) {
    auto r = streamExchange(v.port, authJson(), req.dump());
    json out = {{"texts", r.texts}, {"samples", r.samples.size()}, {"closed", r.closedNormally}};
    lastSamples() = std::move(r.samples);
    return out;
  }
  static std::vector<float>& lastSamples() {
    static std::vector<float> s;
    return s;
  }
  static json request(const std::string& text, const std::string& key = "ostrel:designed_en") {
    return json{{"text", text}, {"language", "en"}, {"voice_key", key}, {"voice_lang", "en"}};
  }

  static inline std::string models_, lib_;
};

TEST_F(OstrelServer, HealthReportsTheEngineByItsConfiguration) {
  struct Case {
    const char* what;
    std::string lib, model;
    bool ok;
  } cases[] = {
      {"loads", lib_, "lm-f32.gguf", true},
      {"no library path", "", "lm-f32.gguf", false},
      {"relative library path", "libostrel.so", "lm-f32.gguf", false},
      {"missing library", lib_ + ".missing", "lm-f32.gguf", false},
      {"broken model", lib_, "bad-lm-truncated.gguf", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = start(engines(c.lib, models_ + "/" + c.model, models_ + "/codec.gguf"));
    auto h = json::parse(v->request(http::verb::get, "/health").body);
    // A failed engine still leaves the server ready, with the failure reported per engine and
    // listed in failedEngines.
    EXPECT_EQ(h["engines"], json({{"system", "ok"}, {"ostrel", c.ok ? "ok" : "failed"}}));
    EXPECT_EQ(h["failedEngines"], c.ok ? json::array() : json::array({"ostrel"}));
    // Only the failing configurations are asked to speak, to check the refusal reaches the client
    // as an error event.
    if (!c.ok) {
      auto r = stream(*v, request("Hello."));
      EXPECT_EQ(r["texts"].back(),
                json({{"event", "error"}, {"message", "Ostrel engine is not available on this system"}}));
    }
  }
}

TEST_F(OstrelServer, StreamsFramedSpeechWithProgress) {
  auto v = good();
  auto r = stream(*v, request("Hi."));
  const auto& texts = r["texts"];
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), json({{"event", "done"}}));
  EXPECT_TRUE(r["closed"].get<bool>());
  int pct = -1;
  // Every text but the last must be a progress event, each pct above the one before.
  for (size_t i = 0; i + 1 < texts.size(); ++i) {
    ASSERT_EQ(texts[i]["event"], "progress") << texts[i].dump();
    EXPECT_GT(texts[i]["pct"].get<int>(), pct);
    pct = texts[i]["pct"];
  }
  EXPECT_EQ(pct, 100);
  // 0.1 s of silence frames the stream at both ends.
  const auto& s = lastSamples();
  // 2400 samples are the 0.1 s of silence at 24000 Hz; the stream must be longer than both silent
  // ends together.
  ASSERT_GT(s.size(), 2u * 2400);
  for (size_t i = 0; i < 2400; ++i) {
    ASSERT_EQ(s[i], 0.0f) << i;
    ASSERT_EQ(s[s.size() - 1 - i], 0.0f) << i;
  }
  for (float x : s) ASSERT_TRUE(std::isfinite(x));
}

// All cases share one server, so each refused voice must leave it able to serve the next case.
TEST_F(OstrelServer, VoicesByFileInlineAndTheirErrors) {
  auto v = good();
  TempFolder dir;
  writeFile(dir.path + "/voice.qvz", voiceRecord(8, 4, 3));
  writeFile(dir.path + "/voice.wav", wav(24000, 4800));
  writeFile(dir.path + "/voice16k.wav", wav(16000, 4800));
  // A first code of 64 is the model's mask id, outside the codes it accepts.
  writeFile(dir.path + "/bad.qvz", voiceRecord(8, 4, 64));  // the mask id is no code

  struct Case {
    const char* field;
    std::string value;
    std::string error;  // empty: speech expected
  } cases[] = {
      {"default_voice", dir.path + "/voice.qvz", ""},
      {"default_voice", dir.path + "/voice.wav", ""},
      {"default_voice", dir.path + "/voice16k.wav", "voice audio must be sampled at 24000 Hz, not 16000"},
      {"default_voice", dir.path + "/missing.qvz", "Voice file not found: " + dir.path + "/missing.qvz"},
      {"default_voice", "voice.qvz", "Voice file not found: voice.qvz"},
      {"default_voice_base64", "@@@", "default_voice_base64 is not valid Base64"},
      {"default_voice_base64", base64(voiceRecord(4, 4, 5)), "voice record has 4 code rows, the model uses 8"},
      {"default_voice_base64", base64("{\"K\":8}"), "voice record needs K and T within range"},
      {"default_voice_base64", base64("not a voice"), "voice file is neither a voice record nor a WAV recording"},
      // Codes the model cannot take are refused by the engine; the server goes on.
      {"default_voice", dir.path + "/bad.qvz",
       "ot_synthesize : ref_audio_tokens[0] = 64 is not a code in [0, 65) other than the mask id 64"},
      {"default_voice_base64", base64(voiceRecord(8, 4, 5)), ""},
  };
  for (auto& c : cases) {
    // Base64 values are long, so the trace shows only their first 80 characters.
    SCOPED_TRACE(c.value.substr(0, 80));
    json req = request("Hi.");
    req[c.field] = c.value;
    auto r = stream(*v, req);
    if (c.error.empty()) {
      EXPECT_EQ(r["texts"].back(), json({{"event", "done"}}));
      // More than 4800 samples means speech came after the two 2400-sample silent ends.
      EXPECT_GT(r["samples"].get<size_t>(), 4800u);
    } else {
      EXPECT_EQ(r["texts"].back(), json({{"event", "error"}, {"message", c.error}}));
      EXPECT_EQ(r["samples"].get<size_t>(), 0u);
      // The error text must not mention WebSocket.
      EXPECT_EQ(r["texts"].back().dump().find("WebSocket"), std::string::npos);
    }
  }
}

// A request whose client hangs up while it waits for the engine is dropped
// without being synthesised; the engine then serves the next one.
TEST_F(OstrelServer, HangingUpCancelsAQueuedRequest) {
  TempFolder logs;
  const std::string log = logs.path + "/vocald.log";
  // INFO logging and OSTREL_C_LOG put the stream and cancellation lines in the log file that count
  // reads.
  Vocald v(Vocald::Env{{"TTS_ENGINES", engines(lib_, models_ + "/lm-f32.gguf", models_ + "/codec.gguf").dump()},
                       {"TTS_LOG_LEVEL", "INFO"},
                       {"OSTREL_C_LOG", "1"}},
           log);
  ASSERT_TRUE(v.waitReady(std::chrono::seconds(60)));
  auto count = [&](const std::string& needle) {
    std::string text = readFile(log);
    size_t n = 0;
    // Searching again from p + 1 counts every occurrence, overlapping ones included.
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  };

  json busy;
  // Runs in its own thread so the engine is busy while the second request is queued.
  std::thread first([&] { busy = stream(v, request("Hi there.")); });
  // Wait until the engine runs the first request, then queue one and hang up.
  for (int i = 0; i < 600 && count("[TTS-Stream]") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(count("[TTS-Stream]"), 0u);
  {
    net::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), v.port));
    ws.handshake("127.0.0.1:" + std::to_string(v.port), "/tts/stream");
    ws.write(net::buffer(authJson()));
    ws.write(net::buffer(request("Nobody listens.").dump()));
    beast::error_code ec;
    ws.next_layer().close(ec);
  }
  // The first request must finish normally even though a queued one was dropped.
  first.join();
  EXPECT_EQ(busy["texts"].back(), json({{"event", "done"}}));
  auto next = stream(v, request("Hi."));
  EXPECT_EQ(next["texts"].back(), json({{"event", "done"}}));
  // Exactly one cancellation, and two finished streams: the first and the next, never the hung-up
  // one.
  EXPECT_EQ(count("cancelled by the client"), 1u);
  EXPECT_EQ(count("[TTS-Stream] Done"), 2u);
}

}  // namespace
