// The diagnostic log's redaction of credentials in URLs.
#include "base/log.h"

#include <gtest/gtest.h>

namespace pell {
namespace {

TEST(RedactCredentials, EveryUrlLosesItsUserInformation) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"via http://user:password@proxy:3128", "via http://***@proxy:3128"},
      {"https://token@host/p?q=a@b#c@d",
       "https://***@host/p?q=a@b#c@d"},  // an @ after the host is not user information
      {"http://user:p@ss@host/x", "http://***@host/x"},
      {"http://[::1]:8080/x and ftp://u@h", "http://[::1]:8080/x and ftp://***@h"},
      {R"(Post "http://a:b@h/x": refused, then "http://c:d@h")",
       R"(Post "http://***@h/x": refused, then "http://***@h")"},
      // A password may carry a raw "/", "?", "#" or "@": it still ends at the last "@" of the URL.
      {"via http://puser:Ab/Cd9xyz@127.0.0.1:18081", "via http://***@127.0.0.1:18081"},
      {"http://u:Ab#Cd@h:1/x", "http://***@h:1/x"},
      {"https://u:Ab?Cd@h/x?y=1", "https://***@h/x?y=1"},
      {"socks5h://u:a@b/c?d#e@h:1080", "socks5h://***@h:1080"},
      {"http://u%40x:p%2F%23q@host:3128", "http://***@host:3128"},
      {"http://a:b/c@h1 then ftp://d:e?f@h2/x", "http://***@h1 then ftp://***@h2/x"},
      {"http://a:b@h1,socks5://c:d/e@h2", "http://***@h1,socks5://***@h2"},
      // A port followed by a path holding an "@" reads like a password with a raw "/": redacted.
      {"http://host:8080/p@x", "http://***@x"},
      // Without a scheme, as proxies may be given: "user:password@host".
      {"proxy puser:Ab/Cd9xyz@127.0.0.1:18081 refused", "proxy ***@127.0.0.1:18081 refused"},
      {"HTTPS_PROXY=u:p#w@h:3128", "HTTPS_PROXY=***@h:3128"},
      {"'u%3A:p@ss@h'", "'***@h'"},
      {"u:secret@proxy:3128", "***@proxy:3128"},  // a one-letter user name
      // ... also where the same text holds a URL.
      {"HTTPS_PROXY=u:secret@proxy:3128;NO_PROXY=http://localhost",
       "HTTPS_PROXY=***@proxy:3128;NO_PROXY=http://localhost"},
      {"http://mirror/x?proxy=u:secret@proxy:3128", "http://mirror/x?proxy=***@proxy:3128"},
      // A password may hold a quote, a blank or "://", as libcurl's refusal quotes it.
      {R"(http://alice:PWa1"PWb2@127.0.0.1:3128)", "http://***@127.0.0.1:3128"},
      {"Unsupported proxy syntax in 'http://alice:PW a1@127.0.0.1:3128'",
       "Unsupported proxy syntax in 'http://***@127.0.0.1:3128'"},
      {"http://alice:PWa1://PWb2@127.0.0.1:3128", "http://***@127.0.0.1:3128"},
      // Credentials end with their line, and the first word holding their host ends them.
      {"via http://u:p\nw@h1", "via http://u:p\nw@h1"},
      {R"({"proxy":"http://u:p@h","mail":"me@example.org"})", R"({"proxy":"http://***@h","mail":"me@example.org"})"},
      // Text that carries no password stays as it is.
      {"mail me at me@example.org", "mail me at me@example.org"},
      {"me@example.org: sent at 10:30", "me@example.org: sent at 10:30"},
      {"https://registry.example/@scope/pkg and http://127.0.0.1:9876/tmp/a1/wav",
       "https://registry.example/@scope/pkg and http://127.0.0.1:9876/tmp/a1/wav"},
      {"http://[::1]:8080/x@y", "http://[::1]:8080/x@y"},
      {"GET http://127.0.0.1:9876/x for me@example.org", "GET http://127.0.0.1:9876/x for me@example.org"},
      {R"({"voice":"a@b","lang":"en"})", R"({"voice":"a@b","lang":"en"})"},
      {"no url at all ://", "no url at all ://"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(log::redactCredentials(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace pell
