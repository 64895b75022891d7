// The one secret comparison used by the resource server, the bridge and vocald.
#include "base/secret.h"

#include <gtest/gtest.h>

#include <string>

namespace pell {
namespace {

TEST(SecretEquals, OnlyTheWholeSecretMatches) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string given;
    bool match;
  } cases[] = {
      {token, true},
      // Same length, one character differing at either end or in the middle.
      {"x123456789abcdef0123456789abcdef", false},
      {"0123456789abcdef0123456789abcdex", false},
      {"0123456789abcdeF0123456789abcdef", false},
      // Shorter and longer: a prefix, the secret with one more character.
      {token.substr(0, token.size() - 1), false},
      {token + "0", false},
      {token + std::string(1, '\0'), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(secretEquals(c.given, token), c.match) << c.given;
  EXPECT_TRUE(secretEquals("", ""));
  EXPECT_FALSE(secretEquals("a", ""));
}

}  // namespace
}  // namespace pell
