// How well clone verification with the system's English recogniser tells a
// reading of the text on screen from a reading of something else: the 40
// English verification texts, each read by espeak-ng at 140 and 175 words a
// minute (the code's digits spaced, one by one), verified as the right
// reading, as the reading of another text (the next sentence is shown, the
// same code read) and as the reading of another code (a code at least two
// digits away is shown). One benchmark per voice; its counters are the share
// of right readings accepted and of wrong readings refused. Run by hand:
//   build/release/bench/clone_verify_bench [--benchmark_filter=en-us]
// PELL_VERIFY_BENCH_VOICES lists other espeak-ng voices ("en-us en-gb" by
// default); readings that fail their case are listed on standard error.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "base/subprocess.h"
#include "voices/recording_verification.h"
#include "voices/spoken_numbers.h"
#include "voices/verification_sentences.h"

namespace {

namespace sfs = std::filesystem;
using namespace pell;

constexpr int kSpeeds[] = {140, 175};
constexpr unsigned kWorkers = 4;

struct Reading {
  size_t text = 0;
  int speed = 0;
  std::string code, otherCode;
  // Outcomes: right reading accepted, other text refused, other code refused.
  bool accepted = false, otherTextRefused = false, otherCodeRefused = false;
  std::string heard, error;
  double seconds = 0;
};

std::string shown(size_t text, const std::string& code) {
  return std::string(sentences::en[text]) + ". Verification code: " + code;
}

std::string spaced(const std::string& code) {
  std::string s;
  for (char c : code) s += (s.empty() ? "" : " ") + std::string(1, c);
  return s;
}

// A 24 kHz mono 16-bit recording of the reading, as the page saves it.
bool record(const std::string& voice, const Reading& r, const sfs::path& file) {
  const std::string raw = file.string() + ".espeak.wav";
  const std::string said = std::string(sentences::en[r.text]) + ". Verification code: " + spaced(r.code);
  bool ok = proc::run({"espeak-ng", "-v", voice, "-s", std::to_string(r.speed), "-w", raw, said}).ok() &&
            proc::run({"sox", "-V1", raw, "-r", "24000", "-b", "16", "-c", "1", file.string()}).ok();
  std::error_code ec;
  sfs::remove(raw, ec);
  return ok;
}

void verifyAll(const std::string& voice, std::vector<Reading>& readings, const sfs::path& dir) {
  const VerificationWindow window;  // never started: no time limit
  VerifiedRecordings verified;
  RecogniserPlaces places;  // no specified recogniser: the system's English one
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < readings.size();) {
      Reading& r = readings[i];
      const sfs::path wav = dir / ("reading-" + std::to_string(i) + ".wav");
      if (!record(voice, r, wav)) {
        r.error = "espeak-ng or sox failed";
        continue;
      }
      VerifyContext ctx{window, places, dir, verified};
      const auto t0 = std::chrono::steady_clock::now();
      VerifyResult right = verifyCloneRecording({wav.string(), shown(r.text, r.code), r.code, "en"}, ctx);
      r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const size_t other = (r.text + 1) % sentences::en.size();
      VerifyResult otherText = verifyCloneRecording({wav.string(), shown(other, r.code), r.code, "en"}, ctx);
      VerifyResult otherCode = verifyCloneRecording({wav.string(), shown(r.text, r.otherCode), r.otherCode, "en"}, ctx);
      r.accepted = right.passed;
      r.otherTextRefused = !otherText.passed && otherText.error.empty();
      r.otherCodeRefused = !otherCode.passed && otherCode.error.empty();
      r.heard = right.transcription;
      r.error = right.error + otherText.error + otherCode.error;
      if (!r.accepted || !r.otherTextRefused || !r.otherCodeRefused) {
        std::fprintf(stderr, "%s -s %d text %zu:%s%s%s (similarity %.2f) heard \"%s\" | as text %zu: \"%s\"%s\n",
                     voice.c_str(), r.speed, r.text, r.accepted ? "" : " REFUSED",
                     r.otherTextRefused ? "" : " OTHER-TEXT-ACCEPTED", r.otherCodeRefused ? "" : " OTHER-CODE-ACCEPTED",
                     right.similarity, r.heard.c_str(), other, otherText.transcription.c_str(), r.error.c_str());
      }
      std::error_code ec;
      sfs::remove(wav, ec);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < kWorkers; ++w) pool.emplace_back(work);
  for (auto& t : pool) t.join();
}

void BM_CloneVerification(benchmark::State& state, const std::string& voice) {
  std::mt19937 rng(36);
  auto code = [&] {
    std::string c;
    for (int i = 0; i < 6; ++i) c += char('0' + rng() % 10);
    return c;
  };
  std::vector<Reading> readings;
  for (size_t t = 0; t < sentences::en.size(); ++t)
    for (int speed : kSpeeds) {
      Reading r;
      r.text = t;
      r.speed = speed;
      r.code = code();
      // Another code passes by design when it is one edit away: draw until it is not.
      do r.otherCode = code();
      while (bestCodeSimilarity(r.otherCode, r.code) >= 0.8);
      readings.push_back(r);
    }
  const sfs::path dir = sfs::temp_directory_path() / ("clone-verify-bench-" + std::to_string(::getpid()));
  sfs::create_directories(dir);
  for (auto _ : state) verifyAll(voice, readings, dir);
  sfs::remove_all(dir);

  double n = double(readings.size()), accepted = 0, otherText = 0, otherCode = 0, seconds = 0;
  for (const Reading& r : readings) {
    accepted += r.accepted;
    otherText += r.otherTextRefused;
    otherCode += r.otherCodeRefused;
    seconds += r.seconds;
  }
  state.counters["right_accepted"] = accepted / n;
  state.counters["other_text_refused"] = otherText / n;
  state.counters["other_code_refused"] = otherCode / n;
  state.counters["s_per_verification"] = seconds / n;
  state.counters["readings"] = n;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("PELL_VERIFY_BENCH_VOICES");
  std::istringstream voices(env ? env : "en-us en-gb");
  for (std::string v; voices >> v;)
    benchmark::RegisterBenchmark(("BM_CloneVerification/" + v).c_str(), BM_CloneVerification, v)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
