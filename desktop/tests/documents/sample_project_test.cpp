// The sample project: per-language sample files in the application data
// folder, and the embedded texts themselves.
#include "documents/sample_project.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/embedded.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "core/app.h"
#include "core/bindings.h"
#include "documents/dialogue.h"
#include "support/doc_test_util.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using testing::ScratchDir;

// Looks up the embedded text for a language and kind ("normal" or "script") under data/samples. A
// missing entry gives an empty string, so a comparison with a written file fails instead of
// dereferencing nothing.
std::string embeddedText(const std::string& lang, const std::string& kind) {
  auto t = embedded::find("data/samples/" + lang + "/" + kind + ".txt");
  return t ? std::string(*t) : std::string();
}

// SetUp points XDG_DATA_HOME into this test's scratch folder, so the settings file and the sample
// folder are created under dataDir() and sampleDir() there.
class SampleProjectTest : public ::testing::Test {
 protected:
  void SetUp() override { dataHome_.emplace("XDG_DATA_HOME", (tmp_.path() / "data").string()); }
  stdfs::path dataDir() const { return tmp_.path() / "data" / "DravikTTS"; }
  stdfs::path sampleDir() const { return dataDir() / "sample"; }

  // Writes a settings.json that holds only the "language" field, which picks the sample files. An
  // ASSERT inside this void helper ends only the helper, not the test.
  void useLanguage(const std::string& lang) {
    stdfs::create_directories(dataDir());
    ASSERT_NO_THROW(fs::writeFileAtomic(dataDir() / "settings.json", json{{"language", lang}}.dump()));
  }
  json open() { return (*allBindings().find("OpenSampleProject"))(app_, json::array()); }
  // "<missing>" matches no embedded text, so an absent file fails its comparison and is named in
  // the message.
  std::string read(const std::string& name) { return fs::readFile(sampleDir() / name).value_or("<missing>"); }

  ScratchDir tmp_;
  std::optional<testing::ScopedEnv> dataHome_;
  App app_;
};

TEST_F(SampleProjectTest, LanguageFallsBackToEnglish) {
  struct Case {
    const char* ui;
    const char* want;
  } cases[] = {{"fr", "fr"}, {"zh-Hant", "zh-Hant"}, {"nb", "nb"}, {"xx", "en"}, {"", "en"}, {"FR", "en"}};
  // Matching is exact. "FR" differs from "fr" only in case and still falls back to "en", as do an
  // unknown code and the empty string.
  for (const auto& c : cases) EXPECT_EQ(sampleLanguage(c.ui), c.want) << c.ui;
}

TEST_F(SampleProjectTest, WritesTheLanguageSamplesAndOpensTheFolder) {
  useLanguage("fr");
  json cfg = open();
  EXPECT_EQ(cfg["path"], sampleDir().string());
  EXPECT_EQ(cfg["name"], "sample");
  EXPECT_EQ(app_.projectPath, sampleDir().string());
  EXPECT_EQ(read("Normal_Exemple.txt"), embeddedText("fr", "normal"));
  EXPECT_EQ(read("Script_Exemple.txt"), embeddedText("fr", "script"));
  // If both texts were empty they would compare equal, so a word known to be in the French text is
  // also required.
  EXPECT_NE(read("Normal_Exemple.txt").find("Mathilde"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat((sampleDir() / "Script_Exemple.txt").c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits. The script file must be 0644 and the folder 0755.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(sampleDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  bool listed = false;
  // The sample folder must also be in the recent-projects list, under the name "sample" and with
  // its full path.
  for (const auto& e : loadRecent()) listed |= e.name == "sample" && e.path == sampleDir().string();
  EXPECT_TRUE(listed);
}

TEST_F(SampleProjectTest, UnknownLanguageGivesTheEnglishFiles) {
  useLanguage("xx");
  open();
  std::set<std::string> files;
  for (const auto& e : stdfs::directory_iterator(sampleDir()))
    if (e.is_regular_file()) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"Normal_Sample.txt", "Script_Sample.txt"}));
  EXPECT_EQ(read("Script_Sample.txt"), embeddedText("en", "script"));
}

TEST_F(SampleProjectTest, ExistingFilesAreKept) {
  // Danish and Norwegian share the normal sample's name: the Danish one stays.
  useLanguage("da");
  open();
  useLanguage("nb");
  // The second open must not overwrite the Danish normal file whose name Norwegian shares.
  // Norwegian's script, named differently, is added beside the Danish one.
  open();
  EXPECT_EQ(read("Normal_Eksempel.txt"), embeddedText("da", "normal"));
  EXPECT_EQ(read("Manuskript_Eksempel.txt"), embeddedText("da", "script"));
  EXPECT_EQ(read("Manus_Eksempel.txt"), embeddedText("nb", "script"));

  // A deleted sample comes back; an edited one is left alone.
  useLanguage("en");
  open();
  ASSERT_NO_THROW(fs::writeFileAtomic(sampleDir() / "Normal_Sample.txt", "my own words"));
  stdfs::remove(sampleDir() / "Script_Sample.txt");
  open();
  EXPECT_EQ(read("Normal_Sample.txt"), "my own words");
  EXPECT_EQ(read("Script_Sample.txt"), embeddedText("en", "script"));
}

TEST_F(SampleProjectTest, UnusableFolderIsAnError) {
  useLanguage("en");
  // A plain file where the folder belongs makes opening throw, and the app's project path stays
  // empty.
  ASSERT_NO_THROW(fs::writeFileAtomic(sampleDir(), "a file where the folder belongs"));
  EXPECT_ANY_THROW(open());
  EXPECT_EQ(app_.projectPath, "");
}

// Every language's texts: prose that is not taken for a script, and a script
// of 12 cues by a narrator and two speakers that the dialogue parser reads.
TEST(SampleTexts, EveryLanguageHasProseAndAScript) {
  // SCOPED_TRACE tags failures with the language. An ASSERT failure stops the whole test at that
  // language.
  for (const auto& [lang, names] : sampleFileNames()) {
    SCOPED_TRACE(lang);
    const std::string normal = embeddedText(lang, "normal");
    const std::string script = embeddedText(lang, "script");
    ASSERT_FALSE(normal.empty());
    ASSERT_FALSE(script.empty());
    EXPECT_TRUE(utf8::isValid(normal));
    EXPECT_TRUE(utf8::isValid(script));

    std::string storage;
    auto proseLines = splitTextLines(normal, storage);
    EXPECT_EQ(DetectDialogueType(proseLines), 0);
    size_t paragraphs = 0;
    // A paragraph starts at a non-empty line that is first or follows an empty line. For example,
    // the lines "a", "b", "", "c" count as 2.
    for (size_t i = 0; i < proseLines.size(); ++i)
      if (!proseLines[i].empty() && (i == 0 || proseLines[i - 1].empty())) ++paragraphs;
    EXPECT_GE(paragraphs, 3u);

    const bool fullWidth = lang == "zh" || lang == "zh-Hant" || lang == "ja";
    // The fullWidth colon separates speaker from text for zh, zh-Hant and ja. The other languages
    // use ": ", which includes the space.
    const std::string colon = fullWidth ? "\xEF\xBC\x9A" : ": ";
    std::string storage2;
    auto lines = splitTextLines(script, storage2);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    ASSERT_EQ(lines.size(), 12u);
    std::vector<std::string> speakers;
    for (auto line : lines) {
      auto at = line.find(colon);
      ASSERT_NE(at, std::string_view::npos) << line;
      std::string_view name = line.substr(0, at), text = line.substr(at + colon.size());
      // A speaker name may have at most 10 code points and none of ':', '[', ']', '*' or a space.
      EXPECT_LE(utf8::count(name), 10u) << line;
      EXPECT_EQ(name.find_first_of(":[]* "), std::string_view::npos) << line;
      ASSERT_FALSE(text.empty()) << line;
      EXPECT_FALSE(utf8::isSpace(utf8::decode(text, 0, at))) << line;
      if (fullWidth) {
        EXPECT_EQ(line.find(':'), std::string_view::npos) << line;
      }
      speakers.emplace_back(name);
    }
    std::set<std::string> distinct(speakers.begin(), speakers.end());
    EXPECT_EQ(distinct.size(), 3u);
    if (lang == "en") {
      EXPECT_EQ(distinct, (std::set<std::string>{"Narrator", "Alice", "Bob"}));
    }

    // The parser must take the script as type 1 and give one cell per line, with the speaker found
    // above and non-empty text. Its added "auto-narrator" role is dropped before the role names
    // are compared.
    ASSERT_EQ(DetectDialogueType(lines), 1);
    DialogueScript parsed = ParseDialogueType1(lines);
    ASSERT_EQ(parsed.cells.size(), 12u);
    for (size_t i = 0; i < parsed.cells.size(); ++i) {
      EXPECT_EQ(parsed.cells[i].role, speakers[i]);
      EXPECT_FALSE(parsed.cells[i].text.empty()) << i;
    }
    std::set<std::string> roles;
    for (const auto& r : parsed.roles)
      if (r.name != "auto-narrator") roles.insert(r.name);
    EXPECT_EQ(roles, distinct);
  }
}

}  // namespace
}  // namespace pell
