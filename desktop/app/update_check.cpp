// Update check against the maker's web API.
#include "app/update_check.h"

#include <array>
#include <charconv>

#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "core/bindings.h"
#include "core/platform_linux.h"
#include "core/settings.h"

namespace pell {

namespace {

// A part read as a signed decimal integer; anything else counts as 0.
long long versionPart(const std::string &s) {
  long long v = 0;
  const char *end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, v);
  return r.ec == std::errc() && r.ptr == end ? v : 0;
}

std::array<long long, 3> parseVersion(std::string v) {
  if (!v.empty() && v.front() == 'v') v.erase(0, 1);
  std::array<long long, 3> out{0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? v.find('.') : std::string::npos;
    out[i] = versionPart(v.substr(0, dot));
    if (dot == std::string::npos) break;
    v.erase(0, dot + 1);
  }
  return out;
}

CheckForUpdatesResult withStatus(const char *status) {
  CheckForUpdatesResult r;
  r.status = status;
  return r;
}

json toJson(const CheckForUpdatesResult &r) {
  return json{{"hasUpdate", r.hasUpdate},     {"newVersion", r.newVersion},   {"status", r.status},
              {"description", r.description}, {"forceUpdate", r.forceUpdate}, {"appUrl", r.appUrl}};
}

}  // namespace

bool versionIsNewer(const std::string &remote, const std::string &local) {
  const auto a = parseVersion(remote);
  const auto b = parseVersion(local);
  for (int i = 0; i < 3; ++i)
    if (a[i] != b[i]) return a[i] > b[i];
  return false;
}

CheckForUpdatesResult checkForUpdatesAt(const std::string &baseUrl, const std::string &language, const std::string &uid,
                                        const std::string &version) {
  if (baseUrl.empty()) return withStatus("latest");
  try {
    http::Request req;
    req.method = "POST";
    req.url = baseUrl + "/v1/rz/check_update";
    req.headers = {"Content-Type: application/json"};
    // Keys in this order, as the service reads them.
    req.body = R"({"app":"tts","lang":)" + json(language).dump() + R"(,"os":"linux","uid":)" + json(uid).dump() +
               R"(,"version":)" + json(version).dump() + "}";
    req.connectTimeout = std::chrono::seconds(10);
    req.timeout = std::chrono::seconds(20);
    const http::Response res = http::perform(req);
    if (!res.ok) return withStatus("error");
    log::debug("[Update] HTTP {} response: {}", res.status, res.body);
    if (res.status != 200) return withStatus("error");
    const json reply = json::parse(res.body);
    if (!reply.is_object() || !reply.contains("status") || !reply["status"].is_number_integer() ||
        reply["status"].get<long long>() != 0)
      return withStatus("error");
    const json data = reply.value("data", json::object());
    if (!data.is_object()) return withStatus("error");
    const std::string newest = data.value("version", "");
    if (newest.empty() || !versionIsNewer(newest, version)) return withStatus("latest");
    CheckForUpdatesResult r;
    r.hasUpdate = true;
    r.status = "available";
    r.newVersion = newest;
    r.description = data.value("description", "");
    r.forceUpdate = data.value("force", false);
    // Only a web address is handed on: the page opens it in the browser.
    const std::string url = data.value("app_url", "");
    if (url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0) r.appUrl = url;
    return r;
  } catch (const std::exception &) {
    // An answer of another shape (wrong types included).
    return withStatus("error");
  }
}

CheckForUpdatesResult checkForUpdates(App &app) {
  return checkForUpdatesAt(loadServiceSettings().updateBaseUrl, loadSettings(app).language, getHardwareUUID(),
                           kAppVersion);
}

void bindUpdateCheck(Bindings &b) {
  b.add("CheckForUpdates", [](App &app) { return toJson(checkForUpdates(app)); });
}

}  // namespace pell
