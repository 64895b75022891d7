#pragma once
// SHA-256 digests (OpenSSL), written as 64 lowercase hexadecimal digits.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pell {

// Digest of the whole file, streamed; nullopt when it cannot be opened or read.
std::optional<std::string> sha256OfFile(const std::filesystem::path& path);

std::string sha256OfBytes(std::string_view bytes);

}  // namespace pell
