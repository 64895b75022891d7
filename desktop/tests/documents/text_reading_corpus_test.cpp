// The reading corpus (support/reading_corpus.h: catalogues, manual pages,
// locale data and rows written by hand, in every legacy encoding of their
// languages and in UTF-8, clean and damaged) read by decodeText, against the
// committed outcome of every text (fixtures/reading_outcomes.tsv): a text
// that read right must still read right, and one that was refused must not
// now read wrong; clean UTF-8 always reads right; every row written by hand
// is in the snapshot. A text read wrong is worse than a refusal: the user sees
// no message, only a garbled document.
//
// After a change that reads more texts right (or, knowingly, refuses one
// that read right), write the outcomes anew and commit them with the change:
//   PELL_UPDATE_READING_OUTCOMES=1 build/ci/desktop/desktop_tests
//       --gtest_filter='TextReadingCorpus.*'
// Texts the snapshot does not hold (another system's installed files give
// other sentences) are judged by the rules that need no snapshot alone.
//
// The run prints, by source, kind and length, how many texts read right,
// are refused or read wrong, now and in the snapshot. To set another
// reading against this one (an older text_decoding.cpp): build with it, write
// the outcomes anew, keep that file aside, restore both, and run with
//   PELL_READING_OUTCOMES_BEFORE=<that file>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "documents/text_decoding.h"
#include "support/reading_corpus.h"

namespace {

using pell::testing::CorpusText;
using pell::testing::Length;
using pell::testing::Source;

enum class Outcome { Right, Refused, Wrong };
constexpr const char* kOutcomeNames[] = {"right", "refused", "wrong"};

// Texts of each length for each source, language and encoding: enough to
// cover every rule, few enough for a run under the sanitizers.
constexpr size_t kPerLength = 2;
constexpr uint32_t kSeed = 20261217;

Outcome readingOf(const CorpusText& t) {
  try {
    return pell::decodeText(t.bytes) == t.text ? Outcome::Right : Outcome::Wrong;
  } catch (const pell::UndecodableText&) {
    return Outcome::Refused;
  }
}

// A text's key in the snapshot: its encoding and bytes (FNV-1a, 64 bits).
std::string keyOf(const CorpusText& t) {
  uint64_t h = 0xcbf29ce484222325ull;
  const auto mix = [&](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  };
  mix(t.encoding);
  mix(std::string_view("\0", 1));
  mix(t.bytes);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// The outcome of every text of an outcomes file, by key.
std::map<std::string, Outcome> outcomesIn(const std::filesystem::path& path) {
  std::map<std::string, Outcome> outcomes;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
    for (int o = 0; o < 3; ++o)
      if (line.find(std::string("\t") + kOutcomeNames[o] + "\t") != std::string::npos)
        outcomes[line.substr(0, tab)] = static_cast<Outcome>(o);
  }
  return outcomes;
}

std::string startOf(const std::string& text) {
  std::string s = text.substr(0, pell::utf8::prefixBytes(text, 40));
  for (char& c : s)
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  return s;
}

// 0 legacy encodings, 1 clean UTF-8, 2 damaged UTF-8.
int kindOf(const CorpusText& t) { return t.encoding == "UTF-8" ? 1 : t.encoding.rfind("UTF-8", 0) == 0 ? 2 : 0; }

TEST(TextReadingCorpus, NoTextReadsWorseThanItsSnapshot) {
  const std::vector<CorpusText> corpus = pell::testing::readingCorpus(kSeed, kPerLength);
  const std::filesystem::path snapshotPath = pell::testing::fixturePath("reading_outcomes.tsv");
  const std::map<std::string, Outcome> snapshot = outcomesIn(snapshotPath);
  const char* beforePath = std::getenv("PELL_READING_OUTCOMES_BEFORE");
  const std::map<std::string, Outcome> before = beforePath ? outcomesIn(beforePath) : snapshot;
  const bool update = std::getenv("PELL_UPDATE_READING_OUTCOMES") != nullptr;
  // Without the snapshot every text would pass unchecked.
  ASSERT_TRUE(update || !snapshot.empty()) << "no snapshot at " << snapshotPath;
  std::string written =
      "# The outcome of every text of the reading corpus (key, source, language, encoding, length,\n"
      "# outcome, start of the text); see text_reading_corpus_test.cpp for how to write it anew.\n";
  // [source][kind][length] -> outcomes now, then before (a fourth: not there)
  std::map<std::array<int, 3>, std::array<size_t, 7>> table;
  size_t unknown = 0, better = 0;
  std::set<std::string> seen;
  for (const CorpusText& t : corpus) {
    const std::string key = keyOf(t);
    if (!seen.insert(key).second) continue;  // the same bytes twice
    const Outcome got = readingOf(t);
    const auto source = static_cast<int>(t.source);
    auto& row = table[{source, kindOf(t), static_cast<int>(t.length)}];
    ++row[static_cast<int>(got)];
    const auto was = before.find(key);
    ++row[was == before.end() ? 6 : 3 + static_cast<int>(was->second)];
    written += key + '\t' + pell::testing::kSourceNames[source] + '\t' + t.language + '\t' + t.encoding + '\t' +
               pell::testing::kLengthNames[static_cast<int>(t.length)] + '\t' + kOutcomeNames[static_cast<int>(got)] +
               '\t' + startOf(t.text) + '\n';
    const std::string label = std::string(pell::testing::kSourceNames[source]) + " " + t.language + " " + t.encoding +
                              " " + pell::testing::kLengthNames[static_cast<int>(t.length)] + ": " + startOf(t.text);
    if (t.encoding == "UTF-8") {
      EXPECT_EQ(got, Outcome::Right) << "clean UTF-8 not read as written: " << label;
    }
    if (update) continue;
    const auto it = snapshot.find(key);
    if (it == snapshot.end()) {
      ++unknown;
      EXPECT_NE(t.source, Source::HandMade) << "not in the snapshot: " << label;
      continue;
    }
    if (it->second == Outcome::Right) {
      EXPECT_EQ(got, Outcome::Right) << "read right before, now " << kOutcomeNames[static_cast<int>(got)] << ": "
                                     << label;
    }
    if (it->second == Outcome::Refused) {
      EXPECT_NE(got, Outcome::Wrong) << "refused before, now read wrong: " << label;
    }
    better += got == Outcome::Right && it->second != Outcome::Right ? 1 : 0;
  }
  std::printf("right / refused / wrong, before (%s) -> now\n", beforePath ? beforePath : "the snapshot");
  std::printf("%-12s %-8s %-10s %16s -> %-16s %s\n", "source", "texts", "length", "before", "now", "new");
  static const char* kKinds[] = {"legacy", "utf-8", "damaged"};
  const auto triple = [](size_t a, size_t b, size_t c) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%zu/%zu/%zu", a, b, c);
    return std::string(buf);
  };
  for (const auto& [k, n] : table)
    std::printf("%-12s %-8s %-10s %16s -> %-16s %zu\n", pell::testing::kSourceNames[k[0]], kKinds[k[1]],
                pell::testing::kLengthNames[k[2]], triple(n[3], n[4], n[5]).c_str(), triple(n[0], n[1], n[2]).c_str(),
                n[6]);
  if (update) {
    std::ofstream out(snapshotPath, std::ios::binary | std::ios::trunc);
    out << written;
    ASSERT_TRUE(out.good()) << "could not write " << snapshotPath;
    std::printf("wrote %s\n", snapshotPath.c_str());
    return;
  }
  std::printf("%zu texts, %zu not in the snapshot, %zu read better than it (write it anew)\n", seen.size(), unknown,
              better);
}

}  // namespace
