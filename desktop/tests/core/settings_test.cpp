// Tests of the user's settings (settings.json in the application data folder) and the default interface language.
#include "core/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "core/app.h"
#include "core/bindings.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using Hotkeys = std::map<std::string, std::string>;

// These three bindings are what defaultSettings must hold, as checked after the table.
const Hotkeys kDefaultHotkeys = {{"playPreview", "Space"}, {"directDelete", "Shift+D"}, {"confirmDelete", "D"}};

TEST(LoadSettings, MergeTable) {
  const std::string sys = systemLanguage();
  struct Case {
    const char* name;
    std::string text;
    AppSettings want;
  };
  const AppSettings d = defaultSettings();
  // Copies the defaults and applies one edit, so each case lists only the fields that differ from
  // the defaults.
  auto with = [&](auto fn) {
    AppSettings s = d;
    fn(s);
    return s;
  };
  // Text that is not a JSON object yields the defaults unchanged. A field of the wrong type falls
  // back to its default while the other fields are kept. Wrong types include a fractional or
  // out-of-range zoom, a boolean written as a string, and a number for a switch.
  const Case cases[] = {
      {"unparsable", "{not json", d},
      {"empty object", "{}", d},
      {"null document", "null", d},
      {"array", "[1]", d},
      {"language and skip present", R"({"language": "de", "skipUnsupportedLang": false})", with([](AppSettings& s) {
         s.language = "de";
         s.skipUnsupportedLang = false;
       })},
      // A value of the wrong type costs that value only: the rest of the file is kept.
      {"wrong type costs one field", R"({"language": "de", "zoom": "x"})",
       with([](AppSettings& s) { s.language = "de"; })},
      {"fractional zoom is a wrong type", R"({"zoom": 110.5, "language": "fr", "themeMode": "dark",
          "audioFormat": "m4b", "skipUnsupportedLang": false, "hotkeys": {"playPreview": "P"}})",
       with([](AppSettings& s) {
         // Every other field of this case survives, even though zoom 110.5 is rejected.
         s.language = "fr";
         s.themeMode = "dark";
         s.audioFormat = "m4b";
         s.skipUnsupportedLang = false;
         (*s.hotkeys)["playPreview"] = "P";
       })},
      {"bool as string is a wrong type", R"({"debugMode": "true", "themeMode": "dark"})",
       with([](AppSettings& s) { s.themeMode = "dark"; })},
      {"switch of wrong type takes its default", R"({"skipUnsupportedLang": 0, "language": "it"})",
       with([](AppSettings& s) { s.language = "it"; })},
      {"hotkey value of wrong type", R"({"hotkeys": {"playPreview": 3, "custom": "C"}})",
       with([](AppSettings& s) { (*s.hotkeys)["custom"] = "C"; })},
      {"hotkeys of wrong type", R"({"hotkeys": ["x"], "audioFormat": "wav", "language": 7, "themeMode": "dark"})",
       with([](AppSettings& s) {
         // Both the array hotkeys and the numeric language are dropped, and the rest is kept.
         s.audioFormat = "wav";
         s.themeMode = "dark";
       })},
      {"zoom out of range", R"({"zoom": 18446744073709551615, "themeMode": "dark"})",
       with([](AppSettings& s) { s.themeMode = "dark"; })},
      {"hotkeys merged with defaults", R"({"hotkeys": {"playPreview": "P", "custom": "C"}})", with([](AppSettings& s) {
         // The given hotkeys are merged over the three defaults rather than replacing them, which
         // gives five entries.
         s.hotkeys =
             Hotkeys{{"playPreview", "P"}, {"custom", "C"}, {"directDelete", "Shift+D"}, {"confirmDelete", "D"}};
       })},
      {"null hotkeys", R"({"hotkeys": null})", d},
      {"zero zoom filled, negative kept", R"({"zoom": -20, "themeMode": ""})",
       with([](AppSettings& s) { s.zoom = -20; })},
      {"zoom zero", R"({"zoom": 0})", d},
      {"null booleans read as false", R"({"debugMode": null, "skipUnsupportedLang": null})",
       with([](AppSettings& s) { s.skipUnsupportedLang = false; })},
      {"debug true", R"({"debugMode": true})", with([](AppSettings& s) { s.debugMode = true; })},
      {"audio format kept, unknown keys ignored", R"({"audioFormat": "mp3", "other": [1, 2]})",
       with([](AppSettings& s) { s.audioFormat = "mp3"; })},
      {"theme and language kept", R"({"themeMode": "dark", "language": "ja"})", with([](AppSettings& s) {
         s.themeMode = "dark";
         s.language = "ja";
       })},
  };
  // Cases are compared as serialized JSON, so equality covers exactly the fields that
  // settingsToJson writes.
  for (const Case& c : cases) {
    AppSettings got = loadSettingsFromText(c.text);
    EXPECT_EQ(settingsToJson(got).dump(), settingsToJson(c.want).dump()) << c.name;
  }
  // The default language follows systemLanguage, captured before the table.
  EXPECT_EQ(d.language, sys);
  EXPECT_EQ(d.hotkeys, kDefaultHotkeys);
}

// XDG_DATA_HOME is pointed at a fresh temporary folder, so load and save touch
// DravikTTS/settings.json there. TearDown restores the earlier value, or unsets the variable when
// there was none.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pell-settings-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const char* old = std::getenv("XDG_DATA_HOME");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    hadOld_ ? ::setenv("XDG_DATA_HOME", old_.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    stdfs::remove_all(dir_);
  }
  stdfs::path file() const { return dir_ / "DravikTTS" / "settings.json"; }
  stdfs::path dir_;
  std::string old_;
  bool hadOld_ = false;
  App app_;
};

TEST_F(SettingsFile, MissingFileGivesDefaults) {
  EXPECT_EQ(settingsToJson(loadSettings(app_)).dump(), settingsToJson(defaultSettings()).dump());
}

// The saved text must keep a fixed field order, use a two-space indent, sort the hotkeys by key
// and end without a newline.
TEST_F(SettingsFile, SaveWritesFieldOrderSortedHotkeysAndMode) {
  AppSettings s = defaultSettings();
  s.language = "fr";
  s.audioFormat = "wav";
  s.hotkeys = Hotkeys{{"zeta", "Z"}, {"alpha", "A"}};
  ASSERT_NO_THROW(saveSettings(app_, s));
  EXPECT_EQ(*fs::readFile(file()),
            "{\n"
            "  \"language\": \"fr\",\n"
            "  \"themeMode\": \"light\",\n"
            "  \"zoom\": 100,\n"
            "  \"hotkeys\": {\n"
            "    \"alpha\": \"A\",\n"
            "    \"zeta\": \"Z\"\n"
            "  },\n"
            "  \"audioFormat\": \"wav\",\n"
            "  \"skipUnsupportedLang\": true,\n"
            "  \"debugMode\": false\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The permission bits are checked as well as the contents.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Round trip through the loader adds the default hotkeys.
  AppSettings back = loadSettings(app_);
  // Two saved hotkeys plus the three defaults make five.
  EXPECT_EQ(back.hotkeys->size(), 5u);
  EXPECT_EQ(back.language, "fr");
  // No temporary file stays behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(file().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// settingsDebugSwitch reads the file on its own and is true only for a JSON boolean true. Each
// case replaces the file before the call.
TEST_F(SettingsFile, DebugSwitchOnlyForBooleanTrue) {
  stdfs::create_directories(file().parent_path());
  const std::pair<std::string, bool> cases[] = {
      {R"({"debugMode": true})", true},
      {R"({"debugMode": "true"})", false},
      {R"({"debugMode": 1})", false},
      {R"({"debugMode": false})", false},
      {R"({"zoom": "x", "debugMode": true})", true},  // other keys are not looked at
      {"{broken", false},
  };
  for (const auto& [text, want] : cases) {
    ASSERT_NO_THROW(fs::writeFileAtomic(file(), text));
    EXPECT_EQ(settingsDebugSwitch(), want) << text;
  }
}

// SaveAppSettings must reject a wrong-typed field or a null record with OpError and write nothing.
// A valid partial record is saved, and fields it omits, such as themeMode, read back with their
// defaults.
TEST_F(SettingsFile, BoundOperationsRejectBadRecords) {
  Bindings b;
  bindSettings(b);
  const auto* save = b.find("SaveAppSettings");
  ASSERT_NE(save, nullptr);
  EXPECT_THROW((*save)(app_, json::array({json::object({{"zoom", "big"}})})), OpError);
  EXPECT_THROW((*save)(app_, json::array({nullptr})), OpError);
  EXPECT_FALSE(stdfs::exists(file()));
  (*save)(app_, json::array({json::object({{"language", "it"}, {"zoom", 120}})}));
  json got = (*b.find("GetAppSettings"))(app_, json::array());
  EXPECT_EQ(got["language"], "it");
  EXPECT_EQ(got["zoom"], 120);
  EXPECT_EQ(got["themeMode"], "light");
  EXPECT_EQ(got["skipUnsupportedLang"], false);  // present in the saved file as false
  // The message names the field and the type it needs; this check runs only if the call throws,
  // which the EXPECT_THROW above already requires.
  try {
    (*save)(app_, json::array({json::object({{"zoom", "big"}})}));
  } catch (const OpError& e) {
    EXPECT_STREQ(e.what(), "settings: field \"zoom\" must be an integer");
  }
}

// The first preference that maps to a supported language wins, so "nn-NO" is passed over for "ja".
// Matching ignores letter case but needs hyphens: "zh_HK" falls to "en". A Traditional script or
// the region HK gives "zh-Hant", while "zh-TWX" is not a TW region. "no" maps to "nb", and no
// match at all gives "en".
TEST(SystemLanguage, Table) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"fr-CA", "en-US"}, "fr"}, {{"zh-Hant-TW"}, "zh-Hant"}, {{"zh-HK"}, "zh-Hant"},
      {{"zh_HK"}, "en"},          {{"zh-Hans-CN"}, "zh"},      {{"zh-CN"}, "zh"},
      {{"zh-TWX"}, "zh"},         {{"nn-NO", "ja-JP"}, "ja"},  {{"no"}, "nb"},
      {{"pt-BR"}, "pt"},          {{"xx-YY"}, "en"},           {{}, "en"},
      {{"DE-de"}, "de"},
  };
  for (const auto& [prefs, want] : cases) EXPECT_EQ(systemLanguageFrom(prefs), want) << ::testing::PrintToString(prefs);
}

// Unlike systemLanguageFrom, an underscore is accepted here ("zh_TW"). An explicit script outranks
// the region, so "zh-Hans-HK" gives "zh", and letter case is ignored.
TEST(ChineseUILang, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"zh", "zh"},         {"zh-Hans", "zh"},    {"zh-Hant", "zh-Hant"},
      {"zh_TW", "zh-Hant"}, {"zh-MO", "zh-Hant"}, {"zh-HK-x", "zh-Hant"},
      {"zh-TWX", "zh"},     {"zh-Hans-HK", "zh"}, {"ZH-HANT-CN", "zh-Hant"},
  };
  for (const auto& [tag, want] : cases) EXPECT_EQ(chineseUILang(tag), want) << tag;
}

}  // namespace
}  // namespace pell
