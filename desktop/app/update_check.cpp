// Update check against the maker's web API.
#include "app/update_check.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "core/bindings.h"
#include "core/platform_linux.h"
#include "core/settings.h"

namespace pell {

namespace {

// A version part as a signed decimal integer of any size: its sign and its
// digits without leading zeros (none for 0).
struct VersionPart {
  bool negative = false;
  std::string_view digits;
};

// Anything but an optional "-" and decimal digits counts as 0.
VersionPart versionPart(std::string_view s) {
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return {};
  s.remove_prefix(std::min(s.find_first_not_of('0'), s.size()));
  return {negative && !s.empty(), s};
}

// -1, 0 or 1 as a is less than, equal to or greater than b.
int compareParts(const VersionPart &a, const VersionPart &b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  int magnitude =
      a.digits.size() != b.digits.size() ? (a.digits.size() < b.digits.size() ? -1 : 1) : a.digits.compare(b.digits);
  magnitude = magnitude < 0 ? -1 : magnitude > 0 ? 1 : 0;
  return a.negative ? -magnitude : magnitude;
}

// Views into `v`, which must outlive the parts.
std::array<VersionPart, 3> parseVersion(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::array<VersionPart, 3> out{};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = i < 2 ? v.find('.') : std::string_view::npos;
    out[i] = versionPart(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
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
    if (const int c = compareParts(a[i], b[i]); c != 0) return c > 0;
  return false;
}

CheckForUpdatesResult readUpdateAnswer(long status, const std::string &body, const std::string &version) {
  if (status != 200) return withStatus("error");
  try {
    const json reply = json::parse(body);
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
    // The answer is a small object: the client's default bound holds it.
    const http::Response res = http::perform(req);
    if (!res.ok) {
      log::debug("[Update] request failed: {}", res.error);
      return withStatus("error");
    }
    log::debug("[Update] HTTP {} response: {}", res.status, http::excerpt(res.body));
    return readUpdateAnswer(res.status, res.body, version);
  } catch (const std::exception &) {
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
