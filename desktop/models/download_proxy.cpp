// Proxy choice for model downloads: environment variables, then the desktop's
// manual proxy settings read through gsettings.
#include "models/download_proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "base/log.h"
#include "base/subprocess.h"
#include "base/utf8.h"
#include "models/file_download.h"

namespace pell {

namespace {

// Both fields are lower-cased by splitUrl; the host holds no user info, port or IPv6 brackets.
struct UrlParts {
  std::string scheme, host;
};

// Scheme and host (without port or brackets) of an absolute URL.
std::optional<UrlParts> splitUrl(const std::string& url) {
  auto p = url.find("://");
  if (p == std::string::npos || p == 0) return std::nullopt;
  UrlParts u;
  u.scheme = utf8::asciiLower(url.substr(0, p));
  std::string rest = url.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    // An unclosed bracket means the URL is rejected rather than taking a guessed host.
    if (close == std::string::npos) return std::nullopt;
    u.host = rest.substr(1, close - 1);
  } else {
    u.host = rest.substr(0, rest.find(':'));
  }
  u.host = utf8::asciiLower(u.host);
  if (u.host.empty()) return std::nullopt;
  return u;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// NO_PROXY entries: "*", a host, a ".domain" or "domain" (which also covers its
// sub-domains); a ":port" suffix is ignored.
bool excluded(const std::string& host, const std::string& noProxy) {
  // For example, "Example.com:443" becomes "example.com", which matches "example.com" and
  // "dl.example.com" but not "badexample.com", because a dot must come before the suffix. An
  // unbracketed IPv6 entry such as "::1" has more than one colon, so it is kept whole. "[::1]:80"
  // loses its brackets and port.
  std::stringstream ss(noProxy);
  std::string item;
  while (std::getline(ss, item, ',')) {
    item = utf8::asciiLower(utf8::trimAsciiSpace(item));
    if (item.empty()) continue;
    if (item == "*") return true;
    if (item[0] != '[' && std::count(item.begin(), item.end(), ':') == 1) item = item.substr(0, item.find(':'));
    if (!item.empty() && item[0] == '[') item = item.substr(1, item.find(']') - 1);
    if (!item.empty() && item[0] == '.') item = item.substr(1);
    if (item.empty()) continue;
    if (host == item || (host.size() > item.size() && host.ends_with("." + item))) return true;
  }
  return false;
}

// An empty value counts as unset, so HTTPS_PROXY="" falls through to https_proxy.
std::optional<std::string> firstSet(const ProxySources& src, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (auto v = src.env(n); v && !v->empty()) return v;
  return std::nullopt;
}

// gsettings prints strings in single quotes and numbers bare. For example, "'proxy.lan'" becomes
// "proxy.lan" and "8080" is left unchanged.
std::string unquote(std::string v) {
  v = std::string(utf8::trimAsciiSpace(v));
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

// This is built once, but both lambdas read their source anew on every call, so a changed variable
// or desktop setting applies to the next request.
const ProxySources& liveProxySources() {
  static const ProxySources src{
      [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        return v ? std::optional<std::string>(v) : std::nullopt;
      },
      []() -> std::optional<std::string> {
        auto r = proc::run({"gsettings", "list-recursively", "org.gnome.system.proxy"}, std::chrono::seconds(3));
        if (!r.ok()) {
          log::debug("[Proxy] gsettings proxy query failed: {}",
                     !r.error.empty() ? r.error : (r.timedOut ? "timed out" : "exit status"));
          return std::nullopt;
        }
        return r.out;
      }};
  return src;
}

std::optional<std::string> proxyFromEnvironment(const std::string& url, const ProxySources& src) {
  auto u = splitUrl(url);
  if (!u || isLoopback(u->host)) return std::nullopt;
  std::optional<std::string> proxy;
  if (u->scheme == "https") proxy = firstSet(src, {"HTTPS_PROXY", "https_proxy"});
  else if (u->scheme == "http") proxy = firstSet(src, {"HTTP_PROXY", "http_proxy"});
  if (!proxy) return std::nullopt;
  if (auto no = firstSet(src, {"NO_PROXY", "no_proxy"}); no && excluded(u->host, *no)) return std::nullopt;
  std::string p(utf8::trimAsciiSpace(*proxy));
  if (p.find("://") == std::string::npos) p = "http://" + p;
  if (!splitUrl(p)) return std::nullopt;
  return p;
}

std::string extractProxySetting(const std::string& dump, bool https) {
  const std::string schema = https ? "org.gnome.system.proxy.https" : "org.gnome.system.proxy.http";
  std::string mode, host, port;
  std::stringstream ss(dump);
  std::string line;
  while (std::getline(ss, line)) {
    std::stringstream ls{std::string(utf8::trimAsciiSpace(line))};
    std::string sch, key, value;
    if (!(ls >> sch >> key)) continue;
    std::getline(ls, value);
    value = unquote(value);
    if (sch == "org.gnome.system.proxy" && key == "mode") mode = value;
    if (sch == schema && key == "host") host = value;
    if (sch == schema && key == "port") port = value == "0" ? "" : value;
  }
  if (mode != "manual" || host.empty() || port.empty()) return "";
  return "http://" + host + ":" + port;
}

std::string proxyOfSystem(bool https, const ProxySources& src) {
  // A source with no systemSettings function is treated like a failed query: the connection is
  // direct.
  auto dump = src.systemSettings ? src.systemSettings() : std::nullopt;
  if (!dump) return "";
  return extractProxySetting(*dump, https);
}

// A loopback host stays direct even when the desktop names a proxy. A URL that cannot be split
// asks for the desktop's http proxy, because https is false there.
std::string smartProxy(const std::string& url, const ProxySources& src) {
  if (auto p = proxyFromEnvironment(url, src)) return *p;
  auto u = splitUrl(url);
  if (u && isLoopback(u->host)) return "";
  std::string sys = proxyOfSystem(u && u->scheme == "https", src);
  if (sys.empty()) return "";
  // The environment's unparsable values were already dropped as nullopt. Only the desktop's
  // answer, for example a host that begins with an unclosed '[', throws here.
  if (!splitUrl(sys)) throw TransferError("proxyconnect: invalid proxy URL " + sys);
  return sys;
}

}  // namespace pell
