#pragma once
// The update check: asks the maker's web API whether a newer version of the
// program exists. Its base URL is a setting (service_settings.h); without one
// the answer is "latest" and nothing is sent.
#include <string>

#include "core/service_settings.h"

namespace pell {

struct App;
class Bindings;

struct CheckForUpdatesResult {
  bool hasUpdate = false;
  std::string newVersion;
  std::string status;  // "available", "latest" or "error"
  std::string description;
  bool forceUpdate = false;
  std::string appUrl;
};

// True when `remote` is strictly newer than `local`: a leading "v" dropped,
// three parts split at "." (the third keeps further dots), each a signed
// decimal integer (of any length) or 0, compared as major, minor, patch.
bool versionIsNewer(const std::string &remote, const std::string &local);

// The check's result from the API's answer (its HTTP `status` and `body`) for
// the running `version`: "available" with the answer's fields when it names a
// newer version, "latest" when it names none, "error" for a failure status or
// an answer of another shape. Never throws.
CheckForUpdatesResult readUpdateAnswer(long status, const std::string &body, const std::string &version);

// POSTs {"app","lang","os","uid","version"} to `baseUrl` +
// "/v1/rz/check_update" (10 s to connect, 20 s in all) and reads the answer
// (readUpdateAnswer; one larger than the HTTP client's default bound is an error).
// Never throws: every failure answers status "error"; an empty `baseUrl`
// answers "latest". An app URL that is not http(s) is left out.
CheckForUpdatesResult checkForUpdatesAt(const std::string &baseUrl, const std::string &language, const std::string &uid,
                                        const std::string &version);

// The page's CheckForUpdates with the installation's settings; never throws,
// as checkForUpdatesAt.
CheckForUpdatesResult checkForUpdates(App &app);

// Registers this file's operations with the page's bindings (core/bindings.h).
void bindUpdateCheck(Bindings &b);

}  // namespace pell
