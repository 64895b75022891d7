#pragma once
// A corpus of real sentences in legacy encodings, for measuring how text
// files of unknown encoding are read: the translations that the system's
// programs install (/usr/share/locale/<language>/LC_MESSAGES/*.mo), picked
// by a fixed seed, at four lengths (a heading, a line of one sentence, a
// paragraph of 3-5 sentences, a page of about 3 KB), each encoded in every
// legacy encoding the language's users have, and UTF-8 with damage (a stray
// byte, a cut character, a pasted Windows-1252 paragraph).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "doc_test_util.h"

namespace pell::testing {

enum class Length { Heading, Line, Paragraph, Page };
inline constexpr const char* kLengthNames[] = {"heading", "line", "paragraph", "page"};

// One text of the corpus: its bytes and the UTF-8 text they must read as
// (a damaged byte as U+FFFD).
struct CorpusText {
  std::string language;  // locale folder name
  std::string encoding;  // iconv name, "UTF-8", or "UTF-8 damaged: ..."
  Length length;
  std::string bytes;
  std::string text;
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

inline Pools languagePools(const std::string& locale, std::mt19937& rng) {
  Pools pools;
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

// The corpus, the same for the same seed and the same installed catalogues:
// `perLength` texts of each length for each language and encoding, the same
// texts in UTF-8, and UTF-8 with damage; `utf8Only`: only the clean UTF-8
// texts (other texts than those of the whole corpus).
inline std::vector<CorpusText> readingCorpus(uint32_t seed, size_t perLength, bool utf8Only = false) {
  std::vector<CorpusText> corpus;
  std::mt19937 rng(seed);
  const auto pick = [&](const std::vector<std::string>& pool) {
    return pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)];
  };
  // A Western paragraph to paste into UTF-8 pages.
  std::vector<std::string> pasted;
  for (const auto& language : corpusLanguages()) {
    std::mt19937 languageRng(seed ^ static_cast<uint32_t>(std::hash<std::string>()(language.locale)));
    const Pools pools = languagePools(language.locale, languageRng);
    if (pools.sentences.size() < 10) continue;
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
      if (sentences.size() < 10) continue;
      std::vector<std::string> beyond;
      for (const auto& s : sentences)
        if (holdsBeyondAscii(s)) beyond.push_back(s);
      if (beyond.empty()) continue;
      const auto add = [&](Length length, std::string text) {
        std::string bytes = encodeAs(text, encoding);
        if (bytes.empty() || !holdsBeyondAscii(bytes)) return;
        corpus.push_back({language.locale, encoding, length, bytes, text});
      };
      for (size_t k = 0; k < perLength; ++k) {
        if (!headings.empty()) add(Length::Heading, pick(headings));
        add(Length::Line, pick(beyond));
        std::string paragraph = pick(beyond);
        const size_t more = std::uniform_int_distribution<size_t>(2, 4)(rng);
        for (size_t m = 0; m < more; ++m) paragraph += gap + pick(sentences);
        add(Length::Paragraph, paragraph);
        if (encoding == std::string("CP1252") && (locale == "fr" || locale == "de")) pasted.push_back(paragraph);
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
        corpus.push_back({language.locale, "UTF-8", length, text, text});
        if (utf8Only || !holdsBeyondAscii(text)) continue;
        // A stray byte of another page between two characters.
        std::vector<size_t> starts;
        for (size_t i = 0; i < text.size(); ++i)
          if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
        const size_t at = starts[std::uniform_int_distribution<size_t>(0, starts.size() - 1)(rng)];
        std::string stray = text;
        stray.insert(at, 1, static_cast<char>(std::uniform_int_distribution<int>(0x80, 0xFF)(rng)));
        corpus.push_back({language.locale, "UTF-8 damaged: stray byte", length, stray, utf8::sanitize(stray)});
        // A character cut short.
        std::vector<size_t> multi;
        for (size_t i = 0; i < text.size(); ++i)
          if (static_cast<unsigned char>(text[i]) >= 0xC0) multi.push_back(i);
        const size_t cutAt = multi[std::uniform_int_distribution<size_t>(0, multi.size() - 1)(rng)];
        std::string cut = text;
        cut.erase(cutAt + 1, 1);
        corpus.push_back({language.locale, "UTF-8 damaged: cut character", length, cut, utf8::sanitize(cut)});
        // A Windows-1252 paragraph pasted into a page.
        if (length == Length::Page && !pasted.empty()) {
          std::string page = text + "\n\n" + encodeAs(pick(pasted), "CP1252") + "\n\n" + pick(pools.sentences);
          corpus.push_back({language.locale, "UTF-8 damaged: pasted CP1252", length, page, utf8::sanitize(page)});
        }
      }
    }
  }
  return corpus;
}

}  // namespace pell::testing
