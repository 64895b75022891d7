// Structural GGUF check before ggml's reader (see the header).
#include "gguf_check.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string_view>

#include "ggml.h"

namespace ot {
namespace {

// GGUF value types as stored in the file.
enum : uint32_t { kU8, kI8, kU16, kI16, kU32, kI32, kF32, kBool, kString, kArray, kU64, kI64, kF64, kTypeCount };

// Byte widths of the fixed-size value types. Strings, arrays and unknown ids give 0, so callers
// must rule those out before dividing by the width.
size_t scalar_size(uint32_t t) {
    switch (t) {
        case kU8:
        case kI8:
        case kBool: return 1;
        case kU16:
        case kI16: return 2;
        case kU32:
        case kI32:
        case kF32: return 4;
        case kU64:
        case kI64:
        case kF64: return 8;
        default: return 0;
    }
}

// Bounds-checked reader over `left` bytes from `p`. Every read fails instead of passing the end,
// and a failed read leaves the position unchanged. `memcpy` copes with unaligned positions.
struct Cursor {
    const uint8_t* p;
    size_t left;
    template <typename T>
    bool read(T& out) {
        if (left < sizeof(T)) return false;
        std::memcpy(&out, p, sizeof(T));
        p += sizeof(T);
        left -= sizeof(T);
        return true;
    }
    bool skip(uint64_t n) {
        if (n > left) return false;
        p += n;
        left -= static_cast<size_t>(n);
        return true;
    }
    // A string is stored as a u64 length followed by its bytes. The view points into the checked
    // buffer without copying, so it lives only as long as that buffer.
    bool string(std::string_view& out) {
        uint64_t n = 0;
        if (!read(n) || n > left) return false;
        out = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        return skip(n);
    }
};

// Stores the message and returns false, so each check can be written as `return fail(...)`.
bool fail(std::string& why, std::string text) {
    why = std::move(text);
    return false;
}

}  // namespace

// Walks the header, the metadata entries and the tensor descriptions in file order, and stops at
// the first problem with its message in `why`. Tensor offsets are read but not compared with the
// size here.
bool gguf_check_bytes(const uint8_t* data, size_t size, std::string& why) {
    Cursor c{data, size};
    uint32_t magic = 0, version = 0;
    int64_t n_tensors = 0, n_kv = 0;
    if (!c.read(magic) || std::memcmp(&magic, "GGUF", 4) != 0) return fail(why, "not a GGUF file");
    if (!c.read(version) || version < 2 || version > 3)
        return fail(why, "unsupported GGUF version " + std::to_string(version));
    // The counts are signed 64-bit values, so negative counts are rejected.
    if (!c.read(n_tensors) || !c.read(n_kv) || n_tensors < 0 || n_kv < 0)
        return fail(why, "truncated or invalid GGUF header");

    // The key and name sets hold views into the checked bytes, not copies.
    std::set<std::string_view> keys;
    for (int64_t i = 0; i < n_kv; ++i) {
        std::string_view key;
        uint32_t type = 0;
        if (!c.string(key) || !c.read(type)) return fail(why, "metadata entry " + std::to_string(i) + " is truncated");
        if (key.empty()) return fail(why, "metadata entry " + std::to_string(i) + " has an empty key");
        // ggml finds keys by C string, so a NUL inside one would alias another key.
        if (key.find('\0') != std::string_view::npos)
            return fail(why, "metadata entry " + std::to_string(i) + " has a NUL in its key");
        if (!keys.insert(key).second) return fail(why, "metadata key '" + std::string(key) + "' appears twice");
        const bool is_array = type == kArray;
        uint64_t n = 1;
        // An array entry is followed by its element type and count. Nested arrays are refused by
        // the type check below.
        if (is_array && (!c.read(type) || !c.read(n)))
            return fail(why, "metadata array '" + std::string(key) + "' is truncated");
        if (type >= kTypeCount || type == kArray)
            return fail(why, "metadata key '" + std::string(key) + "' has an invalid type");
        // The alignment must be one u32 power of two: 32 passes, while 24 fails because 24 & 23 =
        // 16.
        if (key == "general.alignment") {
            uint32_t a = 0;
            if (is_array || type != kU32) return fail(why, "general.alignment must be one u32");
            if (!c.read(a)) return fail(why, "general.alignment is truncated");
            if (a == 0 || (a & (a - 1)) != 0) return fail(why, "general.alignment is not a power of two");
            continue;
        }
        // Strings are walked one by one, since each element carries its own length.
        if (type == kString) {
            for (uint64_t j = 0; j < n; ++j) {
                std::string_view s;
                if (!c.string(s)) return fail(why, "metadata value of '" + std::string(key) + "' is truncated");
            }
        } else if (n > c.left / scalar_size(type) || !c.skip(n * scalar_size(type))) {
            return fail(why, "metadata value of '" + std::string(key) + "' is truncated");
        }
    }

    std::set<std::string_view> names;
    for (int64_t i = 0; i < n_tensors; ++i) {
        std::string_view name;
        uint32_t n_dims = 0;
        if (!c.string(name) || !c.read(n_dims)) return fail(why, "tensor entry " + std::to_string(i) + " is truncated");
        // Names must leave room for the terminator within `GGML_MAX_NAME`.
        if (name.size() >= GGML_MAX_NAME) return fail(why, "tensor name " + std::to_string(i) + " is too long");
        if (name.find('\0') != std::string_view::npos)
            return fail(why, "tensor name " + std::to_string(i) + " holds a NUL");
        if (!names.insert(name).second) return fail(why, "tensor '" + std::string(name) + "' appears twice");
        if (n_dims > GGML_MAX_DIMS) return fail(why, "tensor '" + std::string(name) + "' has too many dimensions");
        int64_t elements = 1;
        for (uint32_t d = 0; d < n_dims; ++d) {
            int64_t ne = 0;
            if (!c.read(ne)) return fail(why, "tensor '" + std::string(name) + "' is truncated");
            if (ne <= 0)
                return fail(why, "tensor '" + std::string(name) + "' has a dimension of " + std::to_string(ne));
            // Dividing before multiplying keeps the element product within int64. For example,
            // with elements = 2^40, an extent of 2^30 is refused.
            if (elements > INT64_MAX / ne) return fail(why, "tensor '" + std::string(name) + "' has too many elements");
            elements *= ne;
        }
        int32_t type = 0;
        uint64_t offset = 0;
        if (!c.read(type) || !c.read(offset)) return fail(why, "tensor '" + std::string(name) + "' is truncated");
        // Type ids whose ggml block size is 0 are refused along with out-of-range ids.
        if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(type)) == 0)
            return fail(why, "tensor '" + std::string(name) + "' has an invalid type " + std::to_string(type));
    }
    return true;
}

// The file must be a regular, non-empty file. The descriptor is closed right after `mmap` because
// the mapping outlives it, and `why` holds its own copies of names, so it stays valid after
// `munmap`.
bool gguf_check_file(const char* path, std::string& why) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(why, std::string("cannot open ") + path);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        return fail(why, std::string(path) + " is not a readable file");
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* base = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED) return fail(why, std::string("cannot map ") + path);
    const bool ok = gguf_check_bytes(static_cast<const uint8_t*>(base), size, why);
    munmap(base, size);
    return ok;
}

}  // namespace ot
