// Model download throughput: one 1 GiB file fetched from the loopback fake
// mirror and verified by SHA-256, against `curl` followed by `sha256sum` on the
// same file in the same run. Counters: our seconds, the peer's seconds, their
// ratio (ours / peer; the goal is at most 1.10), and the progress events sent
// per second of our download (the page must see fewer than 20).
//
//   build/release/bench/model_download_bench [--benchmark_repetitions=3]
//   PELL_BENCH_DIR=<folder> puts the three copies of the file there (default: the temp folder).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file_digest.h"
#include "base/subprocess.h"
#include "core/app.h"
#include "models/download_worker.h"
#include "models/file_download.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kSize = int64_t{1} << 30;

struct Counting : pell::ShellContext {
  std::atomic<int> progress{0};
  void emit(const std::string& e, const pell::json&) override {
    if (e == "model:download-progress") ++progress;
  }
  void setWindowSize(int, int) override {}
  void centreWindow() override {}
  void quit() override {}
  void logError(const std::string&) override {}
};

struct Fixture {
  stdfs::path dir, site;
  std::string sha;
  pid_t mirror = -1;
  int port = 0;

  Fixture() {
    const char* base = std::getenv("PELL_BENCH_DIR");
    dir = stdfs::path(base && *base ? base : stdfs::temp_directory_path().c_str()) /
          ("pell_dl_bench_" + std::to_string(::getpid()));
    site = dir / "site";
    stdfs::create_directories(site / "m");
    // 1 GiB of pseudo-random bytes, 1 MiB at a time.
    std::ofstream out(site / "m" / "big.bin", std::ios::binary);
    std::vector<uint64_t> block((1 << 20) / 8);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int64_t done = 0; done < kSize; done += 1 << 20) {
      for (auto& v : block) v = (x = x * 6364136223846793005ull + 1442695040888963407ull);
      out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
    out.close();
    sha = pell::digest::fileSha256(site / "m" / "big.bin");

    pell::proc::SpawnOptions o;
    const std::string py = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    o.argv = {py, std::string(PELL_SOURCE_DIR) + "/desktop/tests/support/fake_mirror.py", site.string()};
    o.captureStdout = true;
    const pell::proc::Child c = pell::proc::spawn(o);  // without its mirror the benchmark cannot run
    mirror = c.pid;
    std::string line;
    char ch;
    while (::read(c.outFd, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    ::close(c.outFd);
    port = std::atoi(line.c_str());
  }
  ~Fixture() {
    if (mirror > 0) {
      ::kill(mirror, SIGTERM);
      ::waitpid(mirror, nullptr, 0);
    }
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mirror/m/big.bin"; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DownloadAndVerify1GiB(benchmark::State& state) {
  Fixture& f = fixture();
  if (f.port <= 0 || f.sha.empty()) {
    state.SkipWithError("fake mirror did not start");
    return;
  }
  Counting events;
  pell::App app;
  app.ctx = &events;
  const stdfs::path ours = f.dir / "ours.bin", peer = f.dir / "peer.bin";
  double oursTotal = 0, peerTotal = 0, eventsPerSec = 0;
  for (auto _ : state) {
    std::error_code ec;
    stdfs::remove(ours, ec);
    stdfs::remove(peer, ec);

    // The peer: curl to a file, then sha256sum of it.
    auto p0 = Clock::now();
    auto c = pell::proc::run({"curl", "-s", "-f", "--noproxy", "*", "-o", peer.string(), f.url()});
    auto s = pell::proc::run({"sha256sum", peer.string()});
    const double peerSecs = std::chrono::duration<double>(Clock::now() - p0).count();
    if (!c.ok() || !s.ok() || s.out.substr(0, 64) != f.sha) {
      state.SkipWithError("curl or sha256sum failed");
      return;
    }

    // Ours: the resumable download with verification and the worker's progress reporting.
    pell::DownloadReporter report;
    report.app = &app;
    report.modelId = "bench";
    report.tier = "standard";
    events.progress = 0;
    pell::FileDownload job;
    job.url = f.url();
    job.dest = ours;
    job.expectedSize = kSize;
    job.expectedSha256 = f.sha;
    job.progress = [&](int64_t n) { report.progress("big.bin", 1, 1, n, kSize, n == kSize); };
    auto o0 = Clock::now();
    pell::downloadFile({}, job);
    const double oursSecs = std::chrono::duration<double>(Clock::now() - o0).count();

    oursTotal += oursSecs;
    peerTotal += peerSecs;
    eventsPerSec = events.progress / oursSecs;
    state.SetIterationTime(oursSecs);
  }
  state.counters["ours_s"] = oursTotal / static_cast<double>(state.iterations());
  state.counters["peer_s"] = peerTotal / static_cast<double>(state.iterations());
  state.counters["ratio"] = oursTotal / peerTotal;
  state.counters["events_per_s"] = eventsPerSec;
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_DownloadAndVerify1GiB)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
