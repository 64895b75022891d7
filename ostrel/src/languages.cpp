// Resolution of a language name or code against the language table.
#include "languages.h"

#include <unordered_map>
#include <unordered_set>

namespace ot {

namespace {

// Names map to codes in lower case, as the table holds them, and the set holds every code exactly
// as written; emplace keeps the first row when a name repeats.
struct Tables {
    std::unordered_map<std::string, std::string> name_to_id;
    std::unordered_set<std::string> valid_ids;
};

const Tables& tables() {
    // Built once per process; static initialisation is thread-safe.
    static const Tables t = [] {
        Tables t;
        t.name_to_id.reserve(kLanguageTableSize);
        t.valid_ids.reserve(kLanguageTableSize);
        for (const LanguageRow& r : kLanguageTable) {
            t.name_to_id.emplace(r.name, r.code);
            t.valid_ids.emplace(r.code);
        }
        return t;
    }();
    return t;
}

}  // namespace

// A code matched exactly, case kept, wins over a name. Only names are compared after ASCII
// lower-casing, and "none" in any case short-circuits before the tables are built. Every failure
// returns "None".
std::string languages_resolve(std::string_view language) {
    if (language.empty()) return "None";
    std::string lowered(language);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (lowered == "none") return "None";
    const Tables& t = tables();
    std::string exact(language);
    if (t.valid_ids.count(exact)) return exact;
    auto it = t.name_to_id.find(lowered);
    if (it != t.name_to_id.end()) return it->second;
    return "None";
}

}  // namespace ot
