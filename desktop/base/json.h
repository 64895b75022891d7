#pragma once
// JSON for records the page and the files see: keys keep their insertion order.
// Numbers that must print as the page expects (3 rather than 3.0) go through
// formatNumber, which uses std::to_chars and never the locale.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace pell {

using json = nlohmann::ordered_json;

// Shortest round-trip form of a double; integral values print without ".0". Never fails.
std::string formatNumber(double v);

// A value already encoded as compact JSON (a JsonWriter(false) text), for
// records whose encoder writes text: a reply carries the text as it stands
// instead of parsing it back and encoding it again.
struct RawJson {
  std::string text;
};

// Compact text, invalid UTF-8 replaced by U+FFFD: the form the page receives. Never fails.
std::string dumpCompact(const json& j);

// Two-space indented text, as the program's JSON files are written; invalid
// UTF-8 replaced likewise. Never fails.
std::string dumpIndented(const json& j);

// True when no array or object in `text` (any text, valid JSON or not) lies
// deeper than maxDepth levels. Copying or walking parsed values recurses once
// per level, so outside input is checked with this before it is parsed.
bool jsonNestedWithin(std::string_view text, size_t maxDepth);

}  // namespace pell
