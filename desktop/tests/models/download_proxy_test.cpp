// Proxy choice of model downloads: environment rules and the desktop's settings.
#include "models/download_proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "models/file_download.h"

namespace pell {
namespace {

// Builds ProxySources from a fixed environment map and a fixed desktop-settings dump. The optional
// counter goes up each time the dump is asked for, so a test can see whether the desktop settings
// were consulted.
ProxySources sources(std::map<std::string, std::string> env, std::optional<std::string> dump, int* asked = nullptr) {
  return ProxySources{[env](const std::string& n) -> std::optional<std::string> {
                        auto it = env.find(n);
                        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
                      },
                      [dump, asked]() {
                        if (asked) ++*asked;
                        return dump;
                      }};
}

// A settings dump in manual mode with separate http and https hosts and ports. The tests below
// build their variants by replacing substrings of it.
const char* kManual = R"(org.gnome.system.proxy autoconfig-url ''
org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1']
org.gnome.system.proxy mode 'manual'
org.gnome.system.proxy.http host 'webproxy'
org.gnome.system.proxy.http port 3128
org.gnome.system.proxy.https host 'secproxy'
org.gnome.system.proxy.https port 8443
)";

TEST(DownloadProxy, EnvironmentRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string url;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"https variable", {{"HTTPS_PROXY", "http://p:1"}}, "https://h.example/x", "http://p:1"},
      {"lower case", {{"https_proxy", "p:2"}}, "https://h.example/x", "http://p:2"},
      {"http needs HTTP_PROXY", {{"HTTPS_PROXY", "http://p:1"}}, "http://h.example/x", std::nullopt},
      {"http variable", {{"HTTP_PROXY", "http://p:3"}}, "http://h.example/x", "http://p:3"},
      {"excluded domain",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example"}},
       "https://h.example/x",
       std::nullopt},
      {"excluded with dot and port",
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "a.b, .example:443"}},
       "https://h.example/x",
       std::nullopt},
      {"star", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://h.example/x", std::nullopt},
      {"other domain not excluded",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "ample"}},
       "https://h.example/x",
       "http://p:1"},
      {"loopback never proxied", {{"HTTP_PROXY", "http://p:3"}}, "http://127.0.0.1:8/x", std::nullopt},
      {"localhost never proxied", {{"HTTP_PROXY", "http://p:3"}}, "http://localhost:8/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No desktop dump is given, so only the environment rules decide each case.
    EXPECT_EQ(proxyFromEnvironment(c.url, sources(c.env, std::nullopt)), c.want);
  }
}

TEST(DownloadProxy, DesktopSettings) {
  // The second argument picks the https host and port (true) or the http ones (false).
  EXPECT_EQ(extractProxySetting(kManual, true), "http://secproxy:8443");
  EXPECT_EQ(extractProxySetting(kManual, false), "http://webproxy:3128");
  std::string none = kManual;
  // Replaces the eight characters of 'manual' with 'none'. A mode other than manual yields no
  // proxy.
  none.replace(none.find("'manual'"), 8, "'none'");
  EXPECT_EQ(extractProxySetting(none, true), "");
  std::string noPort = kManual;
  // Replaces "port 8443", nine characters, with "port 0". A zero port yields no proxy even though
  // a host is set.
  noPort.replace(noPort.find("port 8443"), 9, "port 0");
  EXPECT_EQ(extractProxySetting(noPort, true), "");
}

// An https URL is answered by HTTPS_PROXY without touching the desktop settings, so the counter
// stays 0. The http URLs have no HTTP_PROXY, so they fall through to the dump. That dump is read
// again on each request, never cached, which brings the counter to 2.
TEST(DownloadProxy, EnvironmentWinsAndTheDesktopIsAskedPerRequest) {
  int asked = 0;
  auto src = sources({{"HTTPS_PROXY", "http://env:1"}}, std::string(kManual), &asked);
  EXPECT_EQ(smartProxy("https://h.example/x", src), "http://env:1");
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(smartProxy("http://h.example/x", src), "http://webproxy:3128");
  EXPECT_EQ(smartProxy("http://h.example/y", src), "http://webproxy:3128");
  EXPECT_EQ(asked, 2);
  // A failing settings tool means a direct connection.
  EXPECT_EQ(smartProxy("https://h.example/x", sources({}, std::nullopt)), "");
}

}  // namespace
}  // namespace pell
