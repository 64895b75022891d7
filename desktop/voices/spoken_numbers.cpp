// Number words to digits, digit extraction and text likeness for the
// recording verification. The tables are ordered: replacements run top to
// bottom, each on the result of the ones before it.
#include "voices/spoken_numbers.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace pell {
namespace {

using Pair = std::pair<std::string_view, char>;

// Chinese numerals, Korean and Japanese readings: replaced before lower-casing.
constexpr Pair kCjkPairs[] = {
    {"零", '0'},
    {"〇", '0'},
    {"一", '1'},
    {"壹", '1'},
    {"幺", '1'},
    {"二", '2'},
    {"贰", '2'},
    {"三", '3'},
    {"叁", '3'},
    {"四", '4'},
    {"肆", '4'},
    {"五", '5'},
    {"伍", '5'},
    {"六", '6'},
    {"陆", '6'},
    {"七", '7'},
    {"柒", '7'},
    {"八", '8'},
    {"捌", '8'},
    {"九", '9'},
    {"玖", '9'},
    // Korean
    {"영", '0'},
    {"공", '0'},
    {"일", '1'},
    {"이", '2'},
    {"삼", '3'},
    {"사", '4'},
    {"오", '5'},
    {"육", '6'},
    {"칠", '7'},
    {"팔", '8'},
    {"구", '9'},
    // Japanese kana
    {"きゅう", '9'},
    {"ゼロ", '0'},
    {"いち", '1'},
    {"さん", '3'},
    {"よん", '4'},
    {"ろく", '6'},
    {"なな", '7'},
    {"しち", '7'},
    {"はち", '8'},
};

// Number words, replaced after lower-casing. Longer words precede the shorter
// words they contain where both are listed ("восемь" before "семь").
constexpr Pair kWordPairs[] = {
    {"zero", '0'},
    {"one", '1'},
    {"two", '2'},
    {"three", '3'},
    {"four", '4'},
    {"five", '5'},
    {"six", '6'},
    {"seven", '7'},
    {"eight", '8'},
    {"nine", '9'},
    // French
    {"zéro", '0'},
    {"deux", '2'},
    {"trois", '3'},
    {"quatre", '4'},
    {"cinq", '5'},
    {"sept", '7'},
    {"huit", '8'},
    {"neuf", '9'},
    // German
    {"null", '0'},
    {"eins", '1'},
    {"zwei", '2'},
    {"drei", '3'},
    {"vier", '4'},
    {"fünf", '5'},
    {"sechs", '6'},
    {"sieben", '7'},
    {"acht", '8'},
    {"neun", '9'},
    // Spanish
    {"cero", '0'},
    {"uno", '1'},
    {"dos", '2'},
    {"tres", '3'},
    {"cuatro", '4'},
    {"cinco", '5'},
    {"seis", '6'},
    {"siete", '7'},
    {"ocho", '8'},
    {"nueve", '9'},
    // Portuguese
    {"dois", '2'},
    {"três", '3'},
    {"quatro", '4'},
    {"sete", '7'},
    {"oito", '8'},
    {"nove", '9'},
    // Italian
    {"due", '2'},
    {"tre", '3'},
    {"quattro", '4'},
    {"cinque", '5'},
    {"sei", '6'},
    {"sette", '7'},
    {"otto", '8'},
    // Dutch
    {"nul", '0'},
    {"twee", '2'},
    {"drie", '3'},
    {"vier", '4'},
    {"vijf", '5'},
    {"zes", '6'},
    {"zeven", '7'},
    {"acht", '8'},
    {"negen", '9'},
    // Hindi
    {"शून्य", '0'},
    {"एक", '1'},
    {"दो", '2'},
    {"तीन", '3'},
    {"चार", '4'},
    {"पाँच", '5'},
    {"पांच", '5'},
    {"छह", '6'},
    {"छः", '6'},
    {"सात", '7'},
    {"आठ", '8'},
    {"नौ", '9'},
    // Polish
    {"zero", '0'},
    {"jeden", '1'},
    {"dwa", '2'},
    {"trzy", '3'},
    {"cztery", '4'},
    {"pięć", '5'},
    {"sześć", '6'},
    {"siedem", '7'},
    {"osiem", '8'},
    {"dziewięć", '9'},
    // Swedish
    {"noll", '0'},
    {"ett", '1'},
    {"två", '2'},
    {"tre", '3'},
    {"fyra", '4'},
    {"fem", '5'},
    {"sex", '6'},
    {"sju", '7'},
    {"åtta", '8'},
    {"nio", '9'},
    // Danish
    {"nul", '0'},
    {"fire", '4'},
    {"fem", '5'},
    {"seks", '6'},
    {"syv", '7'},
    {"otte", '8'},
    // Turkish
    {"sıfır", '0'},
    {"iki", '2'},
    {"üç", '3'},
    {"dört", '4'},
    {"beş", '5'},
    {"altı", '6'},
    {"yedi", '7'},
    {"sekiz", '8'},
    {"dokuz", '9'},
    // Indonesian
    {"nol", '0'},
    {"satu", '1'},
    {"dua", '2'},
    {"tiga", '3'},
    {"empat", '4'},
    {"lima", '5'},
    {"enam", '6'},
    {"tujuh", '7'},
    {"delapan", '8'},
    {"sembilan", '9'},
    // Thai
    {"ศูนย์", '0'},
    {"หนึ่ง", '1'},
    {"สอง", '2'},
    {"สาม", '3'},
    {"สี่", '4'},
    {"ห้า", '5'},
    {"หก", '6'},
    {"เจ็ด", '7'},
    {"แปด", '8'},
    {"เก้า", '9'},
    // Russian
    {"ноль", '0'},
    {"нуль", '0'},
    {"один", '1'},
    {"два", '2'},
    {"три", '3'},
    {"четыре", '4'},
    {"пять", '5'},
    {"шесть", '6'},
    {"восемь", '8'},
    {"семь", '7'},
    {"девять", '9'},
};

// Numeral characters that stand for a digit on their own.
constexpr std::pair<char32_t, char> kDigitChars[] = {
    {U'零', '0'}, {U'〇', '0'}, {U'一', '1'}, {U'壹', '1'}, {U'幺', '1'}, {U'二', '2'}, {U'贰', '2'}, {U'两', '2'},
    {U'三', '3'}, {U'叁', '3'}, {U'四', '4'}, {U'肆', '4'}, {U'五', '5'}, {U'伍', '5'}, {U'六', '6'}, {U'陆', '6'},
    {U'七', '7'}, {U'柒', '7'}, {U'八', '8'}, {U'捌', '8'}, {U'九', '9'}, {U'玖', '9'},
};

// Whole number words, searched list by list; a word in several lists stands
// for the same digit in each, so a flat list in that order decides alike.
constexpr Pair kNumberWords[] = {
    // English
    {"zero", '0'},
    {"one", '1'},
    {"two", '2'},
    {"three", '3'},
    {"four", '4'},
    {"five", '5'},
    {"six", '6'},
    {"seven", '7'},
    {"eight", '8'},
    {"nine", '9'},
    // French
    {"zéro", '0'},
    {"un", '1'},
    {"deux", '2'},
    {"trois", '3'},
    {"quatre", '4'},
    {"cinq", '5'},
    {"six", '6'},
    {"sept", '7'},
    {"huit", '8'},
    {"neuf", '9'},
    // German
    {"null", '0'},
    {"eins", '1'},
    {"zwei", '2'},
    {"drei", '3'},
    {"vier", '4'},
    {"fünf", '5'},
    {"sechs", '6'},
    {"sieben", '7'},
    {"acht", '8'},
    {"neun", '9'},
    // Spanish
    {"cero", '0'},
    {"uno", '1'},
    {"dos", '2'},
    {"tres", '3'},
    {"cuatro", '4'},
    {"cinco", '5'},
    {"seis", '6'},
    {"siete", '7'},
    {"ocho", '8'},
    {"nueve", '9'},
    // Portuguese
    {"zero", '0'},
    {"um", '1'},
    {"dois", '2'},
    {"três", '3'},
    {"quatro", '4'},
    {"cinco", '5'},
    {"seis", '6'},
    {"sete", '7'},
    {"oito", '8'},
    {"nove", '9'},
    // Italian
    {"zero", '0'},
    {"uno", '1'},
    {"due", '2'},
    {"tre", '3'},
    {"quattro", '4'},
    {"cinque", '5'},
    {"sei", '6'},
    {"sette", '7'},
    {"otto", '8'},
    {"nove", '9'},
    // Japanese
    {"ゼロ", '0'},
    {"いち", '1'},
    {"に", '2'},
    {"さん", '3'},
    {"よん", '4'},
    {"し", '4'},
    {"ご", '5'},
    {"ろく", '6'},
    {"なな", '7'},
    {"しち", '7'},
    {"はち", '8'},
    {"きゅう", '9'},
    {"く", '9'},
    // Korean
    {"영", '0'},
    {"공", '0'},
    {"일", '1'},
    {"이", '2'},
    {"삼", '3'},
    {"사", '4'},
    {"오", '5'},
    {"육", '6'},
    {"칠", '7'},
    {"팔", '8'},
    {"구", '9'},
    // Dutch
    {"nul", '0'},
    {"een", '1'},
    {"twee", '2'},
    {"drie", '3'},
    {"vier", '4'},
    {"vijf", '5'},
    {"zes", '6'},
    {"zeven", '7'},
    {"acht", '8'},
    {"negen", '9'},
    // Hindi
    {"शून्य", '0'},
    {"एक", '1'},
    {"दो", '2'},
    {"तीन", '3'},
    {"चार", '4'},
    {"पाँच", '5'},
    {"पांच", '5'},
    {"छह", '6'},
    {"छः", '6'},
    {"सात", '7'},
    {"आठ", '8'},
    {"नौ", '9'},
    // Polish
    {"zero", '0'},
    {"jeden", '1'},
    {"dwa", '2'},
    {"trzy", '3'},
    {"cztery", '4'},
    {"pięć", '5'},
    {"sześć", '6'},
    {"siedem", '7'},
    {"osiem", '8'},
    {"dziewięć", '9'},
    // Swedish
    {"noll", '0'},
    {"ett", '1'},
    {"två", '2'},
    {"tre", '3'},
    {"fyra", '4'},
    {"fem", '5'},
    {"sex", '6'},
    {"sju", '7'},
    {"åtta", '8'},
    {"nio", '9'},
    // Danish
    {"nul", '0'},
    {"en", '1'},
    {"et", '1'},
    {"to", '2'},
    {"tre", '3'},
    {"fire", '4'},
    {"fem", '5'},
    {"seks", '6'},
    {"syv", '7'},
    {"otte", '8'},
    {"ni", '9'},
    // Turkish
    {"sıfır", '0'},
    {"bir", '1'},
    {"iki", '2'},
    {"üç", '3'},
    {"dört", '4'},
    {"beş", '5'},
    {"altı", '6'},
    {"yedi", '7'},
    {"sekiz", '8'},
    {"dokuz", '9'},
    // Indonesian
    {"nol", '0'},
    {"satu", '1'},
    {"dua", '2'},
    {"tiga", '3'},
    {"empat", '4'},
    {"lima", '5'},
    {"enam", '6'},
    {"tujuh", '7'},
    {"delapan", '8'},
    {"sembilan", '9'},
    // Thai
    {"ศูนย์", '0'},
    {"หนึ่ง", '1'},
    {"สอง", '2'},
    {"สาม", '3'},
    {"สี่", '4'},
    {"ห้า", '5'},
    {"หก", '6'},
    {"เจ็ด", '7'},
    {"แปด", '8'},
    {"เก้า", '9'},
    // Russian
    {"ноль", '0'},
    {"нуль", '0'},
    {"один", '1'},
    {"два", '2'},
    {"три", '3'},
    {"четыре", '4'},
    {"пять", '5'},
    {"шесть", '6'},
    {"семь", '7'},
    {"восемь", '8'},
    {"девять", '9'},
};

// Punctuation that wordDigits strips from both ends of a word, in ASCII and full-width CJK forms,
// so "one," and "二。" still match whole number words.
constexpr char32_t kWordMarks[] = {U'.', U',', U';', U':',  U'!',  U'?',  U'"',  U'\'', U'(',  U')', U'[',
                                   U']', U'{', U'}', U'。', U'，', U'、', U'；', U'：', U'！', U'？'};

bool isWordMark(char32_t c) {
  return std::find(std::begin(kWordMarks), std::end(kWordMarks), c) != std::end(kWordMarks);
}

// Also counts blanks, the ellipsis and the middle dot. trailingDigitWords uses this set so that it
// steps over the spaces and punctuation between the number words it reads backwards.
bool isTailMark(char32_t c) {
  return isWordMark(c) || c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'…' || c == U'·';
}

// Characters of a text; an invalid byte is a character of its own, distinct
// from every code point and from other invalid bytes.
struct Char {
  // The code point, or 0x110000 plus the byte value for an invalid byte. That is above U+10FFFF,
  // so it never equals a real code point.
  char32_t cp;
  // Byte offset and byte length in the decoded string, so spans of characters can be cut back out
  // of it.
  size_t start, len;
};

std::vector<Char> characters(std::string_view s) {
  std::vector<Char> out;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = utf8::decode(s, i, len);
    // A real U+FFFD takes three bytes in UTF-8, so a replacement of length one can only come from
    // an invalid byte. For example, byte 0xFF becomes 0x1100FF.
    if (cp == utf8::kReplacement && len == 1) cp = 0x110000 + static_cast<unsigned char>(s[i]);
    out.push_back({cp, i, len});
    i += len;
  }
  return out;
}

std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (const Char& c : characters(s)) out.push_back(c.cp);
  return out;
}

// Replaces every non-overlapping match from left to right, also inside longer words; "seventy"
// becomes "7ty". Each table entry's text is non-empty, so the loop always moves forward.
void replaceAll(std::string& s, std::string_view find, char digit) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = s.find(find, from)) != std::string::npos; from = at + find.size()) {
    out.append(s, from, at - from);
    out.push_back(digit);
  }
  // With no match, `from` is still 0 and `s` is left as it was, without a copy.
  if (from == 0) return;
  out.append(s, from, std::string::npos);
  s = std::move(out);
}

// Removes characters of the mark set from both ends.
template <typename IsMark>
std::string_view trimMarks(std::string_view s, IsMark isMark) {
  // Works on decoded characters, so a multi-byte mark such as "。" is removed whole. The result
  // views `s` and lives only as long as it does.
  auto chars = characters(s);
  size_t b = 0, e = chars.size();
  while (b < e && isMark(chars[b].cp)) ++b;
  while (e > b && isMark(chars[e - 1].cp)) --e;
  // A text made only of marks gives an empty view.
  if (b == e) return {};
  return s.substr(chars[b].start, chars[e - 1].start + chars[e - 1].len - chars[b].start);
}

// Edit distance kept in a single row: O(|a|·|b|) time and O(|b|) memory. `diag` holds the previous
// row's value at j-1 before it is overwritten. For example, "123" against "124" gives 1.
size_t levenshtein(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Drops only ASCII spaces; tabs and other blanks stay.
std::string withoutBlanks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out.push_back(c);
  return out;
}

// Digits in text order, from ASCII digits and from single CJK numeral characters. Each kDigitChars
// code point is distinct, so each character adds at most one digit.
std::string characterDigits(std::string_view t) {
  std::string out;
  for (const Char& c : characters(t)) {
    if (c.cp >= U'0' && c.cp <= U'9') {
      out.push_back(static_cast<char>(c.cp));
      continue;
    }
    for (auto& [cp, d] : kDigitChars)
      if (cp == c.cp) out.push_back(d);
  }
  return out;
}

// Expects lower-cased text. It splits on whitespace, strips word marks and keeps only words that
// equal a number word; the first table match wins. For example, "code: one, two." gives "12".
std::string wordDigits(std::string_view lower) {
  std::string out;
  auto chars = characters(lower);
  size_t i = 0;
  while (i < chars.size()) {
    while (i < chars.size() && utf8::isSpace(chars[i].cp)) ++i;
    size_t j = i;
    while (j < chars.size() && !utf8::isSpace(chars[j].cp)) ++j;
    if (j > i) {
      std::string_view word = lower.substr(chars[i].start, chars[j - 1].start + chars[j - 1].len - chars[i].start);
      word = trimMarks(word, isWordMark);
      for (auto& [w, d] : kNumberWords) {
        if (w == word) {
          out.push_back(d);
          break;
        }
      }
    }
    i = j;
  }
  return out;
}

}  // namespace

// CJK numerals are replaced before lower-casing, and number words after it, in table order.
// "восемь" precedes "семь"; the other way round, "восемь" would become "во7".
std::string normalizeDigitsInText(std::string_view text) {
  std::string s(text);
  for (auto& [find, digit] : kCjkPairs) replaceAll(s, find, digit);
  s = utf8::toLower(s);
  for (auto& [find, digit] : kWordPairs) replaceAll(s, find, digit);
  return s;
}

// One minus the edit distance, in code points, divided by the longer length, after spaces are
// removed and both sides lower-cased. For example, "123456" against "123356" gives 1 − 1/6 ≈
// 0.833. Two texts that are empty after this score 1.
double textSimilarity(std::string_view a, std::string_view b) {
  if (a == b) return 1.0;
  std::string x = utf8::toLower(withoutBlanks(a)), y = utf8::toLower(withoutBlanks(b));
  if (x == y) return 1.0;
  auto cx = codePoints(x), cy = codePoints(y);
  const size_t m = std::max(cx.size(), cy.size());
  if (m == 0) return 1.0;
  const double v = 1.0 - static_cast<double>(levenshtein(cx, cy)) / static_cast<double>(m);
  return v < 0 ? 0 : v;
}

// Reads number words backwards from the end of the text, also when they are not separated by
// spaces. For example, "いちにさん" matches "さん", "に" and "いち", and after reversal gives "123".
std::string trailingDigitWords(std::string_view text) {
  std::string rest(trimMarks(text, isTailMark));
  auto chars = characters(rest);
  // Only the last 60 characters are kept. Each step scans the whole word table, so this bounds the
  // work.
  if (chars.size() > 60) {
    rest = rest.substr(chars[chars.size() - 60].start);
    rest = std::string(trimMarks(rest, isTailMark));
  }
  std::string noted;
  while (!rest.empty()) {
    const Pair* best = nullptr;
    for (const Pair& p : kNumberWords) {
      // Of the words that end the remaining text, the one with the most characters wins, and on a
      // tie the earlier one. For example, a text ending in "ろく" gives 6, not the 9 of "く".
      if (p.first.size() <= rest.size() && rest.compare(rest.size() - p.first.size(), p.first.size(), p.first) == 0 &&
          (!best || utf8::count(p.first) > utf8::count(best->first)))
        best = &p;
    }
    if (best) {
      noted.push_back(best->second);
      rest.resize(rest.size() - best->first.size());
    } else {
      // No number word ends here, so one whole character is dropped. The loop condition keeps
      // `rest` non-empty, so `back()` has an element.
      rest.resize(characters(rest).back().start);
    }
    rest = std::string(trimMarks(rest, isTailMark));
  }
  std::reverse(noted.begin(), noted.end());
  return noted;
}

// Order of preference: at least six digit characters (the last six); then at least six whole
// number words (all of them); then the trailing words, if they yield more digits than either; then
// whole words, if more than characters; else the characters. For example, "いちにさん" gives no
// characters and no whole words, so the trailing "123" is returned.
std::string extractDigitsFromText(std::string_view t) {
  std::string chars = characterDigits(t);
  if (chars.size() >= 6) return chars.substr(chars.size() - 6);
  const std::string lower = utf8::toLower(t);
  std::string words = wordDigits(lower);
  if (words.size() >= 6) return words;
  std::string trailing = trailingDigitWords(lower);
  if (trailing.size() > chars.size() && trailing.size() > words.size()) return trailing;
  if (words.size() > chars.size()) return words;
  return chars;
}

// Scores every contiguous run of the heard digits, from one digit up to the code's length, against
// the code and keeps the best. For example, digits "9123456" against code "123456" give 1.0 from
// the run that starts at the second digit. Either input empty gives 0.
double bestCodeSimilarity(std::string_view digits, std::string_view code) {
  if (digits.empty() || code.empty()) return 0;
  auto d = characters(digits);
  const size_t codeLen = utf8::count(code);
  double best = 0;
  for (size_t start = 0; start < d.size(); ++start) {
    // Runs longer than the code are not tried. A correct but short run scores by its length, so
    // five right digits against a six-digit code give 5/6.
    for (size_t len = 1; len <= codeLen && start + len <= d.size(); ++len) {
      std::string_view run =
          digits.substr(d[start].start, d[start + len - 1].start + d[start + len - 1].len - d[start].start);
      best = std::max(best, textSimilarity(run, code));
    }
  }
  return best;
}

}  // namespace pell
