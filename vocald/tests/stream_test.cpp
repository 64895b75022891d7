// Tests of the streaming synthesis socket (/tts/stream) of the speech server.
#include <gtest/gtest.h>

#include <cmath>

#include "base/subprocess.h"
#include "harness.h"
#include "system_engine.h"

using namespace vocald::test;

namespace {

constexpr const char* kVoice = "system:en_US:English (America)";
constexpr const char* kText = "The quick brown fox jumps over the lazy dog. It was a bright cold day in April.";

// Samples espeak-ng itself makes for the text (its WAV data chunk, 16-bit).
size_t referenceSamples(int& rate) {
  // espeak-ng writes a complete WAV of the same text with its US English voice to standard output.
  auto r = pell::proc::run({"espeak-ng", "-v", "gmw/en-US", "--stdout", kText});
  const std::string& w = r.out;
  // A result of 0 counts as failure: the caller asserts a positive count.
  if (w.size() < 44 || w.compare(0, 4, "RIFF") != 0) return 0;
  // In a WAV file whose fmt chunk comes first, the sample rate is the little-endian 32-bit field
  // at byte 24. It is copied straight into an int, which relies on a little-endian host.
  std::memcpy(&rate, w.data() + 24, 4);
  // Chunks begin after the 12-byte RIFF/WAVE header, each with a 4-byte id and a 4-byte length.
  size_t pos = 12;
  while (pos + 8 <= w.size()) {
    uint32_t len;
    std::memcpy(&len, w.data() + pos + 4, 4);
    // The data length is clamped to the bytes actually present, then divided by 2 bytes per
    // sample.
    if (w.compare(pos, 4, "data") == 0) return std::min<size_t>(len, w.size() - pos - 8) / 2;
    // Steps over this chunk's header and body to the next chunk.
    pos += 8 + len;
  }
  return 0;
}

}  // namespace

TEST(VocaldStream, SystemVoiceStreamsFloatPcmAt24k) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  auto r = streamExchange(v.port, authJson(), requestJson(kText, kVoice));
  ASSERT_FALSE(r.texts.empty());
  // The stream must end with a done event followed by a normal close, and the audio must arrive in
  // more than one binary frame.
  EXPECT_EQ(r.texts.back(), json({{"event", "done"}}));
  EXPECT_TRUE(r.closedNormally);
  EXPECT_GT(r.binaryFrames, 1u);

  int pct = -1;
  // Every text frame except the last must be progress, with pct never falling and the last one at
  // 100.
  for (size_t i = 0; i + 1 < r.texts.size(); ++i) {
    ASSERT_EQ(r.texts[i]["event"], "progress") << r.texts[i].dump();
    int p = r.texts[i]["pct"];
    EXPECT_GE(p, pct);
    pct = p;
  }
  EXPECT_EQ(pct, 100);

  // Same speech as espeak-ng's own output, resampled to 24 kHz.
  int rate = 0;
  size_t ref = referenceSamples(rate);
  ASSERT_GT(ref, 0u);
  // The expected count is scaled from espeak's rate to 24 kHz and must match within 1%. Example:
  // 100000 samples at 22050 Hz give about 108844.
  double expected = static_cast<double>(ref) * 24000.0 / rate;
  EXPECT_NEAR(static_cast<double>(r.samples.size()), expected, expected * 0.01);
  double seconds = r.samples.size() / 24000.0;
  EXPECT_GT(seconds, 3.0);
  EXPECT_LT(seconds, 12.0);

  // The samples must be finite floats with a peak above 0.05 and at most 1.5, and an RMS above
  // 0.01, so silence or raw 16-bit values fail.
  double peak = 0, energy = 0;
  for (float s : r.samples) {
    ASSERT_TRUE(std::isfinite(s));
    peak = std::max(peak, std::fabs(static_cast<double>(s)));
    energy += s * s;
  }
  EXPECT_GT(peak, 0.05);
  EXPECT_LE(peak, 1.5);
  EXPECT_GT(std::sqrt(energy / r.samples.size()), 0.01);
}

TEST(VocaldStream, SpeedChangesLength) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  auto normal = streamExchange(v.port, authJson(), requestJson(kText, kVoice));
  // requestJson yields a JSON string, which is parsed so that a speed field can be added.
  json fast = json::parse(requestJson(kText, kVoice));
  fast["speed"] = 2.0;
  auto quick = streamExchange(v.port, authJson(), fast.dump());
  ASSERT_FALSE(quick.samples.empty());
  // At speed 2 the audio must be shorter than 75% of the audio at normal speed.
  EXPECT_LT(quick.samples.size(), normal.samples.size() * 0.75);
}

TEST(VocaldStream, BadRequestsGetClearErrors) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  struct Case {
    std::string request;
    std::string message;
  } cases[] = {
      {requestJson("Hello", "system:xx_XX:Nobody"), "Voice not found: system:xx_XX:Nobody"},
      {requestJson("   ", kVoice), "Empty text"},
      {requestJson("", kVoice), "Empty text"},
      {requestJson("Hello", "kokoro:af_heart"), "Kokoro engine is not available on this system"},
      {requestJson("Hello", "ostrel:en_female"), "Ostrel engine is not available on this system"},
      {requestJson("Hello", "design_abc"), "Qwen3 engine is not available on this system"},
      {R"({"text":"Hello"})", "voice_key is required"},
      {R"([1,2])", "request must be a JSON object"},
      {json{{"text", "Hi"}, {"voice_key", kVoice}, {"speed", 100}}.dump(), "speed must be a number from 0.25 to 4"},
  };
  // Every bad request must get exactly one error event with the exact message, and no audio.
  for (auto& c : cases) {
    auto r = streamExchange(v.port, authJson(), c.request);
    ASSERT_EQ(r.texts.size(), 1u) << c.request;
    EXPECT_EQ(r.texts[0], json({{"event", "error"}, {"message", c.message}})) << c.request;
    // The page treats messages naming the transport as a lost server.
    EXPECT_EQ(r.texts[0].dump().find("WebSocket"), std::string::npos);
    EXPECT_EQ(r.binaryFrames, 0u);
  }
}

// The client takes one frame of a long stream, asks for health, and only then
// reads on: the audio is far more than the socket buffers hold, so the stream
// is held mid-synthesis while health answers, and audio still follows.
TEST(VocaldStream, HealthAnswersDuringSynthesis) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  std::string longText;
  // Sixty copies of the text make a stream much longer than the socket buffers hold.
  for (int i = 0; i < 60; ++i) longText += std::string(kText) + " ";
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), v.port));
  // The client's message limit is raised to 64 MiB so that a large audio frame is not refused by
  // the client.
  ws.read_message_max(64u << 20);
  ws.handshake("127.0.0.1:" + std::to_string(v.port), "/tts/stream");
  // The auth message must come first, then the synthesis request.
  ws.write(net::buffer(authJson()));
  ws.write(net::buffer(requestJson(longText, kVoice)));
  beast::flat_buffer buf;
  ws.read(buf);  // the stream is under way

  // Health is asked on a separate connection while this socket is left unread.
  auto h = v.request(http::verb::get, "/health");
  EXPECT_EQ(h.status, 200);

  beast::error_code ec;
  bool audioAfter = false;
  // Reading stops at the first binary frame or on an error. Any text frames before it must be
  // progress events.
  while (!audioAfter) {
    buf.consume(buf.size());
    ws.read(buf, ec);
    if (ec) break;
    if (ws.got_binary()) audioAfter = true;
    else ASSERT_EQ(json::parse(beast::buffers_to_string(buf.data()))["event"], "progress");
  }
  EXPECT_TRUE(audioAfter) << ec.message();
  // The TCP socket is closed without a WebSocket close handshake.
  ws.next_layer().close(ec);
}

TEST(VocaldStream, ClosingMidStreamCancelsAndServerStaysUsable) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  std::string longText;
  for (int i = 0; i < 60; ++i) longText += std::string(kText) + " ";
  {
    net::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), v.port));
    ws.handshake("127.0.0.1:" + std::to_string(v.port), "/tts/stream");
    ws.write(net::buffer(authJson()));
    ws.write(net::buffer(requestJson(longText, kVoice)));
    beast::flat_buffer buf;
    ws.read(buf);  // first frame, then hang up
    beast::error_code ec;
    // The connection is dropped abruptly mid-stream, with no close frame.
    ws.next_layer().close(ec);
  }
  // A fresh stream on the same server must still yield audio and done.
  auto r = streamExchange(v.port, authJson(), requestJson("Still here.", kVoice));
  EXPECT_FALSE(r.samples.empty());
  EXPECT_EQ(r.texts.back(), json({{"event", "done"}}));
}

// A client that stops reading mid-stream is dropped once the write deadline
// passes: abruptly (no close handshake, no "done"), so that the page sees a
// broken stream rather than a whole one, and the log names the stalled reader.
TEST(VocaldStream, AReaderThatTakesNoDataIsDroppedWithoutCloseAndLogged) {
  TempFolder logs;
  const std::string log = logs.path + "/vocald.log";
  // A 300 ms write deadline and INFO logging to a file, so that the drop message can be looked
  // for.
  Vocald v(Vocald::Env{{"TTS_WRITE_TIMEOUT_MS", "300"}, {"TTS_LOG_LEVEL", "INFO"}}, log);
  ASSERT_TRUE(v.waitReady());
  std::string longText;
  for (int i = 0; i < 60; ++i) longText += std::string(kText) + " ";
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().open(tcp::v4());
  // The receive buffer is shrunk before connecting, so the advertised TCP window stays small and
  // the server's writes stall quickly.
  ws.next_layer().set_option(net::socket_base::receive_buffer_size(4096));
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), v.port));
  ws.read_message_max(64u << 20);
  ws.handshake("127.0.0.1:" + std::to_string(v.port), "/tts/stream");
  ws.write(net::buffer(authJson()));
  ws.write(net::buffer(requestJson(longText, kVoice)));
  beast::flat_buffer buf;
  ws.read(buf);  // the stream is under way; from now on nothing is read

  // The 300 in the message is the deadline set through TTS_WRITE_TIMEOUT_MS.
  const std::string dropped = "dropped: the client took no data for 300 ms (stalled reader)";
  // The log is polled every 50 ms, up to 400 times, about 20 seconds in all.
  for (int i = 0; i < 400 && readFile(log).find(dropped) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(readFile(log).find(dropped), std::string::npos) << readFile(log);
  // The log must not report the stalled reader as a client cancellation.
  EXPECT_EQ(readFile(log).find("cancelled by the client"), std::string::npos);

  // Reading on finds what was already sent, then a broken connection.
  beast::error_code ec;
  bool done = false;
  // Reading goes on until an error, with a cap of 100000 frames. A done event must never appear,
  // and the error must not be a clean WebSocket close.
  for (int frames = 0; !ec && frames < 100000; ++frames) {
    buf.consume(buf.size());
    ws.read(buf, ec);
    if (!ec && ws.got_text()) done = done || json::parse(beast::buffers_to_string(buf.data()))["event"] == "done";
  }
  EXPECT_FALSE(done);
  EXPECT_TRUE(ec && ec != websocket::error::closed) << ec.message();
}

TEST(VocaldStream, SystemVoiceIsTheOneThatReadsTheTextsScript) {
  std::string err;
  // The engine is used directly here, with no server running.
  auto& engine = vocald::systemEngine();
  ASSERT_TRUE(engine.init(err)) << err;
  const vocald::NativeVoice* latinAsEnglish = nullptr;
  // The loop keeps the voice whose identifier is "sit/cmn".
  for (auto& v : engine.voices())
    if (v.identifier == "sit/cmn") latinAsEnglish = &v;
  ASSERT_NE(latinAsEnglish, nullptr);
  const vocald::NativeVoice* english = engine.findVoice(kVoice);
  const vocald::NativeVoice* japanese = engine.findVoice("system:ja:Japanese");
  ASSERT_TRUE(english && japanese);

  struct Case {
    const vocald::NativeVoice* asked;
    std::string text;
    std::string identifier;  // empty: refused
  } cases[] = {
      {latinAsEnglish, "你好，世界。", "sit/cmn-Latn-pinyin"},
      {latinAsEnglish, "OK", "sit/cmn"},
      {japanese, "ひらがなとカタカナ。", "jpx/ja"},
      {japanese, "漢字を読む。", ""},
      {english, "Hello there.", english->identifier},
  };
  for (auto& c : cases) {
    err.clear();
    const vocald::NativeVoice* got = engine.voiceForText(*c.asked, c.text, err);
    // For an empty identifier, a null result and this exact message are expected.
    if (c.identifier.empty()) {
      EXPECT_EQ(got, nullptr) << c.text;
      EXPECT_EQ(err, "No installed system voice for ja can read this text (Han characters)");
    } else {
      ASSERT_NE(got, nullptr) << c.text << ": " << err;
      EXPECT_EQ(got->identifier, c.identifier) << c.text;
    }
  }
}

TEST(VocaldStream, TextNoSystemVoiceReadsFailsInsteadOfSpellingIt) {
  Vocald v;
  ASSERT_TRUE(v.waitReady());
  // Through the socket the same refusal arrives as a single error event, with no audio.
  auto r = streamExchange(v.port, authJson(), requestJson("漢字を読む。", "system:ja:Japanese"));
  ASSERT_EQ(r.texts.size(), 1u);
  EXPECT_EQ(r.texts[0], json({{"event", "error"},
                              {"message", "No installed system voice for ja can read this text (Han characters)"}}));
  EXPECT_EQ(r.binaryFrames, 0u);
}
