// Mirror base URLs from the installation's settings: mirrors.json in the
// application data folder and PELLAPP_MIRROR_<ID> variables.
#include "models/mirror_settings.h"

#include <cctype>
#include <cstdlib>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"

namespace pell {

namespace {
// An http(s) URL with a host, without its trailing slashes; "" when unusable.
std::string usableBase(std::string url) {
  while (!url.empty() && (url.back() == '/' || std::isspace(static_cast<unsigned char>(url.back())))) url.pop_back();
  for (const char* scheme : {"http://", "https://"}) {
    const std::string s = scheme;
    if (url.rfind(s, 0) == 0 && url.size() > s.size() && url.find_first_of(" \t\r\n") == std::string::npos) return url;
  }
  return "";
}
}  // namespace

std::string mirrorVariable(const std::string& mirrorId) {
  std::string v = "PELLAPP_MIRROR_";
  for (unsigned char c : mirrorId) v.push_back(std::isalnum(c) ? static_cast<char>(std::toupper(c)) : '_');
  return v;
}

std::string noMirrorText() {
  return "ERR_NO_MIRROR: no model mirror is configured: set its base URL in mirrors.json in the application data "
         "folder or in PELLAPP_MIRROR_HUGGINGFACE";
}

std::map<std::string, std::string> configuredMirrorsFrom(const std::map<std::string, std::string>& manifestMirrors,
                                                         const std::string& fileText,
                                                         const std::map<std::string, std::string>& env) {
  json file = json::object();
  if (!fileText.empty()) {
    try {
      file = json::parse(fileText);
    } catch (const std::exception& e) {
      log::debug("[Download] mirrors.json ignored: {}", e.what());
    }
  }
  std::map<std::string, std::string> out;
  for (const auto& [id, builtIn] : manifestMirrors) {
    std::string url = builtIn;
    if (file.is_object() && file.contains(id) && file[id].is_string()) url = file[id].get<std::string>();
    if (auto it = env.find(mirrorVariable(id)); it != env.end() && !it->second.empty()) url = it->second;
    if (std::string base = usableBase(url); !base.empty()) out[id] = base;
  }
  return out;
}

std::map<std::string, std::string> configuredMirrors(const std::map<std::string, std::string>& manifestMirrors) {
  std::string text;
  if (auto dir = paths::appDataPath(); !dir.empty())
    if (auto t = fs::readFile(dir / "mirrors.json")) text = *t;
  std::map<std::string, std::string> env;
  for (const auto& [id, _] : manifestMirrors)
    if (const char* v = std::getenv(mirrorVariable(id).c_str())) env[mirrorVariable(id)] = v;
  return configuredMirrorsFrom(manifestMirrors, text, env);
}

}  // namespace pell
