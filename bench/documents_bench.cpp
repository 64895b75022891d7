// Document pipeline speed: cutting a large novel into cells, and serving one
// page of cells of a large document.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>

#include "app/app.h"
#include "documents/dialogue.h"
#include "documents/cell_data.h"
#include "documents/text_extraction.h"

using namespace pell;

namespace {

// A deterministic novel of about `bytes` bytes: English and Chinese prose,
// headings, blank lines, and some paragraphs long enough to be cut.
const std::string& novel(size_t bytes) {
  static std::string text = [bytes] {
    std::mt19937 rng(1234);
    const char* words[] = {"the", "old", "house", "stood", "on", "a", "hill", "where", "nobody", "went",
                           "after", "dark", "and", "the", "wind", "sang", "through", "broken", "windows", "quietly"};
    const char* han[] = {"夜", "深", "了", "他", "们", "走", "在", "回", "家", "的", "路", "上", "风", "很", "大"};
    std::string out;
    out.reserve(bytes + 4096);
    int chapter = 1;
    while (out.size() < bytes) {
      if (rng() % 40 == 0) out += "# Chapter " + std::to_string(chapter++) + "\n\n";
      const bool chinese = rng() % 4 == 0;
      const int sentences = 1 + static_cast<int>(rng() % (rng() % 8 == 0 ? 30 : 5));
      for (int s = 0; s < sentences; ++s) {
        const int n = 6 + static_cast<int>(rng() % 14);
        for (int w = 0; w < n; ++w) {
          if (chinese) {
            out += han[rng() % std::size(han)];
          } else {
            if (w) out += ' ';
            out += words[rng() % std::size(words)];
          }
        }
        out += chinese ? (rng() % 5 == 0 ? "！" : "。") : (rng() % 6 == 0 ? "? " : ". ");
        if (rng() % 9 == 0) out += "\n";
      }
      out += "\n\n";
    }
    return out;
  }();
  return text;
}

void BM_SplitNovelIntoCells(benchmark::State& state) {
  const std::string& text = novel(10u << 20);
  size_t cells = 0;
  for (auto _ : state) {
    cells = 0;
    for (const Segment& s : splitParagraphs(text))
      if (!isImageOnlyParagraph(s.text)) ++cells;
    benchmark::DoNotOptimize(cells);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["cells"] = static_cast<double>(cells);
}
BENCHMARK(BM_SplitNovelIntoCells)->Unit(benchmark::kMillisecond);

void BM_DetectDialogueInNovel(benchmark::State& state) {
  const std::string& text = novel(10u << 20);
  std::string storage;
  for (auto _ : state) {
    auto lines = splitTextLines(text, storage);
    benchmark::DoNotOptimize(DetectDialogueType(lines));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DetectDialogueInNovel)->Unit(benchmark::kMillisecond);

void BM_GetFileChunkOf20000Cells(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pellbench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  App app;
  app.projectPath = tmpl;
  FileData d;
  d.fileName = "novel.txt";
  d.defaultVoiceParams = VoiceParams::neutral();
  d.cells.emplace();
  std::mt19937 rng(99);
  const std::string& text = novel(10u << 20);
  for (int i = 0; i < 20000; ++i) {
    Cell c;
    c.id = "1765559697123456789_" + std::to_string(i);
    c.text = text.substr(rng() % (text.size() - 400), 80 + rng() % 300);
    c.type = "paragraph";
    c.status = i % 3 == 0 ? "done" : "idle";
    if (i % 3 == 0) {
      c.audioFile = "novel.txt/" + cellAudioName(i, c.text) + ".mp3";
      c.voiceParams = VoiceParams{"kokoro:af_heart", 1.1, 1, 1};
    }
    d.cells->push_back(std::move(c));
  }
  saveFileData(app, d);
  state.counters["file_MB"] =
      static_cast<double>(std::filesystem::file_size(fileDataPath(app, "novel.txt"))) / (1 << 20);
  for (auto _ : state) {
    ChunkResponse r = getFileChunk(app, "novel.txt", 10000, 50);
    benchmark::DoNotOptimize(r.cells.data());
  }
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_GetFileChunkOf20000Cells)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
