// Speaker prefixes of dialogue lines ("Alice.
#include "documents/roles.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/utf8.h"

namespace pell {

namespace {

// White space here is space, tab, line feed, form feed and carriage return.
const RE2& bracketPrefix() {
  static const RE2 re(R"(^\[(.+?)\][ \t\n\f\r]*[:：][ \t\n\f\r]*)");
  return re;
}
const RE2& plainPrefix() {
  static const RE2 re(R"(^([^\[:：\]*]{1,10})[ \t\n\f\r]*[:：][ \t\n\f\r]*)");
  return re;
}

// A number, a time or a date ("10:30", "１０：３０", "9.00 Uhr", "9 h 30",
// "12. Mai") is no speaker's name: a name begins with a letter.
bool isNumber(std::string_view name) {
  static const RE2 re(R"(\p{Nd}.*)");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

// Whether the line goes on at `after` with a web address whose scheme is the
// last word of `before` ("https://…", "See http://…", "mailto:…").
bool startsAddress(std::string_view before, std::string_view after) {
  static const RE2 scheme(R"((?s)(?:|.*[ \t\n\f\r])([A-Za-z][A-Za-z0-9+.\-]*))");
  re2::StringPiece word;
  if (after.empty() || after[0] != ':') return false;
  if (!RE2::FullMatch(re2::StringPiece(before.data(), before.size()), scheme, &word)) return false;
  if (after.substr(1, 2) == "//") return true;
  return utf8::asciiLower(std::string_view(word.data(), word.size())) == "mailto" && after.size() > 1 &&
         std::string_view(" \t\n\f\r").find(after[1]) == std::string_view::npos;
}

bool matchPrefix(const RE2& re, std::string_view line, RolePrefix& out) {
  re2::StringPiece groups[2];
  re2::StringPiece input(line.data(), line.size());
  if (!re.Match(input, 0, input.size(), RE2::ANCHOR_START, groups, 2)) return false;
  std::string_view name = utf8::trimSpace(std::string_view(groups[1].data(), groups[1].size()));
  if (name.empty() || isNumber(name)) return false;
  const size_t nameEnd = static_cast<size_t>(groups[1].data() + groups[1].size() - line.data());
  if (startsAddress(line.substr(0, nameEnd), line.substr(nameEnd))) return false;
  out.role = std::string(name);
  out.text = std::string(line.substr(groups[0].size()));
  out.found = true;
  return true;
}

const char* const kNarratorWords[] = {"Narrator",  "narrator",  "NARRATOR",   "旁白",      "ナレーター", "ナレーション",
                                      "語り手",    "내레이터",  "나레이터",   "해설",      "Narrateur",  "narrateur",
                                      "Erzähler",  "erzähler",  "Narrador",   "narrador",  "Narrador",   "narrador",
                                      "Narratore", "narratore", "Рассказчик", "рассказчик"};

}  // namespace

RolePrefix ParseRolePrefix(std::string_view line) {
  RolePrefix out;
  if (matchPrefix(bracketPrefix(), line, out) || matchPrefix(plainPrefix(), line, out)) return out;
  out.role = kAutoNarrator;
  out.text = std::string(line);
  out.found = false;
  return out;
}

bool isNarratorWord(std::string_view name) {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    for (const char* x : kNarratorWords) w.push_back(utf8::toLower(x));
    return w;
  }();
  const std::string lower = utf8::toLower(name);
  return std::find(words.begin(), words.end(), lower) != words.end();
}

std::string findNarratorAlias(const std::vector<std::string>& roleNames) {
  for (const std::string& name : roleNames)
    if (isNarratorWord(name)) return name;
  return "";
}

}  // namespace pell
