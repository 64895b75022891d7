#pragma once
// "data:" URLs of local files, the media type taken from the extension.
#include <cstdint>
#include <filesystem>
#include <string>

namespace pell {

// Media type by lower-cased extension (audio, images, JSON); else application/octet-stream.
std::string mediaTypeForPath(const std::filesystem::path& path);

// A cover is a picture the user chose (a large photo at most), never more.
inline constexpr uint64_t kMaxImageBytes = 32 * 1024 * 1024;

// "data:<type>;base64,<bytes>" of a local picture (a voice's cover): a
// regular file named .png, .jpg, .jpeg or .webp, of at most kMaxImageBytes,
// whose bytes begin as a PNG, JPEG or WebP file. Paths come from voice packs:
// links to system files, FIFOs and devices are refused before any byte is
// read. Throws fs::ReadError (see RegularFile) or std::runtime_error
// "<path> is not an image file".
std::string imageDataURL(const std::filesystem::path& path);

}  // namespace pell
