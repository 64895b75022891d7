// Dialogue scripts and role prefixes ("Name: line", "[Name] line", ...).
#include <exception>

#include "documents/dialogue.h"
#include "fuzz_input.h"
#include "documents/roles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    std::string storage;
    // Declared before `lines` so that whatever `splitTextLines` keeps in it lives as long as the
    // lines do.
    const auto lines = pell::splitTextLines(fuzz::text(data, size), storage);
    const int type = pell::DetectDialogueType(lines);
    pell::dialogueTypeName(type);
    // Both parsers run whatever type was detected, so each also meets scripts of the other kind.
    pell::ParseDialogueType1(lines);
    pell::ParseDialogueType2(lines);
    std::vector<std::string> names;
    for (auto line : lines) {
      pell::parseRoleLine(line);
      auto p = pell::ParseRolePrefix(line);
      (void)p;
      // At most the first 40 characters of each line go to `findNarratorAlias`.
      names.emplace_back(line.substr(0, 40));
    }
    pell::findNarratorAlias(names);
  } catch (const std::exception&) {
  }
  return 0;
}
