#pragma once
// Spoken numbers in transcriptions: number words of the verification
// languages turned into digits, the code's digits found in a transcription,
// and likeness of two texts by edit distance over characters. Pure functions
// over fixed tables.
#include <string>
#include <string_view>

namespace pell {

// The text with Chinese, Korean and Japanese numerals and the number words of
// the verification languages replaced by ASCII digits, lower-cased. Plain
// substring replacement, also inside longer words; never fails.
std::string normalizeDigitsInText(std::string_view text);

// Likeness of two texts from 0 to 1: 1 - edit distance / longer length, over
// characters, after dropping ASCII blanks and lower-casing. Equal texts (or
// two texts empty after that) give 1.
double textSimilarity(std::string_view a, std::string_view b);

// The ASCII digits a transcription holds, read three ways (digit characters,
// whole number words, number words at the end of the text) and the way that
// found the most kept. Possibly empty.
std::string extractDigitsFromText(std::string_view transcription);

// Digits of the number words that end somewhere in the last 60 characters of
// the text (matched longest first from the end, skipping other characters),
// in text order.
std::string trailingDigitWords(std::string_view text);

// The best likeness between the code and any run of consecutive digits no
// longer than the code; 0 when either is empty.
double bestCodeSimilarity(std::string_view digits, std::string_view code);

}  // namespace pell
