#pragma once
// Comparison of secrets (access tokens) in time that does not depend on where
// the texts differ. Shared by the resource server, the bridge and vocald.
#include <string_view>

namespace pell {

// True when `given` equals `expected` byte for byte. Every byte of `expected`
// is visited whatever `given` holds, so the time tells at most the length.
// An empty `expected` matches only an empty `given`.
bool secretEquals(std::string_view given, std::string_view expected);

}  // namespace pell
