#include "common/redact_url.hpp"

#include <gtest/gtest.h>

namespace vesk::common {
namespace {

TEST(RedactUrl, DropsUserinfoAndQuery) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://example.com/sub", "https://example.com/sub"},
      {"https://user:secret@example.com/sub", "https://example.com/sub"},
      {"https://example.com/sub?token=abc", "https://example.com/sub"},
      {"https://u:p@example.com:8443/a/b?x=1&y=2#frag", "https://example.com:8443/a/b#frag"},
      {"https://u:p@ss@example.com/", "https://example.com/"},  // last "@" ends userinfo
      {"http://example.com?token=1", "http://example.com"},
      {"http://example.com#a?b", "http://example.com#a?b"},  // "?" inside the fragment
      {"socks5://user:pw@127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"http://[::1]:80/p?q", "http://[::1]:80/p"},
      {"user:pw@host:1/path?q", "host:1/path"},  // no scheme
      {"/relative/path?key=1", "/relative/path"},
      {"example.com/a//b?k", "example.com/a//b"},
      {"", ""},
      {"?only", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(std::string(in));
    EXPECT_EQ(redact_url(in), out);
  }
}

}  // namespace
}  // namespace vesk::common
