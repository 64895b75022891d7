// Percent-decoding of paths, queries and forms.
#include "base/percent_encoding.h"

#include <gtest/gtest.h>

using pell::percentDecode;

TEST(PercentDecode, PathsQueriesAndMalformedEscapes) {
  struct Case {
    std::string in;
    bool plusIsSpace;
    std::optional<std::string> out;
  } cases[] = {
      {"a%20b%2Fc%2f", false, "a b/c/"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%E4%B8%AD", false, "\xE4\xB8\xAD"},
      {"", true, ""},
      {"%", false, std::nullopt},
      {"ab%4", false, std::nullopt},
      {"%zz", true, std::nullopt},
      {"a%00b", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percentDecode(c.in, c.plusIsSpace), c.out);
  }
}
