/*
 * Checks how a proxy request is addressed and who may send it. split_authority and
 * parse_plain_target turn target text into host, port and path, and are tested on plain strings.
 * authenticate_proxy_request works on a parsed head, so its cases first go through
 * parse_request_head and then meet one user table and one skipped network.
 */
#include "listener/http/proxy_auth.hpp"
#include "listener/http/request_target.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes/base64.hpp"

namespace vesk::listener::http {
namespace {

TEST(RequestTarget, ConnectAuthority) {
  struct Case {
    std::string_view authority;
    HostPort want;
  };
  // The default port fills in when the text after the last colon is no usable port, and the whole
  // text then stays the host: a:65536 gives host a:65536 with port 443. Colons inside brackets do
  // not separate a port, and the brackets stay in the host.
  const std::vector<Case> cases = {
      {"example.com:8443", {"example.com", 8443}},
      {"example.com", {"example.com", 443}},
      {"[::1]:443", {"[::1]", 443}},
      {"[::1]", {"[::1]", 443}},
      {"a:+80", {"a", 80}},
      {"a:65536", {"a:65536", 443}},
      {"a:", {"a:", 443}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authority);
    EXPECT_EQ(split_authority(c.authority, kConnectDefaultPort), c.want);
  }
}

TEST(RequestTarget, PlainTargets) {
  struct Case {
    std::string_view target;
    std::expected<PlainTarget, IntakeErrorKind> want;
  };
  const std::vector<Case> cases = {
      {"http://Example.COM:8080/a/b?c", PlainTarget{{"Example.COM", 8080}, "/a/b?c"}},
      {"http://example.com", PlainTarget{{"example.com", 80}, "/"}},
      {"ws://example.com/chat", PlainTarget{{"example.com", 80}, "/chat"}},
      {"http://[::1]:81/", PlainTarget{{"[::1]", 81}, "/"}},
      {"/origin/form", PlainTarget{{"", 80}, "/origin/form"}},
      {"https://example.com/", std::unexpected(IntakeErrorKind::UnsupportedScheme)},
      {"wss://example.com/", std::unexpected(IntakeErrorKind::UnsupportedScheme)},
      {"ftp://example.com/", std::unexpected(IntakeErrorKind::UnsupportedScheme)},
      {"HTTP://example.com/", std::unexpected(IntakeErrorKind::UnsupportedScheme)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = parse_plain_target(c.target);
    if (c.want) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, c.want.error());
    }
  }
}

std::span<const std::uint8_t> http_request_target_bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ProxyAuth, BasicCredentials) {
  const common::InboundUsers users = {{"alice", "s3cret"}};
  const std::vector<common::IpNet> skip = {*common::parse_ip_net("10.0.0.0/8")};
  const std::string good = common::base64_encode(std::string_view("alice:s3cret"));
  const std::string wrong = common::base64_encode(std::string_view("alice:guess"));
  struct Case {
    const char* name;
    std::string headers;
    std::string peer;
    // Three outcomes: a user name after a successful login, an empty optional when the peer needs
    // no login, or an error.
    std::expected<std::optional<std::string>, IntakeError> want;
  };
  const IntakeError required{IntakeErrorKind::AuthenticationRequired, {}};
  const std::vector<Case> cases = {
      {"valid", "Proxy-Authorization: Basic " + good + "\r\n", "192.0.2.1", std::optional<std::string>("alice")},
      {"upper-case scheme, tab", "Proxy-Authorization:  BASIC\t" + good + " \r\n", "192.0.2.1",
       std::optional<std::string>("alice")},
      {"padding left out", "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n", "192.0.2.1",
       std::optional<std::string>("alice")},
      {"inside a skip prefix, no header", "", "10.1.2.3", std::optional<std::string>()},
      {"mapped address inside a skip prefix", "", "::ffff:10.1.2.3", std::optional<std::string>()},
      {"missing", "", "192.0.2.1", std::unexpected(required)},
      {"other scheme", "Proxy-Authorization: Bearer " + good + "\r\n", "192.0.2.1", std::unexpected(required)},
      {"not base64", "Proxy-Authorization: Basic !!!\r\n", "192.0.2.1", std::unexpected(required)},
      {"no colon", "Proxy-Authorization: Basic " + common::base64_encode(std::string_view("alice")) + "\r\n",
       "192.0.2.1", std::unexpected(required)},
      {"not UTF-8", "Proxy-Authorization: Basic " + common::base64_encode(std::string_view("al\xFF:x")) + "\r\n",
       "192.0.2.1", std::unexpected(required)},
      {"wrong password", "Proxy-Authorization: Basic " + wrong + "\r\n", "192.0.2.1",
       std::unexpected(IntakeError{IntakeErrorKind::AuthenticationFailed, "alice"})},
      {"only the first header counts",
       "Proxy-Authorization: Basic " + wrong + "\r\nProxy-Authorization: Basic " + good + "\r\n", "192.0.2.1",
       std::unexpected(IntakeError{IntakeErrorKind::AuthenticationFailed, "alice"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = "GET http://a/ HTTP/1.1\r\n" + c.headers + "\r\n";
    auto parsed = parse_request_head(http_request_target_bytes_of(head));
    ASSERT_TRUE(parsed.has_value());
    auto r = authenticate_proxy_request(*parsed, users, skip, *common::parse_ip_addr(c.peer));
    // Compares the whole result, so the user name carried by a failed login counts as well as the
    // kind.
    EXPECT_EQ(r, c.want);
    if (!r) {
      // The rejected password must not show up in the error text.
      EXPECT_EQ(intake_error_text(r.error()).find("guess"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vesk::listener::http
