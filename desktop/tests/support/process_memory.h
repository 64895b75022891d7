#pragma once
// The process's peak memory, for tests that bound what a run may cost.
#include <cstddef>
#include <fstream>
#include <string>

namespace pell::testing {

// The process's peak resident memory so far (VmHWM), in bytes; 0 when unknown.
inline size_t peakMemoryBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

// Starts the peak over from the current resident memory (where the kernel
// allows it; otherwise the peak of the whole run is kept).
inline void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace pell::testing
