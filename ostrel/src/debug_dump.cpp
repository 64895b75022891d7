// Stage dumps for debugging (see debug_dump.h).
#include "debug_dump.h"

#include <cstdio>

namespace ot {

// Copies the folder into the fixed 512-byte `dir`, cutting longer paths short. A null folder
// stores an empty path and turns dumps off, so a later `enable(nullptr)` also disables a dumper
// that was on.
void DebugDumper::enable(const char* folder) {
    std::snprintf(dir, sizeof dir, "%s", folder ? folder : "");
    enabled = folder != nullptr;
}

void debug_dump(const DebugDumper& d, const char* name, const float* data, const int32_t* dims, int n_dims) {
    if (!d.enabled) return;
    char path[1024];
    std::snprintf(path, sizeof path, "%s/%s.bin", d.dir, name);
    // The element count is the product of the extents, multiplied as unsigned so an oversized
    // product wraps instead of being undefined. For example, dims {4, 960} give 3840. A count of
    // zero or below skips the value block at the write of the values.
    int32_t count = 1;
    for (int i = 0; i < n_dims; ++i)
        count = static_cast<int32_t>(static_cast<uint32_t>(count) * static_cast<uint32_t>(dims[i]));
    FILE* f = std::fopen(path, "wb");
    if (!f) {
        std::fprintf(stderr, "[Debug] cannot write %s\n", path);
        return;
    }
    // File layout: the rank as one int32, then the extents, then the float values, all as 4-byte
    // words in host byte order.
    const int32_t nd = n_dims;
    std::fwrite(&nd, 4, 1, f);
    if (n_dims > 0) std::fwrite(dims, 4, static_cast<size_t>(n_dims), f);
    if (count > 0 && data) std::fwrite(data, 4, static_cast<size_t>(count), f);
    std::fclose(f);
    std::fprintf(stderr, "[Debug] %s: [", name);
    for (int i = 0; i < n_dims; ++i) std::fprintf(stderr, "%s%d", i ? ", " : "", dims[i]);
    std::fprintf(stderr, "] first4:");
    // The stderr summary shows at most the first four values.
    for (int i = 0; i < count && i < 4; ++i) std::fprintf(stderr, " %.6f", data[i]);
    std::fprintf(stderr, "\n");
}

}  // namespace ot
