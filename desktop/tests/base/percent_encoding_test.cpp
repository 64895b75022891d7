// Percent-encoding and -decoding of paths, queries and forms.
#include "base/percent_encoding.h"

#include <gtest/gtest.h>

using pell::percentDecode;
using pell::percentEncode;

TEST(PercentEncode, QueriesAndPaths) {
  struct Case {
    std::string in, alsoKeep;
    bool spaceIsPlus;
    std::string out;
  } cases[] = {
      // query components: '+' and the separators escaped, a blank as '+'
      {"chi_sim+eng", "", true, "chi_sim%2Beng"},
      {"a b&c=d", "", true, "a+b%26c%3Dd"},
      {"\xC3\xA9", "", true, "%C3%A9"},
      // paths: the caller's separators kept, a blank escaped
      {"a b/c~d.wav", "/", false, "a%20b/c~d.wav"},
      {"v/x$&+:=@?#%.json", "/$&+:=@", false, "v/x$&+:=@%3F%23%25.json"},
      {"", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string encoded = percentEncode(c.in, c.alsoKeep, c.spaceIsPlus);
    EXPECT_EQ(encoded, c.out);
    EXPECT_EQ(percentDecode(encoded, c.spaceIsPlus), c.in);  // what is written decodes back
  }
}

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
