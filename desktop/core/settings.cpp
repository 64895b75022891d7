// The user's settings (settings.json in the application data folder) and the default interface language.
#include "core/settings.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/fs.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/launch.h"
#include "core/state_files.h"

namespace pell {

namespace {

// These are also merged under every loaded map, so an id missing from the file still gets its key.
std::map<std::string, std::string> defaultHotkeys() {
  return {{"playPreview", "Space"}, {"directDelete", "Shift+D"}, {"confirmDelete", "D"}};
}

// Room for every setting and a long list of hotkeys.
constexpr uint64_t kMaxSettingsBytes = 1024 * 1024;

// need(false, "zoom", "an integer") throws: settings: field "zoom" must be an integer.
void need(bool ok, const char* key, const char* type) {
  if (!ok) throw OpError(std::string("settings: field \"") + key + "\" must be " + type);
}

}  // namespace

json settingsToJson(const AppSettings& s) {
  json j = json::object();
  j["language"] = s.language;
  j["themeMode"] = s.themeMode;
  j["zoom"] = s.zoom;
  // Absent hotkeys are written as null, not omitted, so settingsFromJson reads them back as
  // nullopt.
  if (s.hotkeys) {
    json h = json::object();
    for (const auto& [k, v] : *s.hotkeys) h[k] = v;  // std::map: sorted ids
    j["hotkeys"] = std::move(h);
  } else {
    j["hotkeys"] = nullptr;
  }
  j["audioFormat"] = s.audioFormat;
  j["skipUnsupportedLang"] = s.skipUnsupportedLang;
  j["debugMode"] = s.debugMode;
  return j;
}

// Strict decode for records sent by the page: unlike loadSettingsFromText, a wrong type throws and
// nothing is merged with the defaults, so absent fields stay zero or empty.
AppSettings settingsFromJson(const json& j) {
  AppSettings s;
  if (j.is_null()) return s;
  need(j.is_object(), "(record)", "an object");
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    need(it->is_string(), key, "a string");
    out = it->get<std::string>();
  };
  auto boolean = [&](const char* key, bool& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    need(it->is_boolean(), key, "a boolean");
    out = it->get<bool>();
  };
  str("language", s.language);
  str("themeMode", s.themeMode);
  if (auto it = j.find("zoom"); it != j.end() && !it->is_null()) {
    // An unsigned number above INT64_MAX throws, while 150 gives zoom 150; zero and negatives are
    // accepted here.
    if (it->is_number_unsigned()) {
      need(it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), "zoom", "an integer");
      s.zoom = static_cast<int64_t>(it->get<uint64_t>());
    } else {
      need(it->is_number_integer(), "zoom", "an integer");
      s.zoom = it->get<int64_t>();
    }
  }
  if (auto it = j.find("hotkeys"); it != j.end() && !it->is_null()) {
    need(it->is_object(), "hotkeys", "an object of texts");
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : it->items()) {
      // A null hotkey becomes "", a cleared binding, kept distinct from an absent id.
      if (v.is_null()) {
        m[k] = "";
        continue;
      }
      need(v.is_string(), "hotkeys", "an object of texts");
      m[k] = v.get<std::string>();
    }
    s.hotkeys = std::move(m);
  }
  str("audioFormat", s.audioFormat);
  boolean("skipUnsupportedLang", s.skipUnsupportedLang);
  boolean("debugMode", s.debugMode);
  return s;
}

AppSettings defaultSettings() {
  AppSettings s;
  s.language = systemLanguage();
  s.themeMode = "light";
  s.zoom = 100;
  s.hotkeys = defaultHotkeys();
  s.audioFormat = "";
  s.skipUnsupportedLang = true;
  s.debugMode = false;
  return s;
}

std::string settingsPath() {
  auto dir = paths::appDataPath();
  return dir.empty() ? std::string() : (dir / "settings.json").string();
}

AppSettings loadSettingsFromText(const std::string& text) {
  const AppSettings defaults = defaultSettings();
  // With exceptions off, bad text gives a discarded value instead of throwing.
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return defaults;
  // Field by field: one value of the wrong type (a hand edit, another
  // version's file) costs only that value, never the user's other settings,
  // which the next save would otherwise overwrite with the defaults.
  AppSettings s = defaults;
  auto field = [&](const char* key) -> const json* {
    auto it = parsed.find(key);
    return it == parsed.end() ? nullptr : &*it;
  };
  auto text_ = [&](const char* key, std::string& out, const std::string& def) {
    const json* v = field(key);
    // An empty string counts as missing: "language": "" gives the system language.
    out = v && v->is_string() && !v->get<std::string>().empty() ? v->get<std::string>() : def;
  };
  text_("language", s.language, defaults.language);
  text_("themeMode", s.themeMode, defaults.themeMode);
  // Zero is ignored in both branches, so the default 100 stays. "zoom": 0 gives 100, -5 gives -5,
  // and 1.5 or an unsigned value above INT64_MAX gives 100.
  if (const json* v = field("zoom"); v && v->is_number_unsigned()) {
    if (v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) && v->get<uint64_t>() != 0)
      s.zoom = static_cast<int64_t>(v->get<uint64_t>());
  } else if (v && v->is_number_integer() && v->get<int64_t>() != 0) {
    s.zoom = v->get<int64_t>();
  }
  // Entries of other types are skipped one by one: {"a":"X","b":3} keeps only a. The file's map
  // replaces the defaults whole, and the loop below refills them.
  if (const json* v = field("hotkeys"); v && v->is_object()) {
    std::map<std::string, std::string> m;
    for (const auto& [id, key] : v->items()) {
      if (key.is_string()) m[id] = key.get<std::string>();
      else if (key.is_null()) m[id] = "";
    }
    s.hotkeys = std::move(m);
  }
  // try_emplace adds only ids the file lacks, so a binding the user cleared to "" stays cleared.
  // defaultSettings always sets hotkeys, so the dereference holds.
  for (const auto& [id, key] : *defaults.hotkeys) s.hotkeys->try_emplace(id, key);
  // Unlike language, an empty audioFormat string is kept as read.
  if (const json* v = field("audioFormat"); v && v->is_string()) s.audioFormat = v->get<std::string>();
  // Switches absent from the file, or of the wrong type, take their defaults;
  // present ones (false, or null read as false) keep what was read.
  auto boolean = [&](const char* key, bool& out) {
    const json* v = field(key);
    if (v && v->is_boolean()) out = v->get<bool>();
    else if (v && v->is_null()) out = false;
  };
  boolean("skipUnsupportedLang", s.skipUnsupportedLang);
  boolean("debugMode", s.debugMode);
  return s;
}

// settings.json as read, marked damaged when its text is no JSON object
// (the defaults are then in use).
static StateFile readSettingsFile(const std::string& path) {
  StateFile file = readStateFile(path, kMaxSettingsBytes);
  decodeStateJson(file, json::value_t::object);
  return file;
}

AppSettings loadSettings(App&) {
  const std::string path = settingsPath();
  if (path.empty()) return defaultSettings();
  StateFile file = readSettingsFile(path);
  // An absent, unreadable or too large file, or one whose text is no JSON object, leaves the
  // status other than Read and gives the defaults.
  if (file.status != StateFile::Status::Read) return defaultSettings();
  return loadSettingsFromText(file.text);
}

std::optional<std::string> settingsDamage() {
  const std::string path = settingsPath();
  if (path.empty()) return std::nullopt;
  // Reads the file afresh on each call; an absent file is not damaged, so it gives nullopt.
  StateFile file = readSettingsFile(path);
  if (!file.damaged()) return std::nullopt;
  return file.problem;
}

void saveSettings(App& app, const AppSettings& s) {
  const std::string path = settingsPath();
  if (path.empty()) throw OpError("cannot save settings: home folder unknown");
  // The folder is created first, so a first save in a fresh data folder can write.
  fs::ensureDir(std::filesystem::path(path).parent_path());
  // The page saves the whole record it read: over a file that did not
  // decode, that is the defaults; the file's bytes are kept aside first.
  replaceStateFile(&app, readSettingsFile(path), dumpIndented(settingsToJson(s)), "the settings");
}

// Reads only the debugMode field, without the merge of loadSettings. A damaged or non-object file
// decodes to {}, so it gives false.
bool settingsDebugSwitch() {
  const std::string path = settingsPath();
  if (path.empty()) return false;
  StateFile file = readStateFile(path, kMaxSettingsBytes);
  const json j = decodeStateJson(file, json::value_t::object);
  auto it = j.find("debugMode");
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

const std::map<std::string, std::string>& uiLanguageCodes() {
  // "no" maps to "nb", so both Norwegian tags select the same interface language.
  static const std::map<std::string, std::string> codes = {
      {"en", "en"}, {"fr", "fr"}, {"de", "de"}, {"pt", "pt"}, {"es", "es"}, {"it", "it"}, {"nl", "nl"},
      {"zh", "zh"}, {"ja", "ja"}, {"ko", "ko"}, {"ru", "ru"}, {"hi", "hi"}, {"pl", "pl"}, {"sv", "sv"},
      {"da", "da"}, {"tr", "tr"}, {"id", "id"}, {"th", "th"}, {"nb", "nb"}, {"no", "nb"}};
  return codes;
}

std::string chineseUILang(const std::string& tag) {
  std::string t = tag;
  // "zh_TW" becomes "zh-tw" here, so both separators and any case match below.
  std::replace(t.begin(), t.end(), '_', '-');
  t = utf8::asciiLower(t);
  // Script subtags come before regions: "zh-Hant-CN" gives zh-Hant and "zh-Hans-HK" gives zh.
  if (t.find("-hans") != std::string::npos) return "zh";
  if (t.find("-hant") != std::string::npos) return "zh-Hant";
  // A region matches at the end or before another "-": "zh-TW" and "zh-HK-x" give zh-Hant, while
  // "zh-twx" and "zh-CN" fall through to zh.
  for (const char* region : {"-tw", "-hk", "-mo"}) {
    const std::string r = region;
    if (t.size() >= r.size() && t.compare(t.size() - r.size(), r.size(), r) == 0) return "zh-Hant";
    if (t.find(r + "-") != std::string::npos) return "zh-Hant";
  }
  return "zh";
}

std::string systemLanguageFrom(const std::vector<std::string>& preferred) {
  const auto& codes = uiLanguageCodes();
  for (const std::string& entry : preferred) {
    // The base is the lowercased text before the first '-': "pt-BR" gives "pt". The first entry
    // whose base is in the table wins; with none, "en".
    const std::string base = utf8::asciiLower(entry.substr(0, entry.find('-')));
    auto it = codes.find(base);
    if (it == codes.end()) continue;
    if (it->second == "zh") return chineseUILang(entry);
    return it->second;
  }
  return "en";
}

std::string systemLanguage() { return systemLanguageFrom(preferredLanguages()); }

const std::vector<std::string>& preferredLanguages() {
  // A function-local static is initialised once, on first call, even with concurrent callers.
  static const std::vector<std::string> langs = languagesFromLocale(localeSnapshot());
  return langs;
}

void bindSettings(Bindings& b) {
  b.add("GetAppSettings", [](App& app) { return settingsToJson(loadSettings(app)); });
  b.add("SaveAppSettings", [](App& app, json record) {
    // Decoding finishes before saving, so a wrongly typed field throws OpError and nothing is
    // written.
    if (!record.is_object()) throw OpError("settings: the record must be an object");
    saveSettings(app, settingsFromJson(record));
  });
}

}  // namespace pell
