// Outside service settings: services.json in the application data folder and
// PELLAPP_* variables.
#include "core/service_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "core/state_files.h"

namespace pell {

namespace {

// An http(s) URL with a host and no white space, without trailing slashes; ""
// otherwise.
std::string usableBase(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.find_first_of(" \t\r\n") != std::string::npos) return "";
  for (const std::string scheme : {"http://", "https://"})
    if (url.rfind(scheme, 0) == 0 && url.size() > scheme.size()) return url;
  return "";
}

// A container that is no object, a missing key and a non-string value all read as "", which
// callers treat like an unset setting.
std::string stringAt(const json &obj, const char *key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// A key or tag: printable ASCII only, so that it cannot break a header.
std::string cleanToken(const std::string &s) {
  // Bytes are read unsigned, so UTF-8 bytes count as >= 0x7f. One space, control byte, DEL or
  // non-ASCII byte empties the whole token; "" passes through as "".
  for (unsigned char c : s)
    if (c <= ' ' || c >= 0x7f) return "";
  return s;
}

}  // namespace

ServiceSettings serviceSettingsFrom(const std::string &fileText, bool filePrivate,
                                    const std::map<std::string, std::string> &env) {
  json file = json::object();
  if (!fileText.empty()) {
    try {
      // On a parse failure `file` stays the empty object, so every value then comes from the
      // variables alone.
      file = json::parse(fileText);
    } catch (const std::exception &) {
      log::debug("[services] services.json is not valid JSON; ignored");
    }
  }
  const json tele = file.is_object() && file.contains("telemetry") ? file["telemetry"] : json::object();
  // A variable wins only when set and non-empty: PELLAPP_UPDATE_URL="" falls back to the file's
  // value.
  auto pick = [&](const char *var, const std::string &fromFile) {
    auto it = env.find(var);
    return it != env.end() && !it->second.empty() ? it->second : fromFile;
  };

  ServiceSettings s;
  s.updateBaseUrl = usableBase(pick("PELLAPP_UPDATE_URL", stringAt(file, "updateBaseUrl")));
  TelemetrySettings &t = s.telemetry;
  t.endpoint = usableBase(pick("PELLAPP_TELEMETRY_ENDPOINT", stringAt(tele, "endpoint")));
  std::string id = stringAt(tele, "accessKeyId");
  std::string secret = stringAt(tele, "accessKeySecret");
  // Only the file's keys are dropped; the PELLAPP_TELEMETRY_KEY_* variables can still supply them
  // through pick below.
  if ((!id.empty() || !secret.empty()) && !filePrivate) {
    log::always(
        "[services] telemetry keys in services.json ignored: the file "
        "is readable by other users");
    id.clear();
    secret.clear();
  }
  // Cleaning follows the choice, so an unusable variable gives "" instead of falling back to the
  // file's key.
  t.accessKeyId = cleanToken(pick("PELLAPP_TELEMETRY_KEY_ID", id));
  t.accessKeySecret = cleanToken(pick("PELLAPP_TELEMETRY_KEY_SECRET", secret));
  // The window keeps its "pellapp" default when both sources are empty or the chosen value fails
  // cleaning.
  if (std::string w = cleanToken(pick("PELLAPP_TELEMETRY_WINDOW", stringAt(tele, "window"))); !w.empty()) t.window = w;
  return s;
}

ServiceSettings loadServiceSettings() {
  std::string text;
  bool isPrivate = false;
  if (auto dir = paths::appDataPath(); !dir.empty()) {
    const auto file = dir / "services.json";
    try {
      fs::RegularFile f(file);
      // Private means no group or other permission bits and owned by the effective user.
      isPrivate = (f.status().st_mode & 077) == 0 && f.status().st_uid == ::geteuid();
      text = f.readAll(kMaxSmallStateBytes);
    } catch (const fs::ReadError &e) {
      // An absent file is silent; any other read error is logged and then treated like no file.
      if (e.kind != fs::ReadError::Kind::Absent) log::always("[services] services.json ignored: {}", e.what());
      isPrivate = false;
      text.clear();
    }
  }
  std::map<std::string, std::string> env;
  // Unset variables stay out of the map, so pick falls back to the file for them.
  for (const char *v : {"PELLAPP_UPDATE_URL", "PELLAPP_TELEMETRY_ENDPOINT", "PELLAPP_TELEMETRY_KEY_ID",
                        "PELLAPP_TELEMETRY_KEY_SECRET", "PELLAPP_TELEMETRY_WINDOW"})
    if (const char *val = std::getenv(v)) env[v] = val;
  return serviceSettingsFrom(text, isPrivate, env);
}

}  // namespace pell
