// A structural check of a GGUF file's header, metadata and tensor table,
// run before ggml's reader: that reader stops the whole process on some
// malformed files (an empty metadata key, an alignment of the wrong type, a
// tensor with a zero dimension) instead of reporting an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ot {

// True when ggml's reader can parse `data` without aborting; otherwise false
// with a one-line reason in `why`. Touches no byte at or past data + size.
bool gguf_check_bytes(const uint8_t* data, size_t size, std::string& why);

// The same for a file (mapped read-only). False with a reason when it cannot
// be read.
bool gguf_check_file(const char* path, std::string& why);

}  // namespace ot
