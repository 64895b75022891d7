#pragma once
// Addresses and keys of the outside services (the maker's update API and the
// telemetry log service). They are settings of the installation, never
// literals in code: `services.json` in the application data folder and
// PELLAPP_* variables, which win. Without them the update check answers "no
// update" and telemetry sends nothing.
//
// services.json:
//   { "updateBaseUrl": "https://api.example.com",
//     "telemetry": { "endpoint": "https://region.log.example.com",
//                    "accessKeyId": "...", "accessKeySecret": "...", "window":
//                    "pellapp" } }
// Variables: PELLAPP_UPDATE_URL, PELLAPP_TELEMETRY_ENDPOINT,
// PELLAPP_TELEMETRY_KEY_ID, PELLAPP_TELEMETRY_KEY_SECRET,
// PELLAPP_TELEMETRY_WINDOW.
//
// The keys are read from the file only while it is private to its owner
// (no group or other permission bits); they are never logged.
#include <map>
#include <string>

namespace pell {

struct TelemetrySettings {
  std::string endpoint;  // http(s) base URL of the regional log service
  std::string accessKeyId;
  std::string accessKeySecret;
  std::string window = "pellapp";  // the fixed application tag of every record

  bool usable() const { return !endpoint.empty() && !accessKeyId.empty() && !accessKeySecret.empty(); }
};

struct ServiceSettings {
  std::string updateBaseUrl;  // http(s) base URL without trailing "/", or ""
  TelemetrySettings telemetry;
};

// The settings from services.json in the application data folder and the
// process environment. Never fails: unusable values are left empty.
ServiceSettings loadServiceSettings();

// The same from explicit sources (tests): the file's text ("" when missing),
// whether the file is private to its owner, and the variables.
ServiceSettings serviceSettingsFrom(const std::string &fileText, bool filePrivate,
                                    const std::map<std::string, std::string> &env);

}  // namespace pell
