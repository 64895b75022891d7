#pragma once
// The proxy of each model download request: the standard proxy variables
// first, then the desktop's proxy settings, asked anew for every request.
#include <functional>
#include <optional>
#include <string>

namespace pell {

// Where the proxy facts come from (replaced in tests).
struct ProxySources {
  std::function<std::optional<std::string>(const std::string& name)> env;  // one variable
  std::function<std::optional<std::string>()> systemSettings;              // the settings dump; nullopt: tool failed
};
// The process environment and `gsettings list-recursively org.gnome.system.proxy`
// (3 s limit, killed after). Neither source throws: a failure reads as nullopt.
const ProxySources& liveProxySources();

// The proxy that HTTPS_PROXY / HTTP_PROXY (or their lower-case forms) name for
// the URL, unless NO_PROXY excludes its host or the host is a loopback name or
// address; nullopt when the variables give none (or cannot be parsed).
std::optional<std::string> proxyFromEnvironment(const std::string& url, const ProxySources& src);

// The desktop's manual proxy for http or https, as "http://host:port", from a
// `gsettings list-recursively org.gnome.system.proxy` dump; "" when the mode is
// not manual or host or port is missing. Never fails.
std::string extractProxySetting(const std::string& dump, bool https);

// The desktop's proxy for one request; "" (direct) when none or when the query fails.
std::string proxyOfSystem(bool https, const ProxySources& src);

// The environment's proxy, else the desktop's; "" for a direct connection.
// Throws TransferError when the desktop's answer is not a usable URL.
std::string smartProxy(const std::string& url, const ProxySources& src = liveProxySources());

}  // namespace pell
