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
      {"mail me at me@example.org", "mail me at me@example.org"},
      {"no url at all ://", "no url at all ://"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(log::redactCredentials(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace pell
