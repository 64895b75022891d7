#pragma once
// Voice library operations for the page: lists, search, details, favourites,
// language lists, the default-voice choice, the cover and name maps, the
// engine-load request and the voice files of a speech request.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "voices/catalog_db.h"

namespace pell {

struct App;
class Bindings;
class ResourceResolver;

struct VoicesResponse {
  std::string category;
  std::string lang;
  std::vector<Voice> data;
};
void to_json(json& j, const VoicesResponse& r);

struct VoiceFilesResult {
  std::string mode;  // "path" or "inline"
  std::string voiceKey;
  std::string voiceJSON;
  std::string defaultVoice;
  std::string voiceJSONContent;
  std::string defaultVoiceBase64;
  std::string lang;
};
void to_json(json& j, const VoiceFilesResult& r);

// The lists answer the catalogue's voices of a category ("design" covers the
// designed, fine-tuned and cloned ones), with preview fields filled. Failures
// throw OpError or DbError with the text the page receives.
VoicesResponse getVoiceList(App& app, const std::string& category, const std::string& lang);
VoicesResponse searchVoiceList(App& app, const std::string& query, const std::string& category,
                               const std::string& lang);
// nullopt when no voice has that key; a key not there while a voice import
// is announced is looked up again once that import has run.
std::optional<Voice> getVoiceDetail(App& app, const std::string& key);
VoicesResponse getNativeVoiceList(App& app);
VoicesResponse getKokoroVoiceList(App& app);
VoicesResponse getOstrelVoiceList(App& app);
VoicesResponse getUsuallyVoiceList(App& app);
// The distinct languages of a voice type ("" means "system").
std::vector<std::string> getVoiceLanguages(App& app, const std::string& voiceType);
// Marks or unmarks a favourite; throws DbError.
void setVoiceUsually(App& app, const std::string& key, bool usually);
// Imports the speech server's operating-system voices; throws DbError.
void syncNativeVoicesFromServer(App& app);
// Asks the speech server to load an engine ("ostrel", "kokoro", ...) and waits
// however long that takes; throws OpError when it cannot or refuses.
void loadEngine(App& app, const std::string& engineType);

// Whether a voice's language tag ("en_US", "zh-TW") belongs to a wanted one
// ("en", "zh-Hant"), case-insensitively, "_" read as "-".
bool matchLang(const std::string& voiceLang, const std::string& wanted);

// The speech server's voices reach the catalogue some seconds after it is ready.
// The supervisor holds one of these from "ready" until that import has run (or
// failed); default-voice lookups meanwhile wait for it instead of finding nothing.
class VoiceImportAnnounced {
 public:
  VoiceImportAnnounced();
  ~VoiceImportAnnounced();
  VoiceImportAnnounced(const VoiceImportAnnounced&) = delete;
  VoiceImportAnnounced& operator=(const VoiceImportAnnounced&) = delete;
};

// From the speech server's launch until its voice import has run (or the
// launch has failed) the supervisor holds one of these: the page may hear that
// the server is ready (its status query) before the supervisor announces the
// import. A default voice that cannot be told meanwhile is filled in later
// (lookUpDefaultVoice answers it as not settled); only lookups given a wait
// wait for it (a document's import or opening does not).
class VoiceImportExpected {
 public:
  VoiceImportExpected();
  ~VoiceImportExpected();
  VoiceImportExpected(const VoiceImportExpected&) = delete;
  VoiceImportExpected& operator=(const VoiceImportExpected&) = delete;
};

// Whether a voice import is announced or expected now.
bool voiceImportToCome();

// How long a default-voice lookup waits for an announced import by default.
inline constexpr std::chrono::milliseconds kVoiceImportWait{15000};

// Waits until no voice import is announced, or at most `limit`. Returns whether none is.
bool waitForVoiceImports(std::chrono::milliseconds limit);

// Never fails; "" when no voice qualifies. Takes the application mutex briefly
// to read the open project: callers that hold it use the ForProject form.
// When the catalogue has no voice at all while a voice import is announced or
// expected (see VoiceImportAnnounced and VoiceImportExpected), waits for that
// import (up to `importWait`) and looks again, so a document imported just
// after the speech server started still gets the system voice, and a
// generation that finds a document without a voice waits for the voice on
// its way.
std::string getDefaultVoiceKey(App& app, const std::string& lang,
                               std::chrono::milliseconds importWait = kVoiceImportWait);
std::string getDefaultVoiceKeyForProject(const std::string& projectPath, const std::string& lang,
                                         std::chrono::milliseconds importWait = kVoiceImportWait);

// The same lookup, telling an empty answer that holds (the whole catalogue was
// read, and no voice import is announced or expected) from one that does not
// yet: a read that failed (after a few tries) or an import still to come
// (`importWait` zero: not waited for).
struct DefaultVoiceLookup {
  std::string key;
  bool settled = true;
};
DefaultVoiceLookup lookUpDefaultVoice(const std::string& projectPath, const std::string& lang,
                                      std::chrono::milliseconds importWait = kVoiceImportWait);

// Key -> cover (a data: URL for a user voice's cover inside our voices folder,
// else the stored text) and key -> name; unknown, unreadable and empty keys are
// left out.
std::map<std::string, std::string> getVoiceCoverMap(App& app, const std::vector<std::string>& keys);
std::map<std::string, std::string> getVoiceNameMap(App& app, const std::vector<std::string>& keys);

// What a speech request needs of a voice: its file paths ("path" mode), or,
// for a designed voice sent to a speech server named by VOCALD_URL, the files'
// contents ("inline" mode; an unreadable file is sent empty). Throws OpError
// ("voice not found: KEY") for an unknown key.
VoiceFilesResult getVoiceFiles(App& app, const std::string& voiceKey);
// A voice list's relative path resolved against the installed voice pack's
// folder; absolute paths, and paths with no pack installed, come back as given.
std::string absolutizeVoicePath(const std::string& path);

// has_preview, preview_url and preview_exists of one voice.
void fillVoicePreview(Voice& v, ResourceResolver& resolver);

// Registers this file's operations with the page's bindings (core/bindings.h).
void bindAppVoice(Bindings& b);

}  // namespace pell
