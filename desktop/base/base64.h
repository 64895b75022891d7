#pragma once
// Standard Base64 (RFC 4648, "=" padding).
#include <optional>
#include <string>
#include <string_view>

namespace pell::base64 {

std::string encode(std::string_view data);

// Strict decoding: nullopt with `error` naming the first bad input byte.
std::optional<std::string> decode(std::string_view text, std::string* error = nullptr);

// As decode, but the "=" padding may be left out: for peers that send
// unpadded Base64. nullopt on any byte outside the alphabet or a dangling
// single character.
std::optional<std::string> decodeUnpadded(std::string_view text);

}  // namespace pell::base64
