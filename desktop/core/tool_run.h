#pragma once
// The program's own tools (ffmpeg, the recogniser): each runs in a process
// group of its own within its limits, and the program's end stops them all.
#include <chrono>
#include <cstddef>
#include <string>

#include "base/subprocess.h"

namespace pell {

// Runs a tool as proc::runWith does, as the leader of a process group of its
// own, so that a limit or stopTools ends whatever it started too. Refused
// once stopTools has run: answers started = false with the error "the
// program is closing". Never throws.
proc::RunResult runTool(proc::SpawnOptions opts, const proc::RunLimits& limits);

// Why a run that is not ok() failed, for an error text: the start error,
// "timed out after 30 s", "too much output (over 4 MiB)", "too much error
// output (over 64 MiB)", "exit status 1", "signal: Killed". Never fails.
std::string toolFailure(const proc::RunResult& r, const proc::RunLimits& limits);

// The end of a tool's messages for an error text: the last lines that fit in
// `max` bytes (the last `max` bytes when a single line is longer). Never fails.
std::string lastLines(const std::string& text, size_t max = 2048);

// Ends every tool run under way, with its group, and refuses new ones (for a
// program that is ending). Returns once no run is left, or after `wait`.
// Never fails.
void stopTools(std::chrono::milliseconds wait = std::chrono::seconds(2));

}  // namespace pell
