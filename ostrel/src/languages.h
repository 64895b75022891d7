// Language names and ISO 639 codes accepted in the prompt's language slot.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ot {

struct LanguageRow {
    const char* name;  // English, lower case
    const char* code;  // ISO 639-1 or 639-3
};

inline constexpr size_t kLanguageTableSize = 646;
extern const LanguageRow kLanguageTable[kLanguageTableSize];

// A code as given (case kept), or a name in any ASCII case, to its code;
// "None" for an empty, unknown or "none" language.
std::string languages_resolve(std::string_view language);

}  // namespace ot
