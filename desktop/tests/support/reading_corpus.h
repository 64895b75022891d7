#pragma once
// A corpus of real sentences in legacy encodings, for measuring how text
// files of unknown encoding are read. Its texts come from sources written
// apart from each other, so that a rule tuned on one is checked on others:
// the translations that the system's programs install
// (/usr/share/locale/<language>/LC_MESSAGES/*.mo), the translated manual
// pages (/usr/share/man/<language>), the locale data of the C library
// (/usr/share/i18n/locales: names of days, months, languages) and rows
// written by hand (fixtures/reading_rows.tsv). Sentences are picked by a
// fixed seed, at four lengths (a heading, a line of one sentence, a
// paragraph of 3-5 sentences, a page of about 3 KB), each encoded in every
// legacy encoding the language's users have, and UTF-8 with damage (a stray
// byte, a cut character, a pasted Windows-1252 paragraph).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "doc_test_util.h"

namespace pell::testing {

enum class Length { Heading, Line, Paragraph, Page };
inline constexpr const char* kLengthNames[] = {"heading", "line", "paragraph", "page"};

enum class Source { Catalogues, ManPages, LocaleData, HandMade };
inline constexpr const char* kSourceNames[] = {"catalogues", "man pages", "locale data", "hand-made"};

// One text of the corpus: its bytes and the UTF-8 text they must read as
// (a damaged byte as U+FFFD).
struct CorpusText {
  std::string language;  // locale folder name
  std::string encoding;  // iconv name, "UTF-8", or "UTF-8 damaged: ..."
  Length length;
  std::string bytes;
  std::string text;
  Source source = Source::Catalogues;
};

// A language by its locale folder and the legacy encodings its users have.
struct CorpusLanguage {
  const char* locale;
  std::vector<const char*> encodings;
};

inline const std::vector<CorpusLanguage>& corpusLanguages() {
  static const std::vector<CorpusLanguage> languages = {
      // Western
      {"en@quot", {"CP1252"}},
      {"fr", {"CP1252", "ISO-8859-1", "ISO-8859-15"}},
      {"es", {"CP1252", "ISO-8859-1", "ISO-8859-15"}},
      {"pt", {"CP1252", "ISO-8859-1", "ISO-8859-15"}},
      {"pt_BR", {"CP1252", "ISO-8859-1"}},
      {"it", {"CP1252", "ISO-8859-1", "ISO-8859-15"}},
      {"ca", {"CP1252", "ISO-8859-1", "ISO-8859-15"}},
      {"gl", {"CP1252", "ISO-8859-1"}},
      {"eu", {"CP1252", "ISO-8859-1"}},
      {"de", {"CP1252", "ISO-8859-1", "ISO-8859-15"}},
      {"nl", {"CP1252", "ISO-8859-1"}},
      {"af", {"CP1252", "ISO-8859-1"}},
      {"da", {"CP1252", "ISO-8859-1"}},
      {"nb", {"CP1252", "ISO-8859-1"}},
      {"nn", {"CP1252", "ISO-8859-1"}},
      {"sv", {"CP1252", "ISO-8859-1"}},
      {"fi", {"CP1252", "ISO-8859-1", "ISO-8859-15"}},
      {"is", {"CP1252", "ISO-8859-1"}},
      {"sq", {"CP1252", "ISO-8859-1"}},
      {"ga", {"CP1252", "ISO-8859-1"}},
      {"id", {"CP1252"}},
      {"oc", {"CP1252", "ISO-8859-1"}},
      // Central European
      {"pl", {"CP1250", "ISO-8859-2"}},
      {"cs", {"CP1250", "ISO-8859-2"}},
      {"sk", {"CP1250", "ISO-8859-2"}},
      {"hu", {"CP1250", "ISO-8859-2"}},
      {"hr", {"CP1250", "ISO-8859-2"}},
      {"sl", {"CP1250", "ISO-8859-2"}},
      {"bs", {"CP1250", "ISO-8859-2"}},
      {"sr@latin", {"CP1250", "ISO-8859-2"}},
      {"ro", {"CP1250", "ISO-8859-16"}},
      // Baltic
      {"lt", {"CP1257", "ISO-8859-13", "ISO-8859-4"}},
      {"lv", {"CP1257", "ISO-8859-13", "ISO-8859-4"}},
      {"et", {"CP1257", "ISO-8859-15", "ISO-8859-4"}},
      // South European
      {"eo", {"ISO-8859-3"}},
      {"mt", {"ISO-8859-3"}},
      // Cyrillic
      {"ru", {"CP1251", "KOI8-R", "ISO-8859-5", "IBM866"}},
      {"uk", {"CP1251", "KOI8-U"}},
      {"be", {"CP1251"}},
      {"bg", {"CP1251"}},
      {"mk", {"CP1251"}},
      {"sr", {"CP1251"}},
      {"kk", {"KZ-1048"}},
      // Greek, Turkish
      {"el", {"CP1253", "ISO-8859-7"}},
      {"tr", {"CP1254", "ISO-8859-9"}},
      {"ku", {"CP1254", "ISO-8859-9"}},
      // Hebrew, Arabic, Persian
      {"he", {"CP1255", "ISO-8859-8"}},
      {"ar", {"CP1256", "ISO-8859-6"}},
      {"fa", {"CP1256"}},
      {"ur", {"CP1256"}},
      // Thai, Vietnamese
      {"th", {"CP874", "TIS-620"}},
      {"vi", {"CP1258"}},
      // CJK
      {"zh_CN", {"GBK", "GB2312", "GB18030"}},
      {"zh_TW", {"BIG5", "CP950"}},
      {"ja", {"SHIFT_JIS", "CP932", "EUC-JP"}},
      {"ko", {"EUC-KR", "CP949"}},
  };
  return languages;
}

// The translations (msgstr, the first plural form) of a .mo file, or none
// when it is no such file or not in UTF-8.
inline std::vector<std::string> moTranslations(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  const auto u32 = [&](size_t at) -> uint32_t {
    if (at + 4 > data.size()) return 0;
    uint32_t v;
    std::memcpy(&v, data.data() + at, 4);
    return v;
  };
  if (u32(0) != 0x950412deu) return out;
  const uint32_t n = u32(8), translations = u32(16);
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t len = u32(translations + 8 * k), at = u32(translations + 8 * k + 4);
    if (static_cast<size_t>(at) + len > data.size()) return {};
    std::string s = data.substr(at, len);
    s = s.substr(0, s.find('\0'));
    if (k == 0 && s.find("charset=UTF-8") == std::string::npos && s.find("charset=utf-8") == std::string::npos)
      return {};
    out.push_back(std::move(s));
  }
  return out;
}

// Translations fit for prose: words and punctuation only (no format
// directives, markup, accelerators, paths or options).
inline bool proseLike(const std::string& s) {
  if (!utf8::isValid(s)) return false;
  for (char c : s)
    if (std::strchr("%\n\r\t{}<>&_=/\\$@|[]#*`^~\"", c) || (c >= 0 && c < 0x20)) return false;
  if (s.find("--") != std::string::npos) return false;
  return !s.empty() && s.front() != ' ' && s.back() != ' ';
}

inline bool holdsBeyondAscii(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Sentences (ending in a full stop, a question or an exclamation mark) and
// headings (a few words, no full stop) of one language.
struct Pools {
  std::vector<std::string> sentences, headings;
};

// Sorts the candidates, drops repeats and deals them out by the seed into
// sentences (ending in a full stop, a question or an exclamation mark) and
// headings (a few words, no full stop).
inline Pools poolsOf(std::vector<std::string> all, std::mt19937& rng) {
  Pools pools;
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::shuffle(all.begin(), all.end(), rng);
  for (auto& s : all) {
    const size_t chars = utf8::count(s);
    const std::string_view last =
        std::string_view(s).substr(s.size() - utf8::charLen(s, utf8::prefixBytes(s, chars - 1)));
    const bool stop = last == "." || last == "!" || last == "?" || last == "。" || last == "！" || last == "？";
    const bool spaced = s.find(' ') != std::string::npos;
    if (stop && chars >= 25 && chars <= 200 && (spaced || chars <= 80) && pools.sentences.size() < 600)
      pools.sentences.push_back(s);
    else if (!stop && chars >= 8 && chars <= 40 && holdsBeyondAscii(s) && s.back() != ':' && s.back() != ',' &&
             pools.headings.size() < 200)
      pools.headings.push_back(s);
  }
  return pools;
}

inline Pools languagePools(const std::string& locale, std::mt19937& rng) {
  const std::filesystem::path dir = std::filesystem::path("/usr/share/locale") / locale / "LC_MESSAGES";
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().extension() == ".mo") files.push_back(entry.path());
  // A few thousand translations are enough: the catalogues are read in
  // the order of their names until then.
  std::sort(files.begin(), files.end());
  std::vector<std::string> all;
  for (const auto& f : files) {
    if (all.size() >= 6000) break;
    for (auto& s : moTranslations(f))
      if (proseLike(s)) all.push_back(std::move(s));
  }
  return poolsOf(std::move(all), rng);
}

// ---- manual pages ----------------------------------------------------------

// A gzip-compressed file's contents (by the gzip program), or "".
inline std::string gunzip(const std::filesystem::path& path) {
  const std::string p = path.string();
  if (p.find('\'') != std::string::npos) return "";
  std::string out;
  if (FILE* f = ::popen(("gzip -dc -- '" + p + "' 2>/dev/null").c_str(), "r")) {
    char buf[8192];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// The running text of a roff page: its paragraphs (text lines between
// requests, font changes removed, the common escapes turned into their
// characters) and its section headings. A paragraph holding any other
// escape is left out.
inline std::vector<std::string> roffParagraphs(const std::string& page) {
  std::vector<std::string> out;
  std::string paragraph;
  bool bad = false;
  const auto flush = [&] {
    if (!bad && !paragraph.empty()) out.push_back(paragraph);
    paragraph.clear();
    bad = false;
  };
  const auto clean = [&](std::string_view line) {
    std::string s;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '\\') {
        s += line[i];
        continue;
      }
      if (i + 1 >= line.size()) {
        bad = true;
        break;
      }
      const char e = line[++i];
      if (e == 'f') {
        if (i + 1 < line.size() && line[i + 1] == '[') i = std::min(line.find(']', i), line.size());
        else ++i;
      } else if (e == '-') s += '-';
      else if (e == '&' || e == ':') {
      } else if (e == ' ' || e == '~') s += ' ';
      else if (e == 'e' || e == '\\') s += '\\';
      else if (e == '(' && i + 2 < line.size()) {
        static const std::pair<std::string_view, std::string_view> kNamed[] = {
            {"em", "—"}, {"en", "–"}, {"lq", "“"}, {"rq", "”"}, {"aq", "'"}, {"oq", "‘"}, {"cq", "’"}, {"bu", "•"}};
        const std::string_view name = line.substr(i + 1, 2);
        bool known = false;
        for (const auto& [n, c] : kNamed)
          if (n == name) s += c, known = true;
        bad = bad || !known;
        i += 2;
      } else bad = true;
    }
    return s;
  };
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] != '.' && line[0] != '\'') {
      const std::string text = clean(line);
      if (!text.empty()) paragraph += (paragraph.empty() ? "" : " ") + text;
      continue;
    }
    const size_t space = line.find_first_of(" \t");
    const std::string request = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
    const size_t argsAt = space == std::string::npos ? space : line.find_first_not_of(" \t", space);
    std::string args = argsAt == std::string::npos ? "" : line.substr(argsAt);
    args.erase(std::remove(args.begin(), args.end(), '"'), args.end());
    if (request == "SH" || request == "SS") {
      flush();
      const std::string heading = clean(args);
      if (!bad && !heading.empty()) out.push_back(heading);
      bad = false;
    } else if (request == "B" || request == "I") {
      const std::string text = clean(args);
      if (!text.empty()) paragraph += (paragraph.empty() ? "" : " ") + text;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

// Sentences and headings of the manual pages of one language.
inline Pools manPools(const std::string& locale, std::mt19937& rng) {
  const std::filesystem::path dir = std::filesystem::path("/usr/share/man") / locale;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->path().extension() == ".gz") files.push_back(it->path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> all;
  for (const auto& f : files) {
    if (all.size() >= 6000) break;
    for (const std::string& paragraph : roffParagraphs(gunzip(f))) {
      if (!utf8::isValid(paragraph)) break;  // a page in a legacy encoding
      // Sentences end at a stop before a space, or at an ideographic full stop.
      size_t start = 0;
      for (size_t i = 0; i < paragraph.size(); ++i) {
        size_t stop = 0;
        if (std::strchr(".!?", paragraph[i]) && (i + 1 == paragraph.size() || paragraph[i + 1] == ' ')) stop = i + 1;
        else if (paragraph.compare(i, 3, "。") == 0) stop = i + 3;
        else if (i + 1 == paragraph.size()) stop = i + 1;
        if (stop == 0) continue;
        std::string s = paragraph.substr(start, stop - start);
        while (!s.empty() && s.front() == ' ') s.erase(0, 1);
        if (proseLike(s)) all.push_back(std::move(s));
        start = stop;
        i = stop - 1;
      }
    }
  }
  return poolsOf(std::move(all), rng);
}

// ---- locale data -------------------------------------------------------------

// The names a locale file gives (days, months, its language and country)
// as UTF-8: each list (days, months, ...) as a sentence, "dilluns, dimarts,
// ...", and each name beyond ASCII as a heading.
inline void localeNames(const std::filesystem::path& path, std::vector<std::string>& lists,
                        std::vector<std::string>& names) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  char escape = '\\', comment = '#';
  std::istringstream lines(data);
  std::string logical;
  static const std::vector<std::string> kKeys = {"day",     "abday",     "mon",          "abmon",
                                                 "alt_mon", "lang_name", "country_name", "ab_alt_mon"};
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("escape_char", 0) == 0 && line.size() > 12) escape = line.back();
    if (line.rfind("comment_char", 0) == 0 && line.size() > 13) comment = line.back();
    if (!line.empty() && line[0] == comment) continue;
    if (!line.empty() && line.back() == escape) {
      logical += line.substr(0, line.size() - 1);
      continue;
    }
    logical += line;
    const std::string entry = std::move(logical);
    logical.clear();
    const size_t space = entry.find_first_of(" \t");
    if (space == std::string::npos) continue;
    const std::string key = entry.substr(0, space);
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) continue;
    std::vector<std::string> values;
    std::string value;
    bool quoted = false;
    for (size_t i = space; i < entry.size(); ++i) {
      const char c = entry[i];
      if (c == '"') {
        if (quoted) values.push_back(value);
        value.clear();
        quoted = !quoted;
      } else if (!quoted) {
        continue;
      } else if (c == '<' && entry.compare(i, 2, "<U") == 0) {
        const size_t close = entry.find('>', i);
        if (close == std::string::npos) break;
        utf8::append(value,
                     static_cast<char32_t>(std::strtoul(entry.substr(i + 2, close - i - 2).c_str(), nullptr, 16)));
        i = close;
      } else if (c == escape && i + 1 < entry.size()) {
        value += entry[++i];
      } else {
        value += c;
      }
    }
    std::string list;
    for (const std::string& v : values) {
      if (!utf8::isValid(v) || v.empty()) continue;
      if (holdsBeyondAscii(v)) names.push_back(v);
      list += (list.empty() ? "" : ", ") + v;
    }
    if (values.size() > 1 && holdsBeyondAscii(list)) lists.push_back(list + ".");
  }
}

// The locale data of a language: its lists as sentences, its names beyond
// ASCII as headings. A language folder "ca" takes every ca_* locale,
// "pt_BR" pt_BR alone, "sr@latin" the sr_*@latin locales.
inline Pools localePools(const std::string& locale, std::mt19937& rng) {
  const std::string base = locale.substr(0, locale.find('@'));
  const size_t at = locale.find('@');
  const std::string modifier = at == std::string::npos ? "" : locale.substr(at);
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/share/i18n/locales", ec)) {
    const std::string name = entry.path().filename().string();
    const size_t mod = name.find('@');
    const std::string nameBase = name.substr(0, mod);
    const std::string nameModifier = mod == std::string::npos ? "" : name.substr(mod);
    const bool fits = base.find('_') != std::string::npos ? nameBase == base : nameBase.rfind(base + "_", 0) == 0;
    if (fits && (nameModifier == modifier || (modifier.empty() && nameModifier == "@euro")))
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> lists, names;
  for (const auto& f : files) localeNames(f, lists, names);
  std::sort(lists.begin(), lists.end());
  lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::shuffle(lists.begin(), lists.end(), rng);
  std::shuffle(names.begin(), names.end(), rng);
  return {std::move(lists), std::move(names)};
}

// ---- rows written by hand ------------------------------------------------------

// The rows of fixtures/reading_rows.tsv: language, encodings (comma
// separated), text ("\n" for a line break); '#' starts a comment line.
// Each row is one text per encoding, its length by its size.
inline std::vector<CorpusText> handMadeRows() {
  std::vector<CorpusText> out;
  std::istringstream in(readFixture("reading_rows.tsv"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t a = line.find('\t'), b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::string text = line.substr(b + 1);
    for (size_t k; (k = text.find("\\n")) != std::string::npos;) text.replace(k, 2, "\n");
    const size_t chars = utf8::count(text);
    const Length length = chars <= 40 && text.find_first_of(".!?") == std::string::npos ? Length::Heading
                          : chars <= 200                                                ? Length::Line
                          : chars <= 1500                                               ? Length::Paragraph
                                                                                        : Length::Page;
    std::istringstream encodings(line.substr(a + 1, b - a - 1));
    for (std::string encoding; std::getline(encodings, encoding, ',');) {
      std::string bytes = encoding == "UTF-8" ? text : encodeAs(text, encoding.c_str());
      if (bytes.empty()) continue;
      out.push_back({line.substr(0, a), encoding, length, std::move(bytes), text, Source::HandMade});
    }
  }
  return out;
}

// ---- the corpus ------------------------------------------------------------------

// The texts of one language from one source's pools, in its legacy
// encodings and in UTF-8, clean and damaged.
inline void addLanguageTexts(std::vector<CorpusText>& corpus, const CorpusLanguage& language, const Pools& pools,
                             Source source, std::mt19937& rng, size_t perLength, bool utf8Only,
                             std::vector<std::string>& pasted, size_t minSentences) {
  const auto pick = [&](const std::vector<std::string>& pool) {
    return pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)];
  };
  if (pools.sentences.size() < minSentences) return;
  const std::string locale = language.locale;
  const bool spaced = locale != "ja" && locale.rfind("zh", 0) != 0 && locale != "th";
  const std::string gap = spaced ? " " : "";
  for (const char* encoding : language.encodings) {
    if (utf8Only) break;
    std::vector<std::string> sentences, headings;
    for (const auto& s : pools.sentences)
      if (!encodeAs(s, encoding).empty()) sentences.push_back(s);
    for (const auto& s : pools.headings)
      if (!encodeAs(s, encoding).empty()) headings.push_back(s);
    if (sentences.size() < minSentences) continue;
    std::vector<std::string> beyond;
    for (const auto& s : sentences)
      if (holdsBeyondAscii(s)) beyond.push_back(s);
    if (beyond.empty()) continue;
    const auto add = [&](Length length, std::string text) {
      std::string bytes = encodeAs(text, encoding);
      if (bytes.empty() || !holdsBeyondAscii(bytes)) return;
      corpus.push_back({language.locale, encoding, length, bytes, text, source});
    };
    for (size_t k = 0; k < perLength; ++k) {
      if (!headings.empty()) add(Length::Heading, pick(headings));
      add(Length::Line, pick(beyond));
      std::string paragraph = pick(beyond);
      const size_t more = std::uniform_int_distribution<size_t>(2, 4)(rng);
      for (size_t m = 0; m < more; ++m) paragraph += gap + pick(sentences);
      add(Length::Paragraph, paragraph);
      if (encoding == std::string("CP1252") && (locale == "fr" || locale == "de") && source == Source::Catalogues)
        pasted.push_back(paragraph);
      std::string page = pick(beyond);
      while (page.size() < 3000) page += (page.size() % 5 == 0 ? "\n\n" : gap) + pick(sentences);
      add(Length::Page, page);
    }
  }
  // The same language in UTF-8, clean and damaged.
  for (size_t k = 0; k < perLength; ++k) {
    for (Length length : {Length::Heading, Length::Line, Length::Paragraph, Length::Page}) {
      std::string text;
      if (length == Length::Heading) {
        if (pools.headings.empty()) continue;
        text = pick(pools.headings);
      } else {
        text = pick(pools.sentences);
        const size_t target = length == Length::Line ? 0 : length == Length::Paragraph ? 300 : 3000;
        while (text.size() < target) text += gap + pick(pools.sentences);
      }
      corpus.push_back({language.locale, "UTF-8", length, text, text, source});
      if (utf8Only || !holdsBeyondAscii(text)) continue;
      // A stray byte of another page between two characters.
      std::vector<size_t> starts;
      for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
      const size_t at = starts[std::uniform_int_distribution<size_t>(0, starts.size() - 1)(rng)];
      std::string stray = text;
      stray.insert(at, 1, static_cast<char>(std::uniform_int_distribution<int>(0x80, 0xFF)(rng)));
      corpus.push_back({language.locale, "UTF-8 damaged: stray byte", length, stray, utf8::sanitize(stray), source});
      // A character cut short.
      std::vector<size_t> multi;
      for (size_t i = 0; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) >= 0xC0) multi.push_back(i);
      const size_t cutAt = multi[std::uniform_int_distribution<size_t>(0, multi.size() - 1)(rng)];
      std::string cut = text;
      cut.erase(cutAt + 1, 1);
      corpus.push_back({language.locale, "UTF-8 damaged: cut character", length, cut, utf8::sanitize(cut), source});
      // A Windows-1252 paragraph pasted into a page.
      if (length == Length::Page && !pasted.empty()) {
        std::string page = text + "\n\n" + encodeAs(pick(pasted), "CP1252") + "\n\n" + pick(pools.sentences);
        corpus.push_back({language.locale, "UTF-8 damaged: pasted CP1252", length, page, utf8::sanitize(page), source});
      }
    }
  }
}

// The corpus, the same for the same seed and the same installed files:
// `perLength` texts of each length for each source, language and encoding,
// the same texts in UTF-8, and UTF-8 with damage, then the rows written by
// hand; `utf8Only`: only the clean UTF-8 texts (other texts than those of
// the whole corpus).
inline std::vector<CorpusText> readingCorpus(uint32_t seed, size_t perLength, bool utf8Only = false) {
  std::vector<CorpusText> corpus;
  // A Western paragraph to paste into UTF-8 pages.
  std::vector<std::string> pasted;
  for (Source source : {Source::Catalogues, Source::ManPages, Source::LocaleData}) {
    const auto index = static_cast<uint32_t>(source);
    std::mt19937 rng(seed ^ (index * 0x9E3779B9u));
    for (const auto& language : corpusLanguages()) {
      const uint32_t languageSeed = seed ^ static_cast<uint32_t>(std::hash<std::string>()(language.locale));
      std::mt19937 languageRng(languageSeed ^ (index * 0x9E3779B9u));
      const Pools pools = source == Source::Catalogues ? languagePools(language.locale, languageRng)
                          : source == Source::ManPages ? manPools(language.locale, languageRng)
                                                       : localePools(language.locale, languageRng);
      addLanguageTexts(corpus, language, pools, source, rng, perLength, utf8Only, pasted,
                       source == Source::LocaleData ? 2 : 10);
    }
  }
  for (CorpusText& t : handMadeRows())
    if (!utf8Only || t.encoding == "UTF-8") corpus.push_back(std::move(t));
  return corpus;
}

}  // namespace pell::testing
