// How often text files of unknown encoding are read right, refused or read
// wrong: the corpus of real sentences (the system's translation catalogues,
// manual pages, locale data and rows written by hand) in legacy encodings and damaged UTF-8, read by decodeText and, on
// the same texts in the same run, by uchardet alone and by ICU's detector alone (each decoded by ICU with its own
// answer, a bad byte as U+FFFD, composed to NFC as decodeText composes Vietnamese). Prints a table by source and
// length; with a file name as argument, also writes each text's outcome for decodeText to it (one line per text: its
// number, language, encoding, length, outcome, the start of the reading and of the text, and the detectors' outcomes),
// to compare two versions of the reading.
// "--show N" prints the Nth text as it must read.
//   text_reading_accuracy_bench [outcomes-file] [--seed N] [--per-length N] [--show N]
#include <uchardet/uchardet.h>
#include <unicode/normalizer2.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "../desktop/tests/support/reading_corpus.h"
#include "documents/text_decoding.h"

using namespace pell;
using namespace pell::testing;

namespace {

enum class Outcome { Right, Refused, Wrong };

std::string nfc(const std::string& text) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(err);
  if (U_FAILURE(err)) return text;
  const icu::UnicodeString out = n->normalize(icu::UnicodeString::fromUTF8(text), err);
  std::string s;
  out.toUTF8String(s);
  return s;
}

// The bytes decoded by ICU in the named encoding, a bad byte as U+FFFD; no
// value when ICU does not know the name.
std::optional<std::string> icuDecode(const std::string& bytes, const std::string& name) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(name.c_str(), &err);
  if (U_FAILURE(err)) return std::nullopt;
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), cnv, err);
  ucnv_close(cnv);
  if (U_FAILURE(err)) return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

Outcome judgeDetector(const std::string& name, const CorpusText& t) {
  if (name.empty() || name == "ASCII") return Outcome::Refused;
  const auto text = icuDecode(t.bytes, name);
  if (!text) return Outcome::Refused;
  std::string got = nfc(*text);
  if (got.rfind("\xEF\xBB\xBF", 0) == 0) got.erase(0, 3);
  return got == nfc(t.text) ? Outcome::Right : Outcome::Wrong;
}

Outcome byUchardet(const CorpusText& t) {
  std::string name;
  uchardet_t ud = uchardet_new();
  if (uchardet_handle_data(ud, t.bytes.data(), t.bytes.size()) == 0) {
    uchardet_data_end(ud);
    name = uchardet_get_charset(ud);
  }
  uchardet_delete(ud);
  return judgeDetector(name, t);
}

Outcome byIcu(const CorpusText& t) {
  UErrorCode err = U_ZERO_ERROR;
  UCharsetDetector* d = ucsdet_open(&err);
  ucsdet_setText(d, t.bytes.data(), static_cast<int32_t>(t.bytes.size()), &err);
  const UCharsetMatch* m = ucsdet_detect(d, &err);
  std::string name = m && U_SUCCESS(err) ? ucsdet_getName(m, &err) : "";
  ucsdet_close(d);
  return judgeDetector(U_SUCCESS(err) ? name : "", t);
}

Outcome byDecodeText(const CorpusText& t, std::string& got) {
  try {
    got = decodeText(t.bytes);
  } catch (const UndecodableText&) {
    return Outcome::Refused;
  }
  return got == t.text ? Outcome::Right : Outcome::Wrong;
}

// The start of a text on one line, for the outcomes file.
std::string oneLine(const std::string& text) {
  std::string s = utf8::sanitize(text.substr(0, utf8::prefixBytes(text, 100)));
  for (char& c : s)
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  return s;
}

struct Counts {
  size_t right = 0, refused = 0, wrong = 0;
  void add(Outcome o) { (o == Outcome::Right ? right : o == Outcome::Refused ? refused : wrong)++; }
};

}  // namespace

int main(int argc, char** argv) {
  uint32_t seed = 20261217;
  size_t perLength = 3;
  std::string outcomesFile;
  long show = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seed" && i + 1 < argc) seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (a == "--per-length" && i + 1 < argc) perLength = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--show" && i + 1 < argc) show = std::strtol(argv[++i], nullptr, 10);
    else outcomesFile = a;
  }
  const std::vector<CorpusText> corpus = readingCorpus(seed, perLength);
  if (show >= 0 && static_cast<size_t>(show) < corpus.size()) {
    std::fwrite(corpus[show].text.data(), 1, corpus[show].text.size(), stdout);
    std::printf("\n");
    return 0;
  }
  std::ofstream outcomes;
  if (!outcomesFile.empty()) outcomes.open(outcomesFile);
  // [source][kind][length]: kind 0 legacy encodings, 1 clean UTF-8, 2 damaged UTF-8.
  std::map<std::array<int, 3>, std::array<Counts, 3>> table;
  std::map<std::string, size_t> languages;
  for (size_t i = 0; i < corpus.size(); ++i) {
    const CorpusText& t = corpus[i];
    ++languages[t.language];
    const int kind = t.encoding == "UTF-8" ? 1 : t.encoding.rfind("UTF-8", 0) == 0 ? 2 : 0;
    std::string got;
    const Outcome mine = byDecodeText(t, got);
    auto& row = table[{static_cast<int>(t.source), kind, static_cast<int>(t.length)}];
    const Outcome uchardet = byUchardet(t), icu = byIcu(t);
    row[0].add(mine);
    row[1].add(uchardet);
    row[2].add(icu);
    if (outcomes.is_open()) {
      static const char* kNames[] = {"right", "refused", "wrong"};
      outcomes << i << '\t' << kSourceNames[static_cast<int>(t.source)] << '\t' << t.language << '\t' << t.encoding
               << '\t' << kLengthNames[static_cast<int>(t.length)] << '\t' << kNames[static_cast<int>(mine)] << '\t'
               << oneLine(got) << '\t' << oneLine(t.text) << '\t' << kNames[static_cast<int>(uchardet)] << '\t'
               << kNames[static_cast<int>(icu)] << '\n';
    }
  }
  std::printf("%zu texts in %zu languages (seed %u, %zu per length)\n\n", corpus.size(), languages.size(), seed,
              perLength);
  std::printf("%-12s %-9s %-10s %6s | %-22s | %-22s | %-22s\n", "source", "texts", "length", "count",
              "decodeText right/ref/wrong", "uchardet right/ref/wrong", "ICU right/ref/wrong");
  static const char* kKinds[] = {"legacy", "utf-8", "damaged"};
  for (const auto& [key, row] : table) {
    const size_t n = row[0].right + row[0].refused + row[0].wrong;
    std::printf("%-12s %-9s %-10s %6zu |", kSourceNames[key[0]], kKinds[key[1]], kLengthNames[key[2]], n);
    for (const Counts& c : row) std::printf(" %6zu %6zu %6zu   |", c.right, c.refused, c.wrong);
    std::printf("\n");
  }
  return 0;
}
