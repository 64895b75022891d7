// Voice library operations for the page.
#include "voices/voice_library.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/data_url.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/endpoint.h"
#include "core/project_layout.h"
#include "core/resource_urls.h"
#include "core/state_files.h"

namespace pell {

// total is the number of voices in data.
void to_json(json& j, const VoicesResponse& r) {
  j = json::object();
  j["category"] = r.category;
  j["lang"] = r.lang;
  j["total"] = r.data.size();
  j["data"] = json::array();
  for (const Voice& v : r.data) j["data"].push_back(v);
}

// mode, voice_key and voice_lang are always present; the four file fields appear only when
// non-empty.
void to_json(json& j, const VoiceFilesResult& r) {
  j = json::object();
  j["mode"] = r.mode;
  j["voice_key"] = r.voiceKey;
  if (!r.voiceJSON.empty()) j["voice_json"] = r.voiceJSON;
  if (!r.defaultVoice.empty()) j["default_voice"] = r.defaultVoice;
  if (!r.voiceJSONContent.empty()) j["voice_json_content"] = r.voiceJSONContent;
  if (!r.defaultVoiceBase64.empty()) j["default_voice_base64"] = r.defaultVoiceBase64;
  j["voice_lang"] = r.lang;
}

namespace {

// A designed or cloned voice's files, as their download bounds them.
constexpr uint64_t kMaxVoiceFileBytes = 64u << 20;

VoicesResponse respond(App& app, std::string category, std::string lang, std::vector<Voice> voices) {
  // One resolver serves every voice of the list.
  auto resolver = newResourceResolver(app);
  for (Voice& v : voices) fillVoicePreview(v, resolver);
  return {std::move(category), std::move(lang), std::move(voices)};
}

bool isUserVoiceType(const std::string& t) { return t == "design" || t == "custom" || t == "clone"; }

// Keys of the project's voice list, in order; empty when missing or broken.
std::vector<std::string> projectVoiceKeys(const std::string& projectPath) {
  std::vector<std::string> keys;
  if (projectPath.empty()) return keys;
  // The file is read within kMaxListStateBytes, and any status but Read gives no keys.
  const StateFile file = readStateFile(projectMetaDir(projectPath) / ".project_voices.json", kMaxListStateBytes);
  if (file.status != StateFile::Status::Read) return keys;
  // The JSON is parsed without exceptions; entries that are not objects or lack a string "key" are
  // skipped, while order and duplicates are kept.
  json doc = json::parse(file.text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return keys;
  auto it = doc.find("voices");
  if (it == doc.end() || !it->is_array()) return keys;
  for (const json& e : *it)
    if (e.is_object())
      if (auto k = e.find("key"); k != e.end() && k->is_string()) keys.push_back(k->get<std::string>());
  return keys;
}

// A voice query's list, empty when the catalogue cannot be read: the default
// voice is looked for in whatever can be read. A failed read sets `failed`:
// it tells nothing of the voices there are.
template <typename Query>
std::vector<Voice> listOrEmpty(Query query, bool& failed) {
  // Only DbError is caught, so other exceptions reach the caller. failed is only ever set here,
  // never cleared, so the caller clears it before a new round.
  try {
    return query();
  } catch (const DbError& e) {
    log::debug("[DefaultVoice] a catalogue read failed: {}", e.what());
    failed = true;
    return {};
  }
}

// Walks the keys once each (empty keys skipped) and maps the found voices.
template <typename F>
std::map<std::string, std::string> mapVoices(const std::vector<std::string>& keys, F valueOf) {
  // For example, keys ["a", "", "a", "b"] with "b" not readable give one entry, for "a", with its
  // value computed once.
  std::map<std::string, std::string> out;
  std::set<std::string> seen;
  for (const auto& key : keys) {
    if (key.empty() || !seen.insert(key).second) continue;
    if (auto v = getVoiceIfReadable(key)) out[key] = valueOf(*v);
  }
  return out;
}

// Loopback peers are reached without a proxy.
bool isLoopbackURL(const std::string& url) {
  for (const char* p :
       {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/", "http://[::1]"})
    if (url.rfind(p, 0) == 0) return true;
  // Covers a bare host with neither port nor path.
  return url == "http://127.0.0.1" || url == "http://localhost";
}

std::string quotedText(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

void fillVoicePreview(Voice& v, ResourceResolver& resolver) {
  // hasPreview counts a default voice too, while the URL and its existence come from preview
  // alone.
  v.hasPreview = !v.preview.empty() || !v.defaultVoice.empty();
  auto [url, exists] = fillPreviewURL(v.preview, resolver);
  v.previewURL = url;
  v.previewExists = exists;
}

VoicesResponse getVoiceList(App& app, const std::string& category, const std::string& lang) {
  // An empty category means "system", and the answer names the category actually used.
  std::string cat = category.empty() ? "system" : category;
  return respond(app, cat, lang, getVoices(cat, lang));
}

VoicesResponse searchVoiceList(App& app, const std::string& query, const std::string& category,
                               const std::string& lang) {
  std::string cat = category.empty() ? "system" : category;
  return respond(app, cat, lang, searchVoices(query, cat, lang));
}

namespace {
void waitForVoiceImportsToCome(std::chrono::milliseconds limit);
}  // namespace

std::optional<Voice> getVoiceDetail(App& app, const std::string& key) {
  auto v = getVoiceByKey(key);
  // A voice assigned just after the speech server started may still be on its
  // way into the catalogue: the answer waits for that import.
  if (!v && !key.empty() && voiceImportToCome()) {
    // The wait lasts at most kVoiceImportWait, then the catalogue is read once more; an empty key
    // never waits.
    waitForVoiceImportsToCome(kVoiceImportWait);
    v = getVoiceByKey(key);
  }
  if (!v) return std::nullopt;
  auto resolver = newResourceResolver(app);
  fillVoicePreview(*v, resolver);
  return v;
}

VoicesResponse getNativeVoiceList(App& app) { return respond(app, "native", "", getNativeVoices()); }
VoicesResponse getKokoroVoiceList(App& app) { return respond(app, "kokoro", "", getKokoroVoices()); }
VoicesResponse getOstrelVoiceList(App& app) { return respond(app, "ostrel", "", getOstrelVoices()); }
VoicesResponse getUsuallyVoiceList(App& app) { return respond(app, "usually", "", getUsuallyVoices()); }

std::vector<std::string> getVoiceLanguages(App&, const std::string& voiceType) {
  // An empty type means "system".
  return getLanguages(voiceType.empty() ? "system" : voiceType);
}

void setVoiceUsually(App&, const std::string& key, bool usually) { updateVoiceUsually(key, usually); }

void syncNativeVoicesFromServer(App& app) { syncNativeVoices(app); }

void loadEngine(App& app, const std::string& engineType) {
  http::Request req = speechServer(app).request("POST", "/engine/load");
  req.headers.push_back("Content-Type: application/json");
  req.body = json{{"type", engineType}}.dump(-1, ' ', false, json::error_handler_t::replace);
  // Loading an engine may take minutes: no limit on the exchange, only on connecting.
  req.connectTimeout = std::chrono::seconds(15);
  // A loopback speech server is reached directly, bypassing any proxy.
  req.direct = isLoopbackURL(req.url);
  http::Response res = http::perform(req);
  // A failed transfer and a non-200 reply both throw, the latter with an excerpt of the body.
  if (!res.ok) throw OpError("engine load request failed: " + res.error);
  if (res.status != 200)
    throw OpError(fmt::format("engine load failed (HTTP {}): {}", res.status, http::excerpt(res.body)));
}

// Tags are compared after '_' becomes '-' and both sides are ASCII lower-cased. A wanted "en"
// matches "en", "en_US" and "en-GB" but not "eng".
bool matchLang(const std::string& voiceLang, const std::string& wanted) {
  std::string v = voiceLang;
  for (char& c : v)
    if (c == '_') c = '-';
  v = utf8::asciiLower(v);
  const std::string w = utf8::asciiLower(wanted);
  // Traditional Chinese matches the Taiwan, Hong Kong and Macau tags and plain "zh".
  if (w == "zh-hant") return v == "zh-tw" || v == "zh-hk" || v == "zh-mo" || v == "zh";
  return v == w || v.rfind(w + "-", 0) == 0;
}

namespace {
// Both counters are guarded by importMu, and importDone is signalled on every decrement so waiters
// recheck.
std::mutex importMu;
std::condition_variable importDone;
int importsAnnounced = 0;
int importsExpected = 0;

std::string defaultVoiceKeyNow(const std::string& projectPath, const std::string& lang, bool& failed);
}  // namespace

// The guard is RAII: an import counts as announced for this object's lifetime.
VoiceImportAnnounced::VoiceImportAnnounced() {
  std::lock_guard l(importMu);
  ++importsAnnounced;
}

VoiceImportAnnounced::~VoiceImportAnnounced() {
  {
    std::lock_guard l(importMu);
    --importsAnnounced;
  }
  // The notification comes after the lock is released, so woken waiters can take the lock at once.
  importDone.notify_all();
}

// An import still expected is counted the same way; only voiceImportToCome and
// waitForVoiceImportsToCome look at this count.
VoiceImportExpected::VoiceImportExpected() {
  std::lock_guard l(importMu);
  ++importsExpected;
}

VoiceImportExpected::~VoiceImportExpected() {
  {
    std::lock_guard l(importMu);
    --importsExpected;
  }
  importDone.notify_all();
}

bool voiceImportToCome() {
  std::lock_guard l(importMu);
  return importsAnnounced > 0 || importsExpected > 0;
}

namespace {
// Waits until no voice import is announced or expected, or at most `limit`.
void waitForVoiceImportsToCome(std::chrono::milliseconds limit) {
  std::unique_lock l(importMu);
  // Returns when both counts are zero or the limit passes; the predicate guards against spurious
  // wakeups.
  importDone.wait_for(l, limit, [] { return importsAnnounced == 0 && importsExpected == 0; });
}
}  // namespace

bool waitForVoiceImports(std::chrono::milliseconds limit) {
  std::unique_lock l(importMu);
  // Waits for announced imports only; returns true when none is left and false when the limit
  // passed first.
  return importDone.wait_for(l, limit, [] { return importsAnnounced == 0; });
}

DefaultVoiceLookup lookUpDefaultVoice(const std::string& projectPath, const std::string& lang,
                                      std::chrono::milliseconds importWait) {
  // Taken before the lookup: an import that ends during it must still be looked at.
  const bool importToCome = voiceImportToCome();
  bool failed = false;
  std::string key = defaultVoiceKeyNow(projectPath, lang, failed);
  // A read that failed is no answer: read again after a moment.
  for (int retry = 1; key.empty() && failed && retry <= 3; ++retry) {
    // Up to three more reads are made while the key is empty and a read failed, sleeping 50, 100
    // and then 150 ms, 300 ms at most.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * retry));
    failed = false;
    key = defaultVoiceKeyNow(projectPath, lang, failed);
  }
  // The lookup waits only if an import was to come at the start and a wait is allowed, then reads
  // once more.
  if (key.empty() && importToCome && importWait.count() > 0) {
    waitForVoiceImportsToCome(importWait);
    failed = false;
    key = defaultVoiceKeyNow(projectPath, lang, failed);
  }
  // "" is an answer only when the whole catalogue was read and no import is still to come.
  const bool settled = !key.empty() || (!failed && !voiceImportToCome());
  // For example, an empty key after a clean read while an import is still pending is not settled,
  // so the caller may ask again.
  return {key, settled};
}

std::string getDefaultVoiceKeyForProject(const std::string& projectPath, const std::string& lang,
                                         std::chrono::milliseconds importWait) {
  return lookUpDefaultVoice(projectPath, lang, importWait).key;
}

namespace {
// The order is: project voices in project order, then usual voices, designed voices, then the
// Kokoro, system, Ostrel and native lists. The first voice whose language qualifies wins, and an
// empty lang qualifies every voice.
std::string defaultVoiceKeyNow(const std::string& projectPath, const std::string& lang, bool& failed) {
  auto qualifies = [&](const Voice& v) { return lang.empty() || matchLang(v.lang, lang); };
  auto firstMatch = [&](const std::vector<Voice>& list) -> std::optional<std::string> {
    for (const Voice& v : list)
      if (qualifies(v)) return v.key;
    return std::nullopt;
  };

  if (!projectPath.empty()) {
    std::vector<Voice> project;
    for (const auto& key : projectVoiceKeys(projectPath)) {
      // Project voices that cannot be read are passed over without setting failed.
      if (auto v = getVoiceIfReadable(key)) project.push_back(std::move(*v));
    }
    if (auto k = firstMatch(project)) return *k;
  }
  if (auto k = firstMatch(listOrEmpty(getUsuallyVoices, failed))) return *k;
  if (auto k = firstMatch(listOrEmpty([] { return getVoices("design", ""); }, failed))) return *k;

  // All four lists are read before any matching, so failed reflects every one of them.
  const std::vector<std::vector<Voice>> engines = {
      listOrEmpty(getKokoroVoices, failed),
      listOrEmpty([] { return getVoices("system", ""); }, failed),
      listOrEmpty(getOstrelVoices, failed),
      listOrEmpty(getNativeVoices, failed),
  };
  for (const auto& list : engines)
    if (auto k = firstMatch(list)) return *k;
  // When no voice has the language, the first voice of the first non-empty engine list is used,
  // whatever its language; "" comes back when all lists are empty.
  for (const auto& list : engines)
    if (!list.empty()) return list.front().key;
  return "";
}
}  // namespace

std::string getDefaultVoiceKey(App& app, const std::string& lang, std::chrono::milliseconds importWait) {
  return getDefaultVoiceKeyForProject(app.projectPath.get(), lang, importWait);
}

std::map<std::string, std::string> getVoiceCoverMap(App&, const std::vector<std::string>& keys) {
  // Covers are page-given texts: only files inside our own voices folder are read.
  const auto voicesRoot = paths::appDataPath() / "voices";
  return mapVoices(keys, [&](const Voice& v) {
    // Only user voice types with an absolute cover inside <app data>/voices become data URLs, and
    // the app data folder must be known.
    if (isUserVoiceType(v.type) && !v.cover.empty() && v.cover.front() == '/' && !paths::appDataPath().empty() &&
        fs::isInside(voicesRoot, v.cover)) {
      try {
        return imageDataURL(v.cover);
      } catch (const std::runtime_error& e) {
        // A cover that cannot be read is logged, and its path is returned as it is, as for every
        // other voice.
        log::debug("[Voice] cover not read: {}", e.what());
      }
    }
    return v.cover;
  });
}

std::map<std::string, std::string> getVoiceNameMap(App&, const std::vector<std::string>& keys) {
  return mapVoices(keys, [](const Voice& v) { return v.name; });
}

std::string absolutizeVoicePath(const std::string& path) {
  // Empty and absolute paths come back unchanged.
  if (path.empty() || path.front() == '/') return path;
  // Relative paths under data_ostrel/ (either separator) are resolved against the Ostrel voice
  // folder, and all others against the local one; without an installed folder, the path is
  // returned unchanged.
  const bool ostrel = path.rfind("data_ostrel/", 0) == 0 || path.rfind("data_ostrel\\", 0) == 0;
  auto root = ostrel ? findInstalledSupportDir("voices/data_ostrel", "ostrel_tts_voice_list.json")
                     : findInstalledSupportDir("voices/data", "local_tts_voice_list.json");
  if (!root) return path;
  // For example, "data/x/voice.json" under root R becomes R/voices/data/x/voice.json, with "." and
  // ".." folded lexically.
  return (std::filesystem::path(*root) / "voices" / path).lexically_normal().string();
}

VoiceFilesResult getVoiceFiles(App&, const std::string& voiceKey) {
  auto found = getVoiceByKey(voiceKey);
  // An unknown key throws instead of answering empty.
  if (!found) throw OpError("voice not found: " + voiceKey);
  const Voice& v = *found;
  log::debug("[VoiceFiles] key={} type={} engine={} voice={} default_voice={} cover={} lang={}", v.key, v.type,
             v.engine, quotedText(v.voice), quotedText(v.defaultVoice), quotedText(v.cover), v.lang);

  VoiceFilesResult r;
  r.voiceKey = voiceKey;
  r.lang = v.lang;
  // System voices answer path mode with no file fields.
  if (v.engine == "system") {
    r.mode = "path";
    return r;
  }
  // Designed and custom voices travel inline when a named speech server is configured: file
  // contents instead of paths, each read bounded by kMaxVoiceFileBytes (64 MiB).
  if (!namedSpeechServerURL().empty() && (v.type == "design" || v.type == "custom")) {
    r.mode = "inline";
    // The files were downloaded within the same bound; a file that cannot be
    // read within it is sent as none, as a missing one is.
    std::string why;
    if (!v.voice.empty()) {
      if (auto text = fs::readRegularFileOrNone(v.voice, kMaxVoiceFileBytes, &why)) r.voiceJSONContent = *text;
      else log::debug("[VoiceFiles] {}", why);
    }
    if (!v.defaultVoice.empty()) {
      if (auto bytes = fs::readRegularFileOrNone(v.defaultVoice, kMaxVoiceFileBytes, &why))
        r.defaultVoiceBase64 = base64::encode(*bytes);
      else log::debug("[VoiceFiles] {}", why);
    }
    log::debug("[VoiceFiles] -> mode=inline voice_json_content_len={} default_voice_base64_len={}",
               r.voiceJSONContent.size(), r.defaultVoiceBase64.size());
    return r;
  }
  // All other voices, clones included, get absolute paths.
  r.mode = "path";
  r.voiceJSON = absolutizeVoicePath(v.voice);
  r.defaultVoice = absolutizeVoicePath(v.defaultVoice);
  log::debug("[VoiceFiles] -> mode=path voice_json={} default_voice={} lang={}", quotedText(r.voiceJSON),
             quotedText(r.defaultVoice), r.lang);
  return r;
}

namespace {

// A list of voice keys from the page: null reads as empty, non-text entries are skipped.
std::vector<std::string> keyList(const json& v, const char* op) {
  std::vector<std::string> keys;
  if (v.is_null()) return keys;
  // Anything but null or an array is rejected with the operation's name.
  if (!v.is_array()) throw OpError(std::string(op) + ": argument 1: list of voice keys expected");
  for (const json& e : v)
    if (e.is_string()) keys.push_back(e.get<std::string>());
  return keys;
}

}  // namespace

void bindAppVoice(Bindings& b) {
  b.add("GetVoiceList", [](App& a, std::string category, std::string lang) { return getVoiceList(a, category, lang); });
  b.add("SearchVoiceList", [](App& a, std::string query, std::string category, std::string lang) {
    return searchVoiceList(a, query, category, lang);
  });
  // An unknown key answers null, not an error.
  b.add("GetVoiceDetail", [](App& a, std::string key) -> json {
    auto v = getVoiceDetail(a, key);
    return v ? json(*v) : json(nullptr);
  });
  b.add("GetNativeVoiceList", [](App& a) { return getNativeVoiceList(a); });
  b.add("GetKokoroVoiceList", [](App& a) { return getKokoroVoiceList(a); });
  b.add("GetOstrelVoiceList", [](App& a) { return getOstrelVoiceList(a); });
  b.add("GetUsuallyVoiceList", [](App& a) { return getUsuallyVoiceList(a); });
  b.add("GetVoiceLanguages", [](App& a, std::string type) -> json { return getVoiceLanguages(a, type); });
  b.add("SetVoiceUsually", [](App& a, std::string key, bool usually) { setVoiceUsually(a, key, usually); });
  b.add("SyncNativeVoicesFromServer", [](App& a) { syncNativeVoicesFromServer(a); });
  b.add("LoadEngine", [](App& a, std::string type) { loadEngine(a, type); });
  b.add("GetDefaultVoiceKey", [](App& a, std::string lang) { return getDefaultVoiceKey(a, lang); });
  b.add("GetVoiceCoverMap",
        [](App& a, json keys) -> json { return getVoiceCoverMap(a, keyList(keys, "GetVoiceCoverMap")); });
  b.add("GetVoiceNameMap",
        [](App& a, json keys) -> json { return getVoiceNameMap(a, keyList(keys, "GetVoiceNameMap")); });
  b.add("GetVoiceFiles", [](App& a, std::string key) { return getVoiceFiles(a, key); });
}

}  // namespace pell
