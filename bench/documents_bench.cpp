// Document pipeline speed: cutting a large novel into cells, serving one page
// of cells of a large document, and a 20 MB text from import to its first page.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>

#include "base/fs.h"
#include "core/app.h"
#include "core/project_layout.h"
#include "documents/cell_data.h"
#include "documents/cell_data_ops.h"
#include "documents/dialogue.h"
#include "documents/import.h"
#include "documents/text_extraction.h"

using namespace pell;

namespace {

// A deterministic novel of about `bytes` bytes: English and Chinese prose,
// headings, blank lines, and some paragraphs long enough to be cut.
const std::string& novel(size_t bytes) {
  // The lambda runs only on the first call, so every later call gets that first text whatever
  // `bytes` it passes; all callers here ask for 10u << 20, which is 10 MiB.
  static std::string text = [bytes] {
    // A fixed seed gives the same text, and so the same cell counts, on every run.
    std::mt19937 rng(1234);
    const char* words[] = {"the",   "old",    "house",   "stood",  "on",      "a",      "hill",
                           "where", "nobody", "went",    "after",  "dark",    "and",    "the",
                           "wind",  "sang",   "through", "broken", "windows", "quietly"};
    const char* han[] = {"夜", "深", "了", "他", "们", "走", "在", "回", "家", "的", "路", "上", "风", "很", "大"};
    std::string out;
    out.reserve(bytes + 4096);
    int chapter = 1;
    // The loop checks the size only after each whole paragraph, so the text ends a little past
    // `bytes`.
    while (out.size() < bytes) {
      // About one paragraph in 40 opens with a heading, numbered upward from Chapter 1.
      if (rng() % 40 == 0) out += "# Chapter " + std::to_string(chapter++) + "\n\n";
      const bool chinese = rng() % 4 == 0;
      // One paragraph in 8 draws 1 to 30 sentences and the rest draw 1 to 5, which gives the long
      // paragraphs that get cut.
      const int sentences = 1 + static_cast<int>(rng() % (rng() % 8 == 0 ? 30 : 5));
      for (int s = 0; s < sentences; ++s) {
        // Each sentence has 6 to 19 words, or 6 to 19 characters in Chinese.
        const int n = 6 + static_cast<int>(rng() % 14);
        for (int w = 0; w < n; ++w) {
          if (chinese) {
            // Chinese characters are joined with no spaces, and each one takes three bytes in
            // UTF-8.
            out += han[rng() % std::size(han)];
          } else {
            if (w) out += ' ';
            out += words[rng() % std::size(words)];
          }
        }
        // Chinese sentences end in full-width marks with no space after them, while English ones
        // end in ". " or "? ".
        out += chinese ? (rng() % 5 == 0 ? "！" : "。") : (rng() % 6 == 0 ? "? " : ". ");
        // About one sentence in 9 is followed by a single newline, so some paragraphs break across
        // lines without ending.
        if (rng() % 9 == 0) out += "\n";
      }
      // A blank line ends the paragraph.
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
    // The count is reset each time, so the counter reports the cells of one pass, not a sum over
    // all iterations.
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
  // Declared outside the loop so that one buffer serves every iteration.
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
  // mkdtemp writes the made name over the XXXXXX in place, so tmpl becomes the folder's path.
  if (!::mkdtemp(tmpl.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  App app;
  app.projectPath = tmpl;
  FileData d;
  d.fileName = "novel.txt";
  d.defaultVoiceParams = VoiceParams::neutral();
  // The cell list has to exist before cells are pushed into it.
  d.cells.emplace();
  std::mt19937 rng(99);
  const std::string& text = novel(10u << 20);
  for (int i = 0; i < 20000; ++i) {
    Cell c;
    c.id = "1765559697123456789_" + std::to_string(i);
    // Starts fall in [0, size - 400) and lengths in 80 to 379, so each slice ends inside the text,
    // for example a start at size - 401 with length 379.
    c.text = text.substr(rng() % (text.size() - 400), 80 + rng() % 300);
    c.type = "paragraph";
    // Every third cell is done and has an audio file and voice, which makes 6667 of the 20000.
    c.status = i % 3 == 0 ? "done" : "idle";
    if (i % 3 == 0) {
      c.audioFile = "novel.txt/" + cellAudioName(i, c.text) + ".mp3";
      c.voiceParams = VoiceParams{"kokoro:af_heart", 1.1, 1, 1};
    }
    d.cells->push_back(std::move(c));
  }
  saveFileData(app, d);
  // Reports the saved document's size in MiB, to set beside the page time.
  state.counters["file_MB"] =
      static_cast<double>(std::filesystem::file_size(fileDataPath(app, "novel.txt"))) / (1 << 20);
  for (auto _ : state) {
    // Reads a page of 50 cells from the middle of the document.
    ChunkResponse r = getFileChunk(app, "novel.txt", 10000, 50);
    benchmark::DoNotOptimize(r.cells.data());
  }
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_GetFileChunkOf20000Cells)->Unit(benchmark::kMillisecond);

// A project folder that is removed with the object.
struct ScratchProject {
  std::string dir;
  App app;
  ScratchProject() {
    dir = (std::filesystem::temp_directory_path() / "pellbench-XXXXXX").string();
    // If mkdtemp fails the folder name is cleared, so the destructor removes nothing.
    if (!::mkdtemp(dir.data())) dir.clear();
    app.projectPath = dir;
  }
  ~ScratchProject() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// A 20 MB plain text of 260,000 short paragraphs.
std::string largeText() {
  std::mt19937 rng(7);
  const char* words[] = {"river", "stone", "light", "after", "quiet", "north", "window", "paper", "green", "music"};
  std::string out;
  // 260000 paragraphs of 8 to 15 short words, plus ".\n\n" each, come to about 20 MiB.
  out.reserve(21u << 20);
  for (int p = 0; p < 260000; ++p) {
    const int n = 8 + static_cast<int>(rng() % 8);
    for (int w = 0; w < n; ++w) {
      if (w) out += ' ';
      out += words[rng() % std::size(words)];
    }
    out += ".\n\n";
  }
  return out;
}

// A 260,000-cell document: one page of 50 cells at spread offsets, once the
// document has been read (as it is when it was opened).
void BM_GetFileChunkOf260000Cells(benchmark::State& state) {
  ScratchProject p;
  const std::string src = p.dir + "/large.txt";
  fs::writeFileAtomic(src, largeText());
  importFileFromPath(p.app, src, "");
  // This untimed first read makes the timed calls meet the document as one already opened.
  getFileChunk(p.app, "large.txt", 0, 50);
  // Asking for 0 cells returns only the total.
  const int64_t total = getFileChunk(p.app, "large.txt", 0, 0).total;
  int64_t offset = 0;
  for (auto _ : state) {
    ChunkResponse r = getFileChunk(p.app, "large.txt", offset, 50);
    benchmark::DoNotOptimize(r.cells.data());
    // Steps by 104729 modulo total - 50, so each page of 50 stays in range: with 260000 cells the
    // offsets run 0, 104729, 209458, 54237.
    offset = (offset + 104729) % (total - 50);
  }
  state.counters["cells"] = static_cast<double>(total);
}
BENCHMARK(BM_GetFileChunkOf260000Cells)->Unit(benchmark::kMillisecond);

// The same page when the document was changed on disk by another program:
// the whole file is read again once.
void BM_GetFileChunkOf260000CellsAfterOutsideChange(benchmark::State& state) {
  ScratchProject p;
  const std::string src = p.dir + "/large.txt";
  fs::writeFileAtomic(src, largeText());
  importFileFromPath(p.app, src, "");
  const std::string data = fileDataPath(p.app, "large.txt").string();
  const std::string bytes = fs::readFileOrThrow(data);
  for (auto _ : state) {
    // The rewrite, which uses the same bytes, is untimed, so only the full reread it forces is
    // measured.
    state.PauseTiming();
    fs::writeFileAtomic(data, bytes);
    state.ResumeTiming();
    ChunkResponse r = getFileChunk(p.app, "large.txt", 130000, 50);
    benchmark::DoNotOptimize(r.cells.data());
  }
}
BENCHMARK(BM_GetFileChunkOf260000CellsAfterOutsideChange)->Unit(benchmark::kMillisecond)->Iterations(3);

// What the page waits for between choosing a 20 MB text and seeing its first
// cells: the import, opening the document and its first page.
void BM_ImportTextToFirstPage20MB(benchmark::State& state) {
  ScratchProject p;
  const std::string src = p.dir + "/large.txt";
  const std::string text = largeText();
  fs::writeFileAtomic(src, text);
  int64_t total = 0;
  for (auto _ : state) {
    // Each iteration times the whole chain again: import, open and first page.
    importFileFromPath(p.app, src, "");
    openFile(p.app, "large.txt");
    // The first page's total is the cell count that is reported.
    total = getFileChunk(p.app, "large.txt", 0, 50).total;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["cells"] = static_cast<double>(total);
}
BENCHMARK(BM_ImportTextToFirstPage20MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
