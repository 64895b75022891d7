#pragma once
// "data:" URLs of local files, the media type taken from the extension.
#include <filesystem>
#include <optional>
#include <string>

namespace pell {

// Media type by lower-cased extension (audio, images, JSON); else application/octet-stream.
std::string mediaTypeForPath(const std::filesystem::path& path);

// "data:<type>;base64,<bytes>", or nullopt when the file cannot be read.
std::optional<std::string> fileDataURL(const std::filesystem::path& path);

}  // namespace pell
