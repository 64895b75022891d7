// Telemetry event builders and the page's Track* operations.
#include "core/telemetry.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include "base/json_writer.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/platform_linux.h"

namespace pell {

namespace {

using Fields = std::vector<std::pair<std::string, TelemetryValue>>;

// Writes a double in fixed notation with no precision given, so to_chars picks the shortest digits
// that read back to the same value: 0.25 stays 0.25 and 3.0 becomes 3. A NaN or infinity is first
// turned into 0.
void appendDouble(std::string &out, double v) {
  if (!std::isfinite(v)) v = 0;
  if (v == 0) v = 0;  // -0 is written 0
  // Fixed notation writes every digit, so 1e300 alone takes 301 characters and the smallest
  // positive double over 320. The buffer has room for any finite value.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // The text ends at r.ptr; to_chars adds no terminating null.
  out.append(buf, r.ptr);
}

// Dispatches on the held type. Text is quoted and escaped by JsonWriter, booleans become true or
// false, and integers are written in decimal. The remaining alternative, double, goes through
// appendDouble.
void appendValue(std::string &out, const TelemetryValue &v) {
  std::visit(
      [&out](const auto &x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) JsonWriter::appendQuoted(out, x);
        else if constexpr (std::is_same_v<T, bool>) out += x ? "true" : "false";
        else if constexpr (std::is_same_v<T, int64_t>) out += std::to_string(x);
        else appendDouble(out, x);
      },
      v);
}

// One level of the attribute: plain fields and nested objects, in first-use
// order.
struct Node {
  std::string name;
  // True for a level made from a dotted prefix. Its fields are then in children and value is
  // unused. A plain field has isObject false and no children.
  bool isObject = false;
  TelemetryValue value;
  std::vector<Node> children;
};

// Writes one level as a JSON object, in stored order, and recurses into nested objects. An empty
// level is written as {}.
void appendNode(std::string &out, const std::vector<Node> &nodes) {
  out.push_back('{');
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i) out.push_back(',');
    JsonWriter::appendQuoted(out, nodes[i].name);
    out.push_back(':');
    if (nodes[i].isObject) appendNode(out, nodes[i].children);
    else appendValue(out, nodes[i].value);
  }
  out.push_back('}');
}

// Builds the attribute and hands it to the process's client. The client's track only queues the
// event, so no caller waits for the network.
void send(const char *name, const Fields &f) { getTracker().track(name, telemetryAttribute(f)); }

// The local zone's current offset from UTC in seconds, east positive.
int64_t utcOffsetSeconds() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_gmtoff is the offset localtime_r found for the current instant, daylight time included.
  // UTC+8 gives 28800 and UTC−5 gives −18000.
  return local.tm_gmtoff;
}

}  // namespace

// Builds a tree of Nodes from the dotted names, then writes it. For ("designType","x"),
// ("parameters.pitch",1.5), ("parameters.speed",2) the answer is
// {"msg":{"designType":"x","parameters":{"pitch":1.5,"speed":2}}}.
std::string telemetryAttribute(const Fields &fields) {
  std::vector<Node> msg;
  for (const auto &[name, value] : fields) {
    std::vector<Node> *level = &msg;
    std::string rest = name;
    // Each pass splits off the text before the first dot and keeps the rest. A name with no dot
    // skips the loop and lands at the current level as it is.
    for (size_t dot; (dot = rest.find('.')) != std::string::npos; rest = rest.substr(dot + 1)) {
      const std::string part = rest.substr(0, dot);
      // Only object nodes match. A plain field "a" and a nested "a.b" therefore stay two separate
      // keys, and two plain fields of the same name are both written.
      auto it = std::find_if(level->begin(), level->end(), [&](const Node &n) { return n.isObject && n.name == part; });
      if (it == level->end()) {
        level->push_back(Node{part, true, {}, {}});
        // push_back may move the level's elements, so the iterator is taken anew from the end.
        it = level->end() - 1;
      }
      level = &it->children;
    }
    // The part after the last dot names the plain field. It keeps the caller's order among its
    // siblings.
    level->push_back(Node{rest, false, value, {}});
  }
  std::string out = "{\"msg\":";
  appendNode(out, msg);
  out.push_back('}');
  return out;
}

// Version, OS, country, time zone and UTC offset are filled in here. Literals are wrapped in
// std::string so the variant is sure to hold text: a bare string literal could convert to bool
// instead.
void trackStartAppInfo(const std::string &language, const std::string &systemLanguageRaw) {
  send("StartAppInfo", {{"appVersion", std::string(kAppVersion)},
                        {"language", language},
                        {"systemLanguageRaw", systemLanguageRaw},
                        {"ostype", std::string("linux")},
                        {"osversion", getOSVersion()},
                        {"country", getCountryCode()},
                        {"timezone", systemTimezone()},
                        {"tzOffset", utcOffsetSeconds()}});
}

void trackHardwareInfo(const std::string &cpu, const std::string &gpu, const std::string &ram,
                       const std::string &gpuMemory) {
  send("HardwareInfo", {{"cpu", cpu}, {"gpu", gpu}, {"ram", ram}, {"gpuMemory", gpuMemory}});
}

// Only builds the event, so sendExitBatch can upload it together with others in one request.
TelemetryEvent buildExitAppInfoEvent(int64_t sessionDuration, int64_t totalTTSGenerated, int64_t totalFilesProcessed,
                                     const std::string &exitType) {
  return {"ExitAppInfo", telemetryAttribute({{"appVersion", std::string(kAppVersion)},
                                             {"sessionDuration", sessionDuration},
                                             {"totalTTSGenerated", totalTTSGenerated},
                                             {"totalFilesProcessed", totalFilesProcessed},
                                             {"exitType", exitType}})};
}

TelemetryEvent buildModelDownloadInterruptedEvent(const std::string &modelId, const std::string &reason) {
  return {"ModelDownloadInterrupted", telemetryAttribute({{"modelId", modelId}, {"reason", reason}})};
}

// Builds the event and then tracks it. This queues the same attribute that send would.
void trackModelDownloadInterrupted(const std::string &modelId, const std::string &reason) {
  TelemetryEvent e = buildModelDownloadInterruptedEvent(modelId, reason);
  getTracker().track(e.name, e.attribute);
}

void trackStartModelDownload(const std::string &modelId, const std::string &modelName, int64_t modelSize,
                             const std::string &source) {
  send("StartModelDownload",
       {{"modelId", modelId}, {"modelName", modelName}, {"modelSize", modelSize}, {"source", source}});
}

void trackModelDownloadSuccess(const std::string &modelId, const std::string &modelName, int64_t modelSize,
                               double downloadTime, double speed) {
  send("ModelDownloadSuccess", {{"modelId", modelId},
                                {"modelName", modelName},
                                {"modelSize", modelSize},
                                {"downloadTime", downloadTime},
                                {"speed", speed}});
}

void trackModelDownloadFailed(const std::string &modelId, const std::string &modelName, const std::string &reason,
                              double downloadTime) {
  send("ModelDownloadFailed",
       {{"modelId", modelId}, {"modelName", modelName}, {"reason", reason}, {"downloadTime", downloadTime}});
}

void trackParagraphTTSSave(const std::string &result, const std::string &reason) {
  send("ParagraphTTSSave", {{"result", result}, {"reason", reason}});
}

void trackStartFileTTS(const std::string &name, int64_t totalParagraphs) {
  send("StartFileTTS", {{"name", name}, {"totalParagraphs", totalParagraphs}});
}

void trackFileTTSComplete(const std::string &name, const std::string &result, const std::string &reason,
                          double totalAudioDuration, double generateTime, int64_t success, int64_t failed) {
  send("FileTTSComplete", {{"name", name},
                           {"result", result},
                           {"reason", reason},
                           {"totalAudioDuration", totalAudioDuration},
                           {"generateTime", generateTime},
                           {"success", success},
                           {"failed", failed}});
}

void trackSaveVoiceDesign(const std::string &designType, const std::string &result, const std::string &reason) {
  send("SaveVoiceDesign", {{"designType", designType}, {"result", result}, {"reason", reason}});
}

// The launchTimeMs argument is sent under the field name launchTime.
void trackTTSServerLaunch(const std::string &result, const std::string &reason, int64_t startTime, int64_t launchTimeMs,
                          const std::string &serverVersion, const std::string &modelConfig,
                          const std::string &modelLoaded, int64_t exitCode) {
  send("TTSServerLaunch", {{"result", result},
                           {"reason", reason},
                           {"startTime", startTime},
                           {"launchTime", launchTimeMs},
                           {"serverVersion", serverVersion},
                           {"modelConfig", modelConfig},
                           {"modelLoaded", modelLoaded},
                           {"exitCode", exitCode}});
}

void trackTTSServerCrashed(int64_t exitCode, const std::string &serverVersion) {
  send("TTSServerCrashed", {{"exitCode", exitCode}, {"serverVersion", serverVersion}});
}

void trackTTSEngineLoadFailed(const std::string &engine, const std::string &serverVersion) {
  send("TTSEngineLoadFailed", {{"engine", engine}, {"serverVersion", serverVersion}});
}

// ExitAppInfo comes first, with zero counts and "normal". Then comes one interrupted event per id,
// all in one job and so in one upload. The call returns after 3 s even if that upload has not
// ended.
void sendExitBatch(int64_t sessionSeconds, const std::vector<std::string> &interruptedModelIds) {
  std::vector<TelemetryEvent> events{buildExitAppInfoEvent(sessionSeconds, 0, 0, "normal")};
  for (const auto &id : interruptedModelIds) events.push_back(buildModelDownloadInterruptedEvent(id, "app_close"));
  getTracker().sendBatchSync(events, std::chrono::seconds(3));
}

// Registers each page operation by name; each handler ignores the App. Operation and event names
// differ: TrackParagraphTTSStart sends StartParagraphTTS.
void bindTelemetry(Bindings &b) {
  b.add("TrackParagraphTTSStart", [](App &, std::string lang, int64_t length) {
    send("StartParagraphTTS", {{"lang", lang}, {"length", length}});
  });
  b.add("TrackParagraphTTSComplete",
        [](App &, std::string result, std::string reason, double duration, double generateTime) {
          send("ParagraphTTSComplete",
               {{"result", result}, {"reason", reason}, {"duration", duration}, {"generateTime", generateTime}});
        });
  b.add("TrackTTSGeneration",
        [](App &, std::string flow, std::string voiceType, std::string engine, std::string modelName, bool success,
           int64_t characters, int64_t ttsCharacters, std::string language, std::string reason, double generateTime) {
          send("TTSGeneration", {{"flow", flow},
                                 {"voiceType", voiceType},
                                 {"engine", engine},
                                 {"modelName", modelName},
                                 {"success", success},
                                 {"characters", characters},
                                 {"ttsCharacters", ttsCharacters},
                                 {"language", language},
                                 {"reason", reason},
                                 {"generateTime", generateTime}});
        });
  b.add("TrackTaskTTSStart", [](App &, std::string taskName, int64_t files) {
    send("StartTaskTTS", {{"taskName", taskName}, {"files", files}});
  });
  b.add("TrackTaskTTSComplete", [](App &, std::string taskName, std::string result, std::string reason, int64_t files,
                                   int64_t success, int64_t failed, double generateTime) {
    send("TaskTTSComplete", {{"taskName", taskName},
                             {"result", result},
                             {"reason", reason},
                             {"files", files},
                             {"success", success},
                             {"failed", failed},
                             {"generateTime", generateTime}});
  });
  b.add("TrackVoiceDesignStart",
        [](App &, std::string designType, std::string source, double pitch, double speed, double volume) {
          // The dotted names put the three doubles inside one "parameters" object of the
          // attribute.
          send("StartVoiceDesign", {{"designType", designType},
                                    {"source", source},
                                    {"parameters.pitch", pitch},
                                    {"parameters.speed", speed},
                                    {"parameters.volume", volume}});
        });
  b.add("TrackVoiceDesignComplete",
        [](App &, std::string designType, std::string result, std::string reason, double generateTime) {
          send("VoiceDesignComplete",
               {{"designType", designType}, {"result", result}, {"reason", reason}, {"generateTime", generateTime}});
        });
  b.add("TrackModelEnableClicked", [](App &, std::string selectedModels) {
    send("ModelEnableClicked", {{"selectedModels", selectedModels}});
  });
  b.add("TrackWelcomeActionSelected", [](App &, std::string action) {
    send("WelcomeActionSelected", {{"action", action}});
  });
  b.add("TrackModelDialogShown", [](App &, std::string source) { send("ModelDialogShown", {{"source", source}}); });
  b.add("TrackCloneCreateStart", [](App &, std::string lang) { send("CloneCreateStart", {{"lang", lang}}); });
  // partial is sent as text, not as a boolean.
  b.add("TrackCloneCreateComplete", [](App &, std::string lang, double generateTime, std::string partial) {
    send("CloneCreateComplete", {{"lang", lang}, {"generateTime", generateTime}, {"partial", partial}});
  });
  b.add("TrackCloneCreateFailed", [](App &, std::string lang, std::string reason) {
    send("CloneCreateFailed", {{"lang", lang}, {"reason", reason}});
  });
}

}  // namespace pell
