// System-voice synthesis through the stand-in server's engine: time to the
// first audio block and real-time factor (synthesis time / audio time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "system_engine.h"

namespace {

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
  const vocald::NativeVoice* voice = eng.findVoice("system:en_US:English (America)");
  if (!voice) {
    state.SkipWithError("voice missing");
    return;
  }
  double firstMs = 0, synthSec = 0, audioSec = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool first = true;
    size_t samples = 0;
    eng.synthesize(
        *voice, kParagraph, {},
        [&](const float*, size_t n) {
          if (first) {
            firstMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            first = false;
          }
          samples += n;
          return true;
        },
        [](int) { return true; }, err);
    synthSec += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    audioSec += static_cast<double>(samples) / vocald::kStreamRate;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["first_audio_ms"] = firstMs / n;
  state.counters["audio_s"] = audioSec / n;
  state.counters["rtf"] = synthSec / audioSec;
}
BENCHMARK(BM_SystemVoiceParagraph)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
