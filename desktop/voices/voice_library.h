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

// Failures throw OpError with the text the page receives.
VoicesResponse getVoiceList(App& app, const std::string& category, const std::string& lang);
VoicesResponse searchVoiceList(App& app, const std::string& query, const std::string& category,
                               const std::string& lang);
std::optional<Voice> getVoiceDetail(App& app, const std::string& key);
VoicesResponse getNativeVoiceList(App& app);
VoicesResponse getKokoroVoiceList(App& app);
VoicesResponse getOstrelVoiceList(App& app);
VoicesResponse getUsuallyVoiceList(App& app);
std::vector<std::string> getVoiceLanguages(App& app, const std::string& voiceType);
void setVoiceUsually(App& app, const std::string& key, bool usually);
void syncNativeVoicesFromServer(App& app);
void loadEngine(App& app, const std::string& engineType);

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

// How long a default-voice lookup waits for an announced import (15 s; tests
// lengthen it, so that a lookup ending early shows it ended with the import).
std::chrono::milliseconds& voiceImportWait();

// Waits until no voice import is announced, or at most `limit`. Returns whether none is.
bool waitForVoiceImports(std::chrono::milliseconds limit);

// Never fails; "" when no voice qualifies. Takes the application mutex briefly
// to read the open project: callers that hold it use the ForProject form.
// When the catalogue has no voice at all while a voice import is announced (see
// VoiceImportAnnounced), waits for that import (up to voiceImportWait()) and looks
// again, so a document imported just after the speech server started still gets
// the system voice.
std::string getDefaultVoiceKey(App& app, const std::string& lang);
std::string getDefaultVoiceKeyForProject(const std::string& projectPath, const std::string& lang);

std::map<std::string, std::string> getVoiceCoverMap(App& app, const std::vector<std::string>& keys);
std::map<std::string, std::string> getVoiceNameMap(App& app, const std::vector<std::string>& keys);

VoiceFilesResult getVoiceFiles(App& app, const std::string& voiceKey);
std::string absolutizeVoicePath(const std::string& path);

// has_preview, preview_url and preview_exists of one voice.
void fillVoicePreview(Voice& v, ResourceResolver& resolver);

// Registers this file's operations with the page's bindings (shell/bindings.h).
void bindAppVoice(Bindings& b);

}  // namespace pell
