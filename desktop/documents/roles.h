#pragma once
// Speaker prefixes of dialogue lines ("Alice: ...", "[Dr. Smith]: ...") and
// the pick of a narrator among a document's speakers.
#include <string>
#include <string_view>
#include <vector>

namespace pell {

// The role of text that carries no prefix.
inline constexpr const char* kAutoNarrator = "auto-narrator";

struct RolePrefix {
  std::string role;  // kAutoNarrator when not found
  std::string text;  // the rest of the line after the prefix (the whole line when not found)
  bool found = false;
};

// The line's speaker prefix and the text after it; never fails. A name that
// begins with a digit (a number, a time or a date: "10:30 …", "9.00 Uhr: …")
// and a web address ("https://…", "See http://…", "mailto:…") are no prefix:
// such lines keep their whole text.
RolePrefix ParseRolePrefix(std::string_view line);

// Whether a role name is a word for "narrator" in a supported language
// (compared in lower case).
bool isNarratorWord(std::string_view name);

// A role name that is a word for "narrator" in a supported language
// (compared in lower case), or "". The first such name in the given order wins.
std::string findNarratorAlias(const std::vector<std::string>& roleNames);

}  // namespace pell
