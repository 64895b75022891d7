#pragma once
// Decoding of HTML character references (named and numeric) in text, as the
// HTML standard reads them in content: the longest known name wins, a missing
// ";" is tolerated, and invalid numbers become U+FFFD.
#include <string>
#include <string_view>

namespace pell::html {

// The text with its references decoded; never fails.
std::string unescape(std::string_view s);

}  // namespace pell::html
