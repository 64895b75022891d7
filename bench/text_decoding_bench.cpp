// Opening a 50 MB text in a single-byte code page or in Shift JIS beside
// its UTF-8 twin in the same run: the file read and decoded to UTF-8
// (readFileUTF8), each timed alone. The counter "ratio" is the legacy
// text's time over the UTF-8 time; the aim is at most 2 for a single-byte
// page and 5 for Shift JIS.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "../desktop/tests/support/doc_test_util.h"
#include "base/fs.h"
#include "documents/text_extraction.h"

using namespace pell;
using pell::testing::encodeAs;

namespace {

constexpr size_t kTextBytes = size_t(50) << 20;

struct Language {
  const char* encoding;
  const char* paragraph;
};

const Language kLanguages[] = {
    {"CP1251",
     "Старик сидел у окна и смотрел на пустую улицу, где с утра никто не проходил. Дождь шёл третий день, и "
     "в доме пахло сыростью и старыми книгами.\n\n"},
    {"CP1252",
     "Élève très appliquée, Hélène préfère étudier à la bibliothèque où règne le silence. Ça coûte cher, "
     "mais c’est déjà ça : « on verra bien », dit-elle.\n\n"},
    {"SHIFT_JIS",
     "老人は窓辺に座り、朝から誰も通らない通りを眺めていた。雨は三日目に入り、家の中は湿気と古い本の匂いがした。"
     "\n\n"},
};

struct Twins {
  std::filesystem::path dir;
  std::string single, utf8;
  Twins(const Language& language) {
    dir = std::filesystem::temp_directory_path() / ("pell-decoding-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string unit = language.paragraph;
    const std::string encodedUnit = encodeAs(unit, language.encoding);
    std::string text, encoded;
    while (encoded.size() < kTextBytes) {
      text += unit;
      encoded += encodedUnit;
    }
    single = (dir / "single.txt").string();
    utf8 = (dir / "utf8.txt").string();
    fs::writeFileAtomic(single, encoded);
    fs::writeFileAtomic(utf8, text);
  }
  ~Twins() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

double millisecondsToRead(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(readFileUTF8(path));
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration reads both files; the fastest of each is kept, which a
// busy machine disturbs least.
void BM_OpenSingleByteTextBesideUtf8Twin(benchmark::State& state) {
  const Language& language = kLanguages[state.range(0)];
  Twins twins(language);
  state.SetLabel(language.encoding);
  double single = 1e300, utf8 = 1e300;
  for (auto _ : state) {
    const double s = millisecondsToRead(twins.single);
    const double u = millisecondsToRead(twins.utf8);
    single = std::min(single, s);
    utf8 = std::min(utf8, u);
    state.SetIterationTime(s / 1000);
  }
  state.counters["single_ms"] = single;
  state.counters["utf8_ms"] = utf8;
  state.counters["ratio"] = single / utf8;
}
BENCHMARK(BM_OpenSingleByteTextBesideUtf8Twin)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
