#pragma once
// SHA-256 and MD5 of a file's bytes (read as a stream) or of a byte string.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace pell::digest {

// Lowercase hexadecimal SHA-256 (64 characters) of the file's bytes; an empty
// file gives the digest of no bytes. Throws std::runtime_error
// "open <path>: <reason>" or "read <path>: <reason>".
std::string fileSha256(const std::filesystem::path& path);

// Lowercase hexadecimal SHA-256 of a byte string.
std::string bytesSha256(std::string_view bytes);

// Lowercase hexadecimal MD5 (32 characters) of the file's bytes; fails as fileSha256.
std::string fileMd5(const std::filesystem::path& path);

// MD5 as fileMd5, of a regular file of at most maxBytes only, opened and read
// through fs::RegularFile: never a FIFO, device or system file, and never
// more than maxBytes read whatever size the file claims. Throws fs::ReadError
// as RegularFile and its readAll do, std::runtime_error when the digest fails.
std::string regularFileMd5(const std::filesystem::path& path, uint64_t maxBytes);

// Lowercase hexadecimal MD5 of a byte string.
std::string bytesMd5(std::string_view bytes);

}  // namespace pell::digest
