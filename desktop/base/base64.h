#pragma once
// Standard Base64 (RFC 4648, "=" padding).
#include <optional>
#include <string>
#include <string_view>

namespace pell::base64 {

// The Base64 text of `data`, padded; never fails.
std::string encode(std::string_view data);

// Strict decoding of padded Base64. Throws std::invalid_argument "illegal
// base64 data at input byte <n>" naming the first bad byte.
std::string decode(std::string_view text);

// As decode, but the "=" padding may be left out: for peers that send
// unpadded Base64. nullopt on any byte outside the alphabet or a dangling
// single character.
std::optional<std::string> decodeUnpadded(std::string_view text);

}  // namespace pell::base64
