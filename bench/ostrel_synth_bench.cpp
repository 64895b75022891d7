// Whole syntheses through the C interface at the real model's dimensions
// (random weights: language model 28 layers, H 1024, Q8_0; codec with 1024
// codes per stage): 10 s of speech, buffered (on the engine's thread count and
// on all hardware threads) and streamed, and the first streamed samples of a
// 60-s text, default settings (32 steps, guidance on).
//
// Counters: rtf = wall time / audio time (below 1 is faster than real time),
// first_audio_s = time to the first streamed samples, peak_rss_MB = the
// process's peak resident memory so far.
//
// Model files are made once by ostrel_make_test_models into <build>/ostrel-bench
// (about 0.9 GB), or taken from OSTREL_BENCH_LM and OSTREL_BENCH_CODEC.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "backend.h"
#include "bench_support.h"
#include "engine_handle.h"
#include "ggml-cpu.h"
#include "ostrel.h"

namespace {

using Clock = std::chrono::steady_clock;

double peak_rss_mb() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void quiet(int, const char*, void*) {}

struct Engine {
  ot_context* ctx = nullptr;
  double load_s = 0;
  Engine() {
    ot_log_set(quiet, nullptr);
    const std::string lm = bench::lm_file();
    const std::string codec = bench::codec_file();
    if (lm.empty() || codec.empty()) return;
    ot_init_params p;
    ot_init_default_params(&p);
    p.model_path = lm.c_str();
    p.codec_path = codec.c_str();
    const auto t0 = Clock::now();
    ctx = ot_init(&p);
    load_s = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  ~Engine() {
    if (ctx) ot_free(ctx);
  }
};

Engine& engine() {
  static Engine e;
  return e;
}

// The loaded engine, or nullptr with the run marked skipped.
Engine* loaded_engine(benchmark::State& state) {
  Engine& e = engine();
  if (e.ctx) return &e;
  state.SkipWithError(("engine not loaded: " + std::string(ot_last_error())).c_str());
  return nullptr;
}

constexpr int kFrames = 250;  // 10 s at 25 frames per second
constexpr const char* kText =
    "The morning train was late again, so she walked along the river, counting the boats and the gulls until the "
    "bells of the old church rang nine.";

void fill(ot_tts_params& p) {
  ot_tts_default_params(&p);
  p.text = kText;
  p.language = "en";
  p.T = kFrames;
}

// Thread count of the engine's CPU backend: 0 keeps the engine's own rule
// (half the hardware threads), else that many.
int use_threads(Engine& e, int n) {
  const int threads = n > 0 ? n : ot::backend_thread_count(std::thread::hardware_concurrency());
  ggml_backend_cpu_set_n_threads(e.ctx->backends.cpu_backend, threads);
  return threads;
}

// Memory, the machine's load (it may be shared) and the thread count of a run.
void report_machine(benchmark::State& state, int threads) {
  state.counters["peak_rss_MB"] = peak_rss_mb();
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) > 0) state.counters["loadavg_1min"] = load[0];
  state.SetLabel("threads=" + std::to_string(threads));
}

void report(benchmark::State& state, double wall_s, double audio_s, int threads) {
  state.counters["audio_s"] = audio_s;
  state.counters["rtf"] = audio_s > 0 ? wall_s / audio_s : 0;
  state.counters["load_s"] = engine().load_s;
  report_machine(state, threads);
}

// Argument: CPU threads, 0 for the engine's default.
void BM_Synth10sBuffered(benchmark::State& state) {
  Engine* e = loaded_engine(state);
  if (!e) return;
  const int threads = use_threads(*e, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ot_tts_params p;
    fill(p);
    ot_audio out{};
    const auto t0 = Clock::now();
    const int rc = ot_synthesize(e->ctx, &p, &out);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (rc != 0) {
      state.SkipWithError(ot_last_error());
      return;
    }
    // The decoded length before silence trimming and padding.
    report(state, wall, kFrames / 25.0, threads);
    state.counters["samples"] = out.n_samples;
    ot_audio_free(&out);
  }
  use_threads(*e, 0);
}
BENCHMARK(BM_Synth10sBuffered)
    ->Arg(0)
    ->Arg(static_cast<int>(std::thread::hardware_concurrency()))
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

struct StreamTiming {
  Clock::time_point start, first;
  bool seen = false;
  long long samples = 0;
  static bool cb(const float*, int n, void* u) {
    auto* s = static_cast<StreamTiming*>(u);
    if (!s->seen) {
      s->first = Clock::now();
      s->seen = true;
    }
    s->samples += n;
    return true;
  }
};

// A text of about 60 s streamed with the default settings (long-form chunks
// of 15 s): first_audio_s is what a listener waits; the run stops after the
// first chunk's samples, since the rest does not change that wait.
constexpr const char* kLongText =
    "The morning train was late again, so she walked along the river, counting the boats and the gulls until the "
    "bells of the old church rang nine. The market was already busy: fishmongers called out the morning's catch, a "
    "baker stacked warm loaves in a wicker basket, and two children argued over the last red apple on the cart. She "
    "bought bread, a small jar of honey and a paper bag of plums, then sat on the low wall by the harbour to watch "
    "the ferry come in. The wind had turned during the night and the water was choppy, grey and green in turn, "
    "slapping against the stones below her feet. When the ferry finally docked, a tall man in a blue coat stepped "
    "off first, looked around as if he had never seen a harbour before, and walked straight towards her. He asked, "
    "politely and a little out of breath, whether she knew the way to the lighthouse.";

struct FirstSamples {
  Clock::time_point first;
  bool seen = false;
  static bool cb(const float*, int n, void* u) {
    auto* s = static_cast<FirstSamples*>(u);
    if (n > 0 && !s->seen) {
      s->first = Clock::now();
      s->seen = true;
    }
    return !s->seen;  // stop once the first samples arrived
  }
};

void BM_Stream60sFirstSamples(benchmark::State& state) {
  Engine* e = loaded_engine(state);
  if (!e) return;
  const int threads = use_threads(*e, 0);
  for (auto _ : state) {
    ot_tts_params p;
    ot_tts_default_params(&p);
    p.text = kLongText;
    p.language = "en";
    FirstSamples f;
    p.chunk_cb = FirstSamples::cb;
    p.chunk_user = &f;
    const auto t0 = Clock::now();
    const int rc = ot_synthesize(e->ctx, &p, nullptr);
    if (!f.seen) {
      state.SkipWithError(rc == 0 ? "no samples" : ot_last_error());
      return;
    }
    state.counters["first_audio_s"] = std::chrono::duration<double>(f.first - t0).count();
    report_machine(state, threads);
  }
}
BENCHMARK(BM_Stream60sFirstSamples)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_Synth10sStreamed(benchmark::State& state) {
  Engine* e = loaded_engine(state);
  if (!e) return;
  const int threads = use_threads(*e, 0);
  for (auto _ : state) {
    ot_tts_params p;
    fill(p);
    StreamTiming t;
    p.chunk_cb = StreamTiming::cb;
    p.chunk_user = &t;
    t.start = Clock::now();
    const int rc = ot_synthesize(e->ctx, &p, nullptr);
    const double wall = std::chrono::duration<double>(Clock::now() - t.start).count();
    if (rc != 0) {
      state.SkipWithError(ot_last_error());
      return;
    }
    report(state, wall, kFrames / 25.0, threads);
    state.counters["first_audio_s"] = t.seen ? std::chrono::duration<double>(t.first - t.start).count() : -1;
    state.counters["samples"] = static_cast<double>(t.samples);
  }
}
BENCHMARK(BM_Synth10sStreamed)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
