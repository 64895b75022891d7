#pragma once
// Percent-encoding and -decoding of URL paths, query strings and form bodies.
#include <optional>
#include <string>
#include <string_view>

namespace pell {

// %XX encoding (upper-case hex) of every byte but the unreserved ones
// (letters, digits and "-._~") and those in alsoKeep; a blank becomes '+'
// when spaceIsPlus (query strings and forms, never paths). Never fails.
std::string percentEncode(std::string_view s, std::string_view alsoKeep = "", bool spaceIsPlus = false);

// %XX decoding (either hex case); '+' becomes a blank only when plusIsSpace
// (query strings and forms, never paths). nullopt on a truncated or non-hex
// escape, or on a decoded NUL, which no path, name or value may carry.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

}  // namespace pell
