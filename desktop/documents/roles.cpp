// Speaker prefixes of dialogue lines ("Alice.
#include "documents/roles.h"

#include <re2/re2.h>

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

bool matchPrefix(const RE2& re, std::string_view line, RolePrefix& out) {
  re2::StringPiece groups[2];
  re2::StringPiece input(line.data(), line.size());
  if (!re.Match(input, 0, input.size(), RE2::ANCHOR_START, groups, 2)) return false;
  std::string_view name = utf8::trimSpace(std::string_view(groups[1].data(), groups[1].size()));
  if (name.empty()) return false;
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

std::string findNarratorAlias(const std::vector<std::string>& roleNames) {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    for (const char* x : kNarratorWords) w.push_back(utf8::toLower(x));
    return w;
  }();
  for (const std::string& name : roleNames) {
    const std::string lower = utf8::toLower(name);
    for (const std::string& w : words)
      if (lower == w) return name;
  }
  return "";
}

}  // namespace pell
