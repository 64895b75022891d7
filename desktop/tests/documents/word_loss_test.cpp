// Every word of a document reaches a cell, apart from what a rule leaves out
// on purpose (a figure's markup). The corpus (fixtures/word_loss) is shared
// with the page's test of the text sent to speech, which starts from the
// cells checked here.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <filesystem>
#include <map>
#include <optional>

#include "base/fs.h"
#include "base/utf8.h"
#include "core/app.h"
#include "core/bindings.h"
#include "support/doc_test_util.h"
#include "support/speech_support.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using testing::fixturePath;
using testing::readFixture;
using Words = std::vector<std::string>;

// Words as a listener hears them: split at white space and after a full stop
// of Chinese and Japanese, punctuation and symbols at either end left off.
// Two words glued at a full stop ("promised.Mr.") are one word here, which
// neither of the two matches.
Words words(std::string_view text) {
  auto edge = [](char32_t c) { return (U_GET_GC_MASK(c) & (U_GC_P_MASK | U_GC_S_MASK)) != 0; };
  Words out;
  std::vector<char32_t> word;
  auto flush = [&] {
    size_t a = 0, b = word.size();
    while (a < b && edge(word[a])) ++a;
    while (b > a && edge(word[b - 1])) --b;
    if (a < b) {
      std::string w;
      for (size_t i = a; i < b; ++i) utf8::append(w, word[i]);
      out.push_back(std::move(w));
    }
    word.clear();
  };
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const char32_t c = utf8::decode(text, i, len);
    i += len;
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
      flush();
      continue;
    }
    word.push_back(c);
    if (c == U'。' || c == U'！' || c == U'？') flush();
  }
  flush();
  return out;
}

// The words of `source`, in order, that `out` does not have (each word of
// `out` stands for one of the source).
Words lostWords(std::string_view source, std::string_view out) {
  std::map<std::string, int> left;
  for (auto& w : words(out)) ++left[w];
  Words lost;
  for (auto& w : words(source))
    if (left[w] > 0) --left[w];
    else lost.push_back(w);
  return lost;
}

TEST(WordLoss, GluedPairsCountAsLost) {
  EXPECT_EQ(lostWords("spoke. The fire", "spoke.The fire"), (Words{"spoke", "The"}));
  EXPECT_EQ(lostWords("第一句。第二句！", "第一句。\n第二句！"), Words{});
}

class WordLossImport : public ::testing::Test {
 protected:
  void SetUp() override {
    dataHome_.emplace("XDG_DATA_HOME", (tmp_.path() / "data").string());
    project_ = tmp_.path() / "project";
    stdfs::create_directories(project_ / ".dravik_tts" / "files");
    app_.projectPath = project_.string();
    app_.ctx = &events_;
  }
  void TearDown() override { app_.ctx = nullptr; }

  testing::ScratchDir tmp_;
  stdfs::path project_;
  std::optional<testing::ScopedEnv> dataHome_;
  testing::EventLog events_;
  App app_;
};

// Hard-wrapped chapters in four languages and a poem, all one long
// paragraph cut at its sentences; angle brackets, a licence's placeholders,
// numbered lines and a list, and figures.
TEST_F(WordLossImport, EveryWordReachesACell) {
  const json corpus = json::parse(readFixture("word_loss/word_loss.json"));
  ASSERT_FALSE(corpus.empty());
  for (const json& entry : corpus) {
    const std::string file = entry["file"];
    SCOPED_TRACE(file);
    // A converted file (its conversion is checked with the speech server's)
    // is imported from the text the conversion gives.
    const bool converted = entry.contains("converted");
    const std::string source = converted ? entry["converted"].get<std::string>() : readFixture("word_loss/" + file);
    stdfs::path src = fixturePath("word_loss/" + file);
    if (converted) {
      src = tmp_.path() / "converted" / (file + ".md");
      stdfs::create_directories(src.parent_path());
      fs::writeFileAtomic(src, source);
    }
    (*allBindings().find("ImportFileFromPath"))(app_, json::array({src.string(), "eng"}));
    const auto stored = fs::readFile(project_ / ".dravik_tts" / "files" / (src.filename().string() + ".json"));
    ASSERT_TRUE(stored.has_value());
    std::vector<std::string> cells;
    const json doc = json::parse(*stored);
    for (const json& c : doc["cells"]) cells.push_back(c["text"]);
    EXPECT_EQ(cells, entry["cells"].get<std::vector<std::string>>());
    std::string all;
    for (const std::string& c : cells) all += c + "\n";
    EXPECT_EQ(lostWords(source, all), entry["cellLoss"].get<Words>());
  }
}

}  // namespace
}  // namespace pell
