#pragma once
// A hostile stand-in for ffmpeg, found where the program looks for its tools
// (VOCALD_DIR/../ffmpeg/linux_x64).
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pell::testing {

// Notes its process id in the pid file, writes "partial" to the output it is
// given (the argument after -y), then hangs with a child whose id it notes
// too (`hang`), or writes 200 MB of messages to standard error (`flood`), or
// is killed (`killed`, as the program's close ends its tools), or fails at once. The modes of a full disk exit 0 as
// ffmpeg does there: `empty` leaves the output empty, `short` has the real ffmpeg (from PATH) do the work and cuts its
// output to a third, `quiet-short` does the same and prints nothing (no "Duration" line), `trailer` keeps the real
// output whole but reports that its end could not be written; `full` does the same and exits 1. Runs without an output
// (probes) go to the real ffmpeg in these modes. `overstate` has the real ffmpeg do every run, but first makes the
// chapters a run is given end a thousand times later (an M4B that states far more than its audio).
class FakeFfmpeg {
 public:
  explicit FakeFfmpeg(const std::filesystem::path& root) : root_(root) {
    const auto tool = root / "ffmpeg" / "linux_x64" / "ffmpeg";
    std::filesystem::create_directories(tool.parent_path());
    std::filesystem::create_directories(root / "vocald");
    std::ofstream(tool) << R"SH(#!/bin/sh
echo "$$" >> "$FAKE_FFMPEG_PIDS"
out=""; prev=""; for a in "$@"; do [ "$prev" = "-y" ] && out="$a"; prev="$a"; done
case "$FAKE_FFMPEG" in
  overstate)
    for a in "$@"; do case "$a" in *_ffmetadata*) sed -i 's/^END=\([0-9]*\)$/END=\1000/' "$a" ;; esac; done
    exec ffmpeg "$@" ;;
  empty|short|quiet-short|trailer|full)
    [ -z "$out" ] && exec ffmpeg "$@"
    case "$FAKE_FFMPEG" in
      full) ffmpeg "$@" || exit 1; echo "av_interleaved_write_frame(): No space left on device" >&2; exit 1 ;;
      empty) : > "$out" ;;
      short) ffmpeg "$@" || exit 1; size=$(wc -c < "$out"); truncate -s $((size / 3)) "$out" ;;
      quiet-short) ffmpeg "$@" 2>/dev/null || exit 1; size=$(wc -c < "$out"); truncate -s $((size / 3)) "$out" ;;
      trailer) ffmpeg "$@" || exit 1; echo "Error writing trailer of $out: No space left on device" >&2 ;;
    esac
    exit 0 ;;
esac
[ -n "$out" ] && printf partial > "$out"
case "$FAKE_FFMPEG" in
  hang) sleep 600 & echo "$!" >> "$FAKE_FFMPEG_PIDS"; wait ;;
  flood) yes 'frame 12: invalid data, skipping' | head -c 209715200 >&2 ;;
  killed) kill -KILL $$ ;;
esac
exit 1
)SH";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    if (const char* v = std::getenv("VOCALD_DIR")) saved_ = v;
    ::setenv("VOCALD_DIR", (root / "vocald").c_str(), 1);
    ::setenv("FAKE_FFMPEG_PIDS", pidFile().c_str(), 1);
  }
  ~FakeFfmpeg() {
    killAll();
    saved_ ? ::setenv("VOCALD_DIR", saved_->c_str(), 1) : ::unsetenv("VOCALD_DIR");
    ::unsetenv("FAKE_FFMPEG");
    ::unsetenv("FAKE_FFMPEG_PIDS");
  }
  FakeFfmpeg(const FakeFfmpeg&) = delete;
  FakeFfmpeg& operator=(const FakeFfmpeg&) = delete;

  void mode(const std::string& m) const { ::setenv("FAKE_FFMPEG", m.c_str(), 1); }
  std::filesystem::path pidFile() const { return root_ / "ffmpeg.pids"; }

  // The processes the fake started so far.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::ifstream in(pidFile());
    for (long p; in >> p;) out.push_back(static_cast<pid_t>(p));
    return out;
  }
  // Whether none of them runs any more (ended, or ended and not yet reaped)
  // within a few seconds: a process sent SIGKILL takes a moment to end.
  bool allGone() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!noneRuns()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Ends whatever the fake left (after a run that did not stop it).
  void killAll() const {
    for (pid_t p : pids()) ::kill(p, SIGKILL);
  }

 private:
  bool noneRuns() const {
    for (pid_t p : pids()) {
      std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') return false;
    }
    return true;
  }

  std::filesystem::path root_;
  std::optional<std::string> saved_;
};

}  // namespace pell::testing
