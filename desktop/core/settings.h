#pragma once
// The user's settings (settings.json in the application data folder) and the
// default interface language.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace pell {

struct App;
class Bindings;

struct AppSettings {
  std::string language;
  std::string themeMode;
  int64_t zoom = 0;
  std::optional<std::map<std::string, std::string>> hotkeys;  // nullopt: absent or null
  std::string audioFormat;
  bool skipUnsupportedLang = false;
  bool debugMode = false;
};

// The record in the file's field order (hotkeys sorted; null when absent).
json settingsToJson(const AppSettings& s);

// Typed decode of a settings object: absent or null fields keep their zero
// value (null gives all zero values). Throws OpError "settings: field ... must
// be ..." for a field of the wrong type or a record that is no object.
AppSettings settingsFromJson(const json& j);

// The settings of a first run (system language, light theme, zoom 100, the
// default hotkeys); never fails.
AppSettings defaultSettings();

// settings.json's path; empty when the application data folder is unknown.
std::string settingsPath();

// Reads the file and merges it over the defaults; never fails.
AppSettings loadSettings(App& app);
// Merge rules applied to the file's text (exposed for tests): each field is
// read on its own, so one of the wrong type takes its default and the others
// keep the file's values; an unparsable file or one that is no object gives
// the defaults.
AppSettings loadSettingsFromText(const std::string& text);

// Writes the file atomically. A file that could not be read or decoded (its
// defaults were in use) is first kept aside as settings.json.damaged and the
// user told ("file:damaged"). Throws OpError when the data folder is unknown,
// replaceStateFile's refusals (a settings file that is a link or read-only is
// left as it is), std::runtime_error when the folder or the file cannot be written.
void saveSettings(App& app, const AppSettings& s);

// Why settings.json is there but cannot be used (not a regular file, too
// large, unreadable, no JSON object); nullopt when it is absent or fine. The
// start names it to the user.
std::optional<std::string> settingsDamage();

// The debug switch of settings.json alone: true only for a boolean true.
bool settingsDebugSwitch();

// uiLanguageCodes: base language code -> interface language.
const std::map<std::string, std::string>& uiLanguageCodes();

// Chinese script choice for a preferred-language tag: "zh" or "zh-Hant".
std::string chineseUILang(const std::string& tag);

// Default interface language for a list of preferred languages.
std::string systemLanguageFrom(const std::vector<std::string>& preferred);
// ... for this process's preferred languages.
std::string systemLanguage();

// The user's preferred languages from the locale environment as it was at
// launch; computed once per process.
const std::vector<std::string>& preferredLanguages();

// Registers this file's operations with the page's bindings (core/bindings.h).
void bindSettings(Bindings& b);

}  // namespace pell
