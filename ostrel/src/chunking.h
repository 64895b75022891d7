// Text chunking at punctuation for long-form synthesis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ot {

// True when `ch`, one character of a text as its bytes (1 to 4; a character
// cut by the end of the text is shorter), is a Unicode blank.
bool chunking_is_unicode_whitespace(std::string_view ch);

// The text without leading and trailing Unicode blanks.
std::string chunking_strip(std::string_view text);

// Character sets of the chunker (one UTF-8 character each, abbreviations
// whole): marks that end a clause, closing marks that stay with the clause
// before, abbreviations whose full stop ends none, and the marks that count
// as a finished sentence.
const std::unordered_set<std::string>& chunking_split_punctuation();
const std::unordered_set<std::string>& chunking_closing_marks();
const std::unordered_set<std::string>& chunking_abbreviations();
const std::unordered_set<std::string>& chunking_end_punctuation();

// Cuts the text into clauses at punctuation and packs them into chunks of at
// most chunk_len characters (a longer clause stands alone; chunks of one or two
// characters join a neighbour); each chunk stripped, none empty.
std::vector<std::string> chunking_split_text(std::string_view text, int chunk_len);

}  // namespace ot
