// Merging a 2-hour document of 1,000 cells to WAV and to M4B, with WAV and
// with MP3 cell files, next to ffmpeg's own concatenation and AAC encoding of
// the same parts (the floor that an M4B merge is held to).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>

#include "audio/ffmpeg.h"
#include "audio/merge.h"
#include "base/fs.h"
#include "core/app.h"
#include "core/audio_formats.h"
#include "documents/cell_data.h"

namespace {

namespace sfs = std::filesystem;
constexpr int kCells = 1000;
constexpr double kSecondsPerCell = 7.2;  // 2 hours in all

// One cell's audio: a tone of kSecondsPerCell as a WAV file, or that WAV
// encoded to MP3 as the page's encoder would (128 kb/s).
std::string partBytes(const sfs::path& dir, const std::string& ext) {
  const size_t samples = static_cast<size_t>(kSecondsPerCell * 24000);
  std::string pcm(samples * 2, '\0');
  for (size_t i = 0; i < samples; ++i) {
    auto v = static_cast<int16_t>(8000 * std::sin(i * 0.05));
    pcm[2 * i] = static_cast<char>(v & 0xff);
    pcm[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
  }
  const std::string wav = pell::audio::wavHeader(static_cast<uint32_t>(pcm.size())) + pcm;
  if (ext == "wav") return wav;
  const sfs::path in = dir / "tone.wav", out = dir / "tone.mp3";
  pell::fs::writeFileAtomic(in, wav);
  pell::runFfmpeg({"-v", "error", "-i", in.string(), "-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0",
                   "-id3v2_version", "0", "-y", out.string()});
  return pell::fs::readFileOrThrow(out.string());
}

struct Project {
  sfs::path dir;
  pell::App app;
  std::vector<std::string> parts;
  explicit Project(const std::string& ext) {
    dir = sfs::temp_directory_path() / ("merge-bench-" + ext + "-" + std::to_string(::getpid()));
    sfs::create_directories(dir / ".dravik_tts" / "files");
    sfs::create_directories(dir / "dravik_audio" / "book.txt");
    app.projectPath = dir.string();
    const std::string bytes = partBytes(dir, ext);
    pell::FileData d;
    d.fileName = "book.txt";
    d.mode = "normal";
    for (int i = 0; i < kCells; ++i) {
      std::string name = "book.txt/" + std::to_string(i) + "." + ext;
      pell::fs::writeFileAtomic(dir / "dravik_audio" / name, bytes);
      parts.push_back((dir / "dravik_audio" / name).string());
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

Project& project(const std::string& ext) {
  static std::map<std::string, std::unique_ptr<Project>> projects;
  auto& p = projects[ext];
  if (!p) p = std::make_unique<Project>(ext);
  return *p;
}

const char* extOf(const benchmark::State& state) { return state.range(0) == 0 ? "wav" : "mp3"; }

void BM_MergeWav2h(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pell::mergeFileAudio(project("wav").app, "book.txt", "wav"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCells * kSecondsPerCell * 48000);
}
BENCHMARK(BM_MergeWav2h)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The program's M4B merge: part lengths, chapters, then one ffmpeg run.
void BM_MergeM4b2h(benchmark::State& state) {
  state.SetLabel(extOf(state));
  for (auto _ : state) benchmark::DoNotOptimize(pell::mergeFileAudio(project(extOf(state)).app, "book.txt", "m4b"));
}

// ffmpeg alone: the same parts concatenated and encoded to AAC in an M4B.
void BM_FfmpegConcatEncode2h(benchmark::State& state) {
  state.SetLabel(extOf(state));
  Project& p = project(extOf(state));
  std::string list;
  for (const auto& part : p.parts) list += pell::concatListLine(part) + "\n";
  const sfs::path listFile = p.dir / "plain_list.txt", out = p.dir / "plain.m4b";
  pell::fs::writeFileAtomic(listFile, list);
  for (auto _ : state) {
    pell::ToolResult r = pell::runFfmpeg({"-f", "concat", "-safe", "0", "-i", listFile.string(), "-f", "ipod", "-c:a",
                                          "aac", "-b:a", "128k", "-y", out.string()});
    if (!r.ok) state.SkipWithError(r.error.c_str());
  }
}
// Side by side, per kind of part.
BENCHMARK(BM_MergeM4b2h)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FfmpegConcatEncode2h)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_MergeM4b2h)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FfmpegConcatEncode2h)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
