// Number-word normalisation, digit extraction and similarity, as case tables.
#include "voices/spoken_numbers.h"

#include <gtest/gtest.h>

namespace pell {
namespace {

TEST(SpokenNumbers, NormalisesNumberWordsInTableOrder) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Verification code: four eight two nine one three", "verification code: 4 8 2 9 1 3"},
      {"восемь", "8"},               // the longer word first, not "во7"
      {"cinque", "5ue"},             // French "cinq" comes before Italian "cinque"
      {"tres quatre tre", "3 4 3"},  // longer words before "tre"
      {"seis sei", "6 6"},
      {"sette", "7"},                // before Swedish "ett"
      {"null noll", "0 0"},          // before "nul" and "nol"
      {"tree someone", "3e some1"},  // inside words as well
      {"本次验证码：四八二九一三", "本次验证码：482913"},
      {"팔 구", "8 9"},
      {"よんはちにきゅう", "48に9"},  // one-character readings are not in the table
      {"ZWEI Drei", "2 3"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(normalizeDigitsInText(c.in), c.out) << c.in;
}

TEST(SpokenNumbers, TextSimilarity) {
  struct Case {
    const char* a;
    const char* b;
    double want;
  } cases[] = {
      {"Hello World", "helloworld", 1.0},
      {"abc", "abd", 1.0 - 1.0 / 3},
      {"", "x", 0.0},
      {"", "", 1.0},
      {"   ", "", 1.0},               // both empty once blanks are gone
      {"a\tb", "ab", 1.0 - 1.0 / 3},  // a tab is not dropped
      {"ÉCOLE", "école", 1.0},
      {"你好世界", "你好", 0.5},  // counted in characters, not bytes
      {"\xff", "\xfe", 0.0},      // two different invalid bytes differ
      {"kitten", "sitting", 1.0 - 3.0 / 7},
  };
  for (auto& c : cases) EXPECT_NEAR(textSimilarity(c.a, c.b), c.want, 1e-9) << c.a << " | " << c.b;
}

TEST(SpokenNumbers, ExtractsDigits) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"code 1 2 3 4 5 6 7", "234567"},                  // last six character digits
      {"one two three four five six seven", "1234567"},  // all word digits
      {"九八七", "987"},
      {"两千", "2"},
      {"Seven, then: six!", "716"},           // the trailing scan reads "en" in "then"
      {"４８２９１３", ""},                   // full-width digits are not taken
      {"It is 12, seven eight nine", "789"},  // trailing words beat two character digits
      {"Code: 4 8 2", "482"},
      {"", ""},
      {"drei\u00a0vier fünf sechs sieben acht", "345678"},  // no-break space splits words
  };
  for (auto& c : cases) EXPECT_EQ(extractDigitsFromText(c.in), c.out) << c.in;
}

TEST(SpokenNumbers, TrailingScanFindsWordsWithoutSpaces) {
  std::string d = extractDigitsFromText("検証コード：よんはちにきゅういちさん");
  ASSERT_GE(d.size(), 6u);
  EXPECT_EQ(d.substr(d.size() - 6), "482913");
  EXPECT_EQ(trailingDigitWords("สามสี่ห้า"), "345");
  EXPECT_EQ(trailingDigitWords("…"), "");
  // Only the last 60 characters are read.
  EXPECT_EQ(trailingDigitWords(std::string(70, 'x') + " one two"), "12");
  EXPECT_EQ(trailingDigitWords("one " + std::string(60, 'x')), "");
  // An invalid byte is skipped as one character.
  EXPECT_EQ(trailingDigitWords("nine\xff"), "9");
}

TEST(SpokenNumbers, BestCodeSimilarity) {
  struct Case {
    const char* digits;
    const char* code;
    double want;
  } cases[] = {
      {"7482913", "482913", 1.0},      // an extra leading digit
      {"482910", "482913", 5.0 / 6},   // one digit differs
      {"4829513", "482913", 4.0 / 6},  // an extra digit inside
      {"489213", "482913", 4.0 / 6},   // two neighbours swapped
      {"", "482913", 0.0},
      {"482913", "", 0.0},
      {"48", "482913", 2.0 / 6},
  };
  for (auto& c : cases) EXPECT_NEAR(bestCodeSimilarity(c.digits, c.code), c.want, 1e-9) << c.digits;
}

}  // namespace
}  // namespace pell
