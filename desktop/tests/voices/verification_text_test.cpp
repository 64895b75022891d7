// Verification texts: the sentence tables, the text layout and the window.
#include "voices/verification_text.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/utf8.h"
#include "voices/verification_sentences.h"

namespace pell {
namespace {

// The language codes that have their own sentence table.
const char* const kLanguages[] = {"en", "zh", "zh-Hant", "ja", "ko", "fr", "de", "es", "pt", "it",
                                  "ru", "nl", "pl",      "sv", "da", "tr", "id", "hi", "th"};

// Each table has 40 distinct sentences, valid UTF-8, trimmed, on one line, with no digits and no
// final punctuation. The code prefix supplies the sentence end, and the text's only digits are the
// code.
TEST(VerificationText, SentenceTables) {
  for (const char* lang : kLanguages) {
    SCOPED_TRACE(lang);
    const SentenceTable& t = verificationSentences(lang);
    std::set<std::string_view> distinct(t.begin(), t.end());
    EXPECT_EQ(distinct.size(), 40u);
    for (std::string_view s : t) {
      EXPECT_TRUE(utf8::isValid(s)) << s;
      EXPECT_EQ(s.find_first_of("0123456789"), std::string_view::npos) << s;
      EXPECT_EQ(utf8::trimSpace(s), s) << s;
      EXPECT_EQ(s.find('\n'), std::string_view::npos) << s;
      for (std::string_view end : {".", "!", "?", "。", "！", "？", "।"})
        EXPECT_FALSE(s.size() >= end.size() && s.substr(s.size() - end.size()) == end) << s;
    }
  }
  // English length is measured in bytes (100 to 113); Chinese is measured in characters (26 to
  // 33).
  for (std::string_view s : verificationSentences("en")) {
    EXPECT_GE(s.size(), 100u) << s;
    EXPECT_LE(s.size(), 113u) << s;
  }
  for (std::string_view s : verificationSentences("zh")) {
    EXPECT_GE(utf8::count(s), 26u) << s;
    EXPECT_LE(utf8::count(s), 33u) << s;
  }
  // Sentence i of the Traditional table is sentence i of the Simplified one.
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(utf8::count(sentences::zh[i]), utf8::count(sentences::zhHant[i])) << i;
  // Fixed sentences pin the order of the tables, which the Traditional-as-Simplified scoring
  // depends on.
  EXPECT_EQ(sentences::zh[0], "清晨的阳光透过窗帘洒落在地板上，咖啡的香味弥漫了整个房间");
  EXPECT_EQ(sentences::zhHant[7], "火車在七點整駛入車站，旅客們匆忙走過擁擠的月台準備上車");
}

TEST(VerificationText, LanguageCodesAreMatchedExactly) {
  // Case variants, regional tags, the empty code and unlisted codes all fall back to the English
  // table and the English prefix.
  for (const char* code : {"zh-Hans", "ZH", "EN", "en-US", "", "nb"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(&verificationSentences(code), &sentences::en);
    EXPECT_EQ(verificationCodePrefix(code), ". Verification code: ");
  }
  EXPECT_EQ(&verificationSentences("zh-Hant"), &sentences::zhHant);
}

// Each text is a sentence from the language's table, then the language's prefix, then six digits.
// prefix is that sentence and codeWords equals code. Unknown "xx" uses the English layout.
TEST(VerificationText, LayoutOfTheText) {
  struct Case {
    const char* lang;
    const char* pattern;
  } cases[] = {
      {"zh", "^[^ ]+。本次验证码：([0-9]{6})$"}, {"zh-Hant", "^[^ ]+。本次驗證碼：([0-9]{6})$"},
      {"th", "^.+ รหัสยืนยัน: ([0-9]{6})$"},        {"fr", "^.+\\. Code de vérification : ([0-9]{6})$"},
      {"hi", "^.+। सत्यापन कोड: ([0-9]{6})$"},    {"xx", "^.+\\. Verification code: ([0-9]{6})$"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.lang);
    for (int n = 0; n < 20; ++n) {
      VerificationText v = makeVerificationText(c.lang);
      std::string code;
      ASSERT_TRUE(RE2::FullMatch(v.text, c.pattern, &code)) << v.text;
      EXPECT_EQ(code, v.code);
      EXPECT_EQ(v.codeWords, v.code);
      EXPECT_EQ(v.text, v.prefix + std::string(verificationCodePrefix(c.lang)) + v.code);
      const SentenceTable& t = verificationSentences(c.lang);
      EXPECT_NE(std::find(t.begin(), t.end(), v.prefix), t.end());
    }
  }
  auto j = json(makeVerificationText("en"));
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  // The JSON keys keep the order text, code, prefix, codeWords.
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "code", "prefix", "codeWords"}));
}

TEST(VerificationText, CodesKeepLeadingZerosAndCoverEveryDigit) {
  bool leadingZero = false;
  std::set<char> seen;
  // Draws up to 400 codes and stops early once a leading zero and all ten digits have been seen.
  // The code is a string, so a leading zero survives.
  for (int n = 0; n < 400 && !(leadingZero && seen.size() == 10); ++n) {
    VerificationText v = makeVerificationText("en");
    ASSERT_EQ(v.code.size(), 6u);
    leadingZero |= v.code[0] == '0';
    seen.insert(v.code.begin(), v.code.end());
  }
  EXPECT_TRUE(leadingZero);
  EXPECT_EQ(seen.size(), 10u);
}

TEST(VerificationWindow, RestartsWithEveryText) {
  auto t = std::chrono::steady_clock::now();
  VerificationWindow w([&] { return t; });
  // Until the first restart there is no elapsed time, and each restart measures from zero again.
  EXPECT_FALSE(w.elapsed().has_value());
  w.restart();
  t += std::chrono::seconds(12);
  EXPECT_DOUBLE_EQ(w.elapsed()->count(), 12.0);
  w.restart();
  t += std::chrono::seconds(3);
  EXPECT_DOUBLE_EQ(w.elapsed()->count(), 3.0);
}

}  // namespace
}  // namespace pell
