#pragma once
// Standard Base64 (RFC 4648, "=" padding).
#include <optional>
#include <string>
#include <string_view>

namespace pell::base64 {

std::string encode(std::string_view data);

// Strict decoding: nullopt with `error` naming the first bad input byte.
std::optional<std::string> decode(std::string_view text, std::string* error = nullptr);

}  // namespace pell::base64
