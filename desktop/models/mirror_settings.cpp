// Mirror base URLs from the installation's settings: mirrors.json in the
// application data folder and PELLAPP_MIRROR_<ID> variables.
#include "models/mirror_settings.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "core/state_files.h"

namespace pell {

namespace stdfs = std::filesystem;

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
  // Each character other than a letter or digit becomes "_", so "hugging-face" gives
  // PELLAPP_MIRROR_HUGGING_FACE.
  for (unsigned char c : mirrorId) v.push_back(std::isalnum(c) ? static_cast<char>(std::toupper(c)) : '_');
  return v;
}

std::string noMirrorText() {
  return "ERR_NO_MIRROR: no model mirror is configured: set its base URL in mirrors.json in the application data "
         "folder or in PELLAPP_MIRROR_HUGGINGFACE";
}

std::map<std::string, std::string> configuredMirrorsFrom(const std::map<std::string, std::string>& manifestMirrors,
                                                         const std::string& fileText,
                                                         const std::map<std::string, std::string>& env,
                                                         std::string* problem) {
  // Text that fails to parse, or is no object, falls back to this empty object, so built-in URLs
  // and variables still apply.
  json file = json::object();
  if (!fileText.empty()) {
    try {
      file = json::parse(fileText);
      if (!file.is_object()) throw std::runtime_error("it is not an object");
    } catch (const std::exception& e) {
      log::always("[Download] mirrors.json ignored: {}", e.what());
      if (problem) *problem = std::string("it is not valid: ") + e.what();
      file = json::object();
    }
  }
  std::map<std::string, std::string> out;
  // Only ids in the manifest are looked at; an id found only in the file is never returned.
  for (const auto& [id, builtIn] : manifestMirrors) {
    std::string url = builtIn;
    // A non-string value in the file is ignored and the built-in URL stays.
    if (file.contains(id) && file[id].is_string()) url = file[id].get<std::string>();
    // A set but empty variable does not override the file or the built-in URL.
    if (auto it = env.find(mirrorVariable(id)); it != env.end() && !it->second.empty()) url = it->second;
    // Only the last source's URL is checked: an unusable variable leaves the mirror out even when
    // the file's URL was usable.
    if (std::string base = usableBase(url); !base.empty()) out[id] = base;
  }
  return out;
}

std::map<std::string, std::string> configuredMirrors(const std::map<std::string, std::string>& manifestMirrors,
                                                     std::string* problem) {
  std::string text, why;
  stdfs::path file;
  // With no application data folder, no file is read and the text stays empty.
  if (auto dir = paths::appDataPath(); !dir.empty()) {
    file = dir / "mirrors.json";
    try {
      // An absent file counts as empty text.
      text = fs::readRegularFileIfPresent(file, kMaxSmallStateBytes).value_or("");
    } catch (const fs::ReadError& e) {
      log::always("[Download] mirrors.json ignored: {}", e.what());
      why = e.what();
    }
  }
  std::map<std::string, std::string> env;
  for (const auto& [id, _] : manifestMirrors)
    if (const char* v = std::getenv(mirrorVariable(id).c_str())) env[mirrorVariable(id)] = v;
  // After a read error the text is empty, so the parse cannot overwrite why.
  auto out = configuredMirrorsFrom(manifestMirrors, text, env, &why);
  if (problem && !why.empty()) *problem = "cannot read the mirror settings " + file.string() + ": " + why;
  return out;
}

}  // namespace pell
