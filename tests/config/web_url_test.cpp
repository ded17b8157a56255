/*
 * Tests WebUrl from parsing through to the values an HTTP request needs. Tables give an input and
 * the exact normalised href or error text, first for URLs standing alone and then for references
 * joined to a base. Later tests derive the request target, Host header and connection address from
 * a parsed URL, compare origins, and check that redaction removes userinfo and query. They rely on
 * the normalisation checked first, such as lower-cased hosts and dropped default ports.
 */
#include "config/internal_http/web_url.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/internal_http/http_request.hpp"

namespace vesk::config {
namespace {

// One input with its outcome. The error text defaults to empty, so rows that parse can leave it
// out.
struct ParseCase {
  const char* name;
  std::string input;
  std::string href;  // empty: an error is expected
  std::string error = {};
};

// Escaping depends on the part of the URL: a backtick is encoded in path and fragment, a single
// quote in the query, and "|" in the path stays as it is. Existing percent signs are kept, even in
// the malformed "%zz".
TEST(WebUrl, ParsesTheHttpSubset) {
  const std::vector<ParseCase> cases = {
      {"plain", "http://example.com/a/b?x=1#f", "http://example.com/a/b?x=1#f"},
      {"empty path becomes slash", "http://example.com", "http://example.com/"},
      {"scheme and host lower-cased", "HTTPS://ExAmPle.COM/Path", "https://example.com/Path"},
      {"C0 and space trimmed", "\x01  http://h/ \x1f", "http://h/"},
      {"tabs and newlines dropped", "ht\ttp://h\n/a\r/b", "http://h/a/b"},
      {"backslash reads as slash", "http:\\\\h\\a\\b?q=\\", "http://h/a/b?q=\\"},
      {"any number of slashes", "http:///h//a", "http://h//a"},
      {"no slashes at all", "http:h/a", "http://h/a"},
      {"default port elided", "http://h:80/", "http://h/"},
      {"https default port elided", "https://h:443/", "https://h/"},
      {"other port kept", "https://h:80/", "https://h:80/"},
      {"empty port", "http://h:/", "http://h/"},
      {"dot segments", "http://h/a/./b/../c/%2e%2E/d", "http://h/a/d"},
      {"trailing dot-dot keeps slash", "http://h/a/b/..", "http://h/a/"},
      {"dot-dot above root", "http://h/../../x", "http://h/x"},
      {"path encoding", "http://h/a b\"<>`{}^|", "http://h/a%20b%22%3C%3E%60%7B%7D%5E|"},
      {"query encoding", "http://h/?a b'\"<>", "http://h/?a%20b%27%22%3C%3E"},
      {"fragment encoding", "http://h/#a b`", "http://h/#a%20b%60"},
      {"non-ASCII path", "http://h/\xc3\xa9", "http://h/%C3%A9"},
      {"percent kept", "http://h/%41%zz", "http://h/%41%zz"},
      {"userinfo at last @", "http://u:p@w@h/", "http://u:p%40w@h/"},
      {"IDNA", "http://B\xc3\xbc\x63her.example/", "http://xn--bcher-kva.example/"},
      {"IDNA full-width dot", "http://a\xef\xbc\x8e\x63om/", "http://a.com/"},
      {"percent-encoded host", "http://%65xample.com/", "http://example.com/"},
      {"IPv4 decimal number", "http://3232235777/", "http://192.168.1.1/"},
      {"IPv4 hex and octal", "http://0xC0.0250.1.1/", "http://192.168.1.1/"},
      {"IPv4 two parts", "http://127.1/", "http://127.0.0.1/"},
      {"IPv4 trailing dot", "http://1.2.3.4./", "http://1.2.3.4/"},
      {"IPv6 compressed", "http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {"IPv6 embedded IPv4", "http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"IPv6 upper case", "http://[2001:DB8::A]/", "http://[2001:db8::a]/"},
      {"opaque scheme kept", "FTP://u:p@h/x", "ftp://u:p@h/x"},
      {"mailto", "mailto:a@b", "mailto:a@b"},
      {"no scheme", "example.com/a", "", "relative URL without a base"},
      {"empty", "", "", "relative URL without a base"},
      {"empty host", "http:///", "", "empty host"},
      {"empty host after userinfo", "http://u@/", "", "invalid credentials"},
      {"port too large", "http://h:65536/", "", "invalid port number"},
      {"port not a number", "http://h:8x/", "", "invalid port number"},
      {"two colons", "http://h:1:2/", "", "invalid port number"},
      {"IPv4 part too large", "http://1.2.3.256/", "", "invalid IPv4 address"},
      {"IPv4 too many parts", "http://1.2.3.4.5/", "", "invalid IPv4 address"},
      {"number-ending host that is no IPv4", "http://foo.09/", "", "invalid IPv4 address"},
      {"bad IPv6", "http://[1::2::3]/", "", "invalid IPv6 address"},
      {"unclosed IPv6", "http://[::1/", "", "invalid IPv6 address"},
      {"forbidden host byte", "http://a<b/", "", "invalid domain character"},
      {"space in host", "http://a b/", "", "invalid domain character"},
      {"bad punycode", "http://xn--a.com/", "", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto url = WebUrl::parse(c.input);
    if (c.href.empty()) {
      // A failed ASSERT leaves the whole test, so the remaining rows are not run; the href is
      // printed to show what was accepted by mistake.
      ASSERT_FALSE(url.has_value()) << url->href();
      EXPECT_EQ(url.error(), c.error);
    } else {
      ASSERT_TRUE(url.has_value()) << url.error();
      EXPECT_EQ(url->href(), c.href);
    }
  }
}

TEST(WebUrl, JoinsReferencesToABase) {
  // The base has userinfo, a port, a deep path, a query and a fragment, so each joined result
  // shows which of them carry over.
  const auto base = WebUrl::parse("http://u:p@h:8080/a/b/c?q#f");
  ASSERT_TRUE(base);
  // "d" replaces the last segment "c". An empty reference keeps the query but drops the fragment.
  // "http:d" has the base's scheme and is read as a relative path, while "https:d" has another
  // scheme and so takes "d" as its host. "//other/x" keeps the scheme but neither userinfo nor
  // port.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"d", "http://u:p@h:8080/a/b/d"},
      {"../d", "http://u:p@h:8080/a/d"},
      {"./", "http://u:p@h:8080/a/b/"},
      {"/d", "http://u:p@h:8080/d"},
      {"\\d", "http://u:p@h:8080/d"},
      {"//other/x", "http://other/x"},
      {"\\\\other\\x", "http://other/x"},
      {"?z", "http://u:p@h:8080/a/b/c?z"},
      {"#g", "http://u:p@h:8080/a/b/c?q#g"},
      {"", "http://u:p@h:8080/a/b/c?q"},
      {"http:d", "http://u:p@h:8080/a/b/d"},
      {"http:/d", "http://u:p@h:8080/d"},
      {"http://x/y", "http://x/y"},
      {"https:d", "https://d/"},
      {"https://s:443/", "https://s/"},
      {"ftp://f/", "ftp://f/"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    const auto joined = WebUrl::parse(ref, &*base);
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(joined->href(), want);
  }
  // Having a base does not rescue a malformed absolute reference.
  EXPECT_EQ(WebUrl::parse("http://[::1", &*base).error(), "invalid IPv6 address");
}

// What a hop makes of a URL: request target, Host header, connect host, TLS
// server name, origin.
TEST(WebUrl, HopValuesAndOrigins) {
  struct Case {
    std::string url;
    std::string target, host_header, connect_host, sni;
    std::uint16_t port;
  };
  // Which port is left out of the Host header depends on the scheme: 443 is omitted for https but
  // written for http. The fragment is not part of the request target.
  const std::vector<Case> cases = {
      {"https://H.example:443/a?b=1#frag", "/a?b=1", "h.example", "h.example", "h.example", 443},
      {"https://h.example:8443/a", "/a", "h.example:8443", "h.example", "h.example", 8443},
      {"http://h.example:80", "/", "h.example", "h.example", "h.example", 80},
      {"http://h.example:443/", "/", "h.example:443", "h.example", "h.example", 443},
      {"https://[::1]/x?", "/x?", "[::1]", "::1", "::1", 443},
      {"http://[::1]:8080/x", "/x", "[::1]:8080", "::1", "::1", 8080},
      {"http://127.0.0.1:8080/x", "/x", "127.0.0.1:8080", "127.0.0.1", "127.0.0.1", 8080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto url = WebUrl::parse(c.url);
    ASSERT_TRUE(url) << url.error();
    const bool tls = url->scheme() == "https";
    std::string target = url->path();
    // An absent query differs from an empty one: "/x?" has an empty query, so its question mark
    // must stay in the target.
    if (url->query()) target += "?" + *url->query();
    EXPECT_EQ(target, c.target);
    EXPECT_EQ(host_header_value(url->host(), url->port_or_default(), tls), c.host_header);
    // host() keeps the brackets of an IPv6 address, which the Host header needs and a connection
    // address does not. For "[::1]", of length 5, substr(1, 3) leaves "::1".
    std::string bare = url->host();
    if (bare.starts_with('[')) bare = bare.substr(1, bare.size() - 2);
    EXPECT_EQ(bare, c.connect_host);
    EXPECT_EQ(url->port_or_default(), c.port);
    EXPECT_EQ(url->origin()->port, c.port);
  }

  // Both arguments must be valid URLs, since the parse results are dereferenced unchecked.
  const auto same = [](const char* a, const char* b) {
    return same_origin(*WebUrl::parse(a), *WebUrl::parse(b));
  };
  EXPECT_TRUE(same("http://h/a", "http://H:80/b?c"));
  EXPECT_TRUE(same("https://h/", "https://h:443/"));
  EXPECT_FALSE(same("http://h/", "https://h/"));
  EXPECT_FALSE(same("http://h/", "http://h:8080/"));
  EXPECT_FALSE(same("http://h/", "http://g/"));
  EXPECT_FALSE(same("ftp://h/", "ftp://h/"));  // opaque origins
}

TEST(WebUrl, RedactionDropsUserinfoAndQuery) {
  const auto url = WebUrl::parse("https://user:secret@h:8443/p/a?token=t#frag");
  ASSERT_TRUE(url);
  // Scheme, host, port and fragment survive; userinfo and query go.
  EXPECT_EQ(url->redacted(), "https://h:8443/p/a#frag");
  EXPECT_EQ(WebUrl::parse("ftp://u:pw@h/x?k")->redacted(), "ftp://h/x");

  // This variant takes plain text that need not be a valid URL: "a b" is no legal host, yet its
  // credentials and query are still removed. Userinfo ends at the last "@", so "u:p@w@h" leaves
  // "h". In "h?x#y" everything from the "?" goes, including the fragment that redacted() would
  // keep.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"http://u:p@a b/x?token=1", "http://a b/x"},
      {"http://u:p@w@h/x", "http://h/x"},
      {"h?x#y", "h"},
      {"no url at all", "no url at all"},
  };
  for (const auto& [in, want] : texts) {
    SCOPED_TRACE(in);
    EXPECT_EQ(redact_url_text(in), want);
  }
}

}  // namespace
}  // namespace vesk::config
