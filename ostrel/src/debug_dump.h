// Stage dumps for debugging: float arrays written to <folder>/<name>.bin
// (rank, extents, values; all 4-byte words) when a dump folder is given.
#pragma once

#include <cstdint>

namespace ot {

struct DebugDumper {
    char dir[512] = {0};
    bool enabled = false;
    // Dumps go to `folder`; nullptr turns them off.
    void enable(const char* folder);
};

// Writes `name`.bin under the dumper's folder and a summary line to stderr;
// does nothing when the dumper is off. A file that cannot be written is
// reported on stderr and skipped.
void debug_dump(const DebugDumper& d, const char* name, const float* data, const int32_t* dims, int n_dims);

}  // namespace ot
