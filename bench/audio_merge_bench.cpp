// Merging a 2-hour document of 1,000 cells to WAV and to M4B.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "app/app.h"
#include "audio/formats.h"
#include "audio/merge.h"
#include "base/fs.h"
#include "documents/cell_data.h"

namespace {

namespace sfs = std::filesystem;
constexpr int kCells = 1000;
constexpr double kSecondsPerCell = 7.2;  // 2 hours in all

struct Project {
  sfs::path dir;
  pell::App app;
  Project() {
    dir = sfs::temp_directory_path() / ("merge-bench-" + std::to_string(::getpid()));
    sfs::create_directories(dir / ".dravik_tts" / "files");
    sfs::create_directories(dir / "dravik_audio" / "book.txt");
    app.projectPath = dir.string();
    const size_t samples = static_cast<size_t>(kSecondsPerCell * 24000);
    std::string pcm(samples * 2, '\0');
    for (size_t i = 0; i < samples; ++i) {
      auto v = static_cast<int16_t>(8000 * std::sin(i * 0.05));
      pcm[2 * i] = static_cast<char>(v & 0xff);
      pcm[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
    }
    const std::string wav = pell::audio::wavHeader(static_cast<uint32_t>(pcm.size())) + pcm;
    pell::FileData d;
    d.fileName = "book.txt";
    d.mode = "normal";
    for (int i = 0; i < kCells; ++i) {
      std::string name = "book.txt/" + std::to_string(i) + ".wav";
      pell::fs::writeFileAtomic(dir / "dravik_audio" / name, wav);
      pell::Cell c;
      c.id = std::to_string(i);
      c.text = "Sentence number " + std::to_string(i) + " of the long document.";
      c.status = "done";
      c.audioFile = name;
      d.cellList().push_back(c);
    }
    pell::saveFileData(app, d);
  }
  ~Project() { sfs::remove_all(dir); }
};

Project& project() {
  static Project p;
  return p;
}

void BM_MergeWav2h(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pell::mergeFileAudio(project().app, "book.txt", "wav"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCells * kSecondsPerCell * 48000);
}
BENCHMARK(BM_MergeWav2h)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_MergeM4b2h(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pell::mergeFileAudio(project().app, "book.txt", "m4b"));
}
BENCHMARK(BM_MergeM4b2h)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
