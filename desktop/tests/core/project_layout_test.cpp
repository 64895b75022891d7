// Names of audio folders and files, and the paths of the project layout.
#include "core/project_layout.h"

#include <gtest/gtest.h>

#include <random>

#include "base/utf8.h"
#include "support/cell_data_fixture.h"

using namespace pell;
using namespace pell::testing;

// ---- names --------------------------------------------------------------

TEST(AudioNames, SanitizeAndDocumentFolder) {
  // Each case gives a raw name, what sanitizeForPath must return and what fileAudioDirName must
  // return. The cases show that a run of replaced characters collapses to one underscore, and that
  // leading and trailing spaces, dots and underscores are trimmed. Tabs and newlines are dropped,
  // and a name left empty becomes "_". Only a name ending in ".epub", in any letter case, gains
  // ".dir": "My Book.epub" gives "My Book.epub.dir", while "x.epub.txt" stays as it is.
  struct Case {
    std::string in, sanitized, folder;
  } cases[] = {
      {"a/b:c", "a_b_c", "a_b_c"},
      {"Chapter 1: Intro?.txt", "Chapter 1_ Intro_.txt", "Chapter 1_ Intro_.txt"},
      {"  hello.  ", "hello", "hello"},
      {"x___y", "x_y", "x_y"},
      {"__x__", "x", "x"},
      {"a\tb\nc", "abc", "abc"},
      {"", "_", "_"},
      {"...", "_", "_"},
      {"My Book.epub", "My Book.epub", "My Book.epub.dir"},
      {"B.EPUB", "B.EPUB", "B.EPUB.dir"},
      {"x.epub.txt", "x.epub.txt", "x.epub.txt"},
      {".epub", "epub", "epub.dir"},
      {"a\\*?\"<>|b", "a_b", "a_b"},
      {"../..", "_", "_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeForPath(c.in), c.sanitized);
    EXPECT_EQ(fileAudioDirName(c.in), c.folder);
  }
}

// The index is zero-based but printed one-based, padded to five digits and wider when needed
// (99999 gives "100000"). The first ten code points of the raw text are taken before trimming, so
// leading spaces use up that budget. "  Leading spaces here" keeps "  Leading " and trims it to
// "Leading". Text that sanitizes to nothing gives "empty" rather than "_".
TEST(AudioNames, CellAudioName) {
  struct Case {
    int64_t index;
    std::string text, name;
  } cases[] = {
      {0, "Hello, world! How are you?", "00001_Hello, wor"},
      {0, "  Leading spaces here", "00001_Leading"},
      {3, "end...     more", "00004_end"},
      {4, "A/B", "00005_A_B"},
      {2, "第一章：开始了新的故事", "00003_第一章：开始了新的故"},
      {11, "   ", "00012_empty"},
      {99999, "\"\"??\"?", "100000_empty"},
      {0, "", "00001_empty"},
      {7, "\u3000\u3000全角空格开头的句子", "00008_全角空格开头的句"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cellAudioName(c.index, c.text), c.name);
  }
}

// The fixed seed makes every run check the same 1000 strings of up to eleven code points, drawn
// from separators, dots, whitespace, digits and non-ASCII characters.
TEST(AudioNames, SanitizedNamesAreAlwaysSingleSafeElements) {
  std::mt19937 rng(42);
  const char32_t pool[] = {'a', '.', '/', '\\', ' ', '_', ':', '\n', '\t', 0x3000, 0x00E9, '?', '|', '0'};
  for (int i = 0; i < 1000; ++i) {
    std::string s;
    int len = static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) utf8::append(s, pool[rng() % std::size(pool)]);
    std::string out = sanitizeForPath(s);
    ASSERT_FALSE(out.empty());
    ASSERT_NE(out, ".");
    ASSERT_NE(out, "..");
    ASSERT_EQ(out.find('/'), std::string::npos) << s;
    ASSERT_TRUE(validDocName(out));
  }
}

// The metadata file name appends ".json" to the whole file name, dots included. The audio folder
// takes its name from fileAudioDirName.
TEST_F(ProjectFixture, PathsOfTheProjectLayout) {
  EXPECT_EQ(fileDataPath(app, "a.b.txt"), dir.path() / ".dravik_tts/files/a.b.txt.json");
  EXPECT_EQ(fileAudioDir(app, "My Book.epub"), dir.path() / "dravik_audio/My Book.epub.dir");
  EXPECT_EQ(configPath(app), dir.path() / ".dravik_tts/.project.json");
  // A project path with a trailing "//./" must still give the same metadata folder as the plain
  // path.
  app.projectPath = dir.path().string() + "//./";
  EXPECT_EQ(filesMetaPath(app), dir.path() / ".dravik_tts/files");
}
