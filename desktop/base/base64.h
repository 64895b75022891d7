#pragma once
// Standard Base64 (RFC 4648 alphabet, with padding).
#include <optional>
#include <string>
#include <string_view>

namespace pell::base64 {

std::string encode(std::string_view bytes);

// Strict: rejects characters outside the alphabet, bad padding and bad length.
std::optional<std::string> decode(std::string_view text);

}  // namespace pell::base64
