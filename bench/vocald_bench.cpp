// System-voice synthesis through the stand-in server's engine: time to the
// first audio block and real-time factor (synthesis time / audio time).
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "server.h"
#include "system_engine.h"

namespace {

// Measures system-voice synthesis of one fixed English paragraph in two ways: by calling the
// engine directly, and by a full round trip through the server's WebSocket stream endpoint on the
// loopback address. Both benchmarks add timings over all iterations, then report the mean time to
// the first audio block, the mean audio length, and the real-time factor as total elapsed time
// over total audio time. Each benchmark initialises the engine first and skips with the engine's
// error text if that fails. The server is created and started once, then kept for the whole
// program.
const char* kParagraph =
    "The lighthouse keeper climbed the narrow stairs every evening, lit the great lamp, and watched the ships pass "
    "safely through the strait. In the morning he wrote the names of the vessels in his log.";

void BM_SystemVoiceParagraph(benchmark::State& state) {
  auto& eng = vocald::systemEngine();
  std::string err;
  if (!eng.init(err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  // The same voice key the stream request names, so both benchmarks synthesize with one voice.
  const vocald::NativeVoice* voice = eng.findVoice("system:en_US:English (America)");
  if (!voice) {
    state.SkipWithError("voice missing");
    return;
  }
  // Sums over all iterations; rtf is a ratio of sums, so 2 s of work for 10 s of audio reports
  // 0.2.
  double firstMs = 0, synthSec = 0, audioSec = 0;
  for (auto _ : state) {
    // Taken before the call, so first_audio_ms also covers the engine's per-call start-up.
    auto t0 = std::chrono::steady_clock::now();
    bool first = true;
    size_t samples = 0;
    eng.synthesize(
        *voice, kParagraph, {},
        [&](const float*, size_t n) {
          // Only the first block's arrival is timed; every block adds its sample count.
          if (first) {
            firstMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            first = false;
          }
          samples += n;
          return true;
        },
        [](int) { return true; }, err);
    synthSec += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The sample count over the stream rate gives seconds of audio.
    audioSec += static_cast<double>(samples) / vocald::kStreamRate;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["first_audio_ms"] = firstMs / n;
  state.counters["audio_s"] = audioSec / n;
  state.counters["rtf"] = synthSec / audioSec;
}
BENCHMARK(BM_SystemVoiceParagraph)->Unit(benchmark::kMillisecond);

// The whole road a page request takes: connect, token, request, first binary
// frame, done.
void BM_StreamParagraph(benchmark::State& state) {
  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  std::string err;
  if (!vocald::systemEngine().init(err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  vocald::Config cfg;
  // Port 0 leaves the choice of a free port to the system; server->port() reads back the port it
  // got.
  cfg.port = 0;
  cfg.token = "bench-token";
  // Static, so repeated runs of this benchmark reuse one started server instead of binding a new
  // one.
  static vocald::Server* server = nullptr;  // lives for the program
  if (!server) {
    server = new vocald::Server(cfg);
    if (!server->start(err)) {
      state.SkipWithError(err.c_str());
      return;
    }
    server->run();
  }
  // Built once, outside the timed loop, with the same text and voice as the engine benchmark.
  std::string request = nlohmann::json{
      {"text", kParagraph},
      {"language", "en"},
      {"voice_key", "system:en_US:English (America)"},
      {"voice_lang", ""}}.dump();
  double firstMs = 0, totalSec = 0, audioSec = 0;
  for (auto _ : state) {
    // A fresh socket each iteration, so connect and handshake fall inside the timed span.
    net::io_context io;
    websocket::stream<net::ip::tcp::socket> ws(io);
    auto t0 = std::chrono::steady_clock::now();
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), server->port()});
    ws.handshake("127.0.0.1:" + std::to_string(server->port()), "/tts/stream");
    // The token message goes before the request and carries the token set in cfg.
    ws.write(net::buffer(std::string(R"({"auth":"bench-token"})")));
    ws.write(net::buffer(request));
    bool first = true;
    size_t bytes = 0;
    for (;;) {
      boost::beast::flat_buffer buf;
      boost::beast::error_code ec;
      ws.read(buf, ec);
      // Any read error ends the stream, including the server closing it; only binary frames count
      // as audio.
      if (ec) break;
      if (ws.got_binary()) {
        if (first) firstMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        first = false;
        bytes += buf.size();
      }
    }
    totalSec += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Each sample is one float, so bytes over sizeof(float) gives samples, then seconds.
    audioSec += static_cast<double>(bytes / sizeof(float)) / vocald::kStreamRate;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["first_audio_ms"] = firstMs / n;
  state.counters["audio_s"] = audioSec / n;
  state.counters["rtf"] = audioSec > 0 ? totalSec / audioSec : 0;
}
// Real time, because the work happens on server threads while this thread mostly waits on reads.
BENCHMARK(BM_StreamParagraph)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
