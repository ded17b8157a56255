/*
 * Checks how a GET request is put together: which header names and values are accepted, when the
 * Host value carries a port, and the exact bytes build_get_request returns. The predicates are
 * tried one kind of byte or name at a time. The last test then shows a bad value coming back from
 * build_get_request as an error text.
 */
#include "config/internal_http/http_request.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::config {
namespace {

TEST(HttpRequest, HeaderPredicates) {
  EXPECT_FALSE(has_invalid_header_name_byte("X-Abc_1!#$%&'*+.^`|~"));
  for (const char* bad : {"a b", "a:b", "a\"b", "a(b", "a/b", "\xc3\xa9", "a\tb", "a\x7f"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(has_invalid_header_name_byte(bad));
  }
  // Values are looser than names: a tab and bytes from 0x80 up pass, while the control bytes tried
  // below do not.
  EXPECT_FALSE(has_invalid_header_value_byte("tab\there ~ \x80\xff"));
  // The explicit length 3 keeps the NUL inside the string; without it the constructor would stop
  // there and test a plain "a".
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
                                std::string("\x08"), std::string("\x1f"), std::string("\x7f")}) {
    EXPECT_TRUE(has_invalid_header_value_byte(bad));
  }

  for (const char* name : {"host", "CONNECTION", "Content-Length", "accept-encoding", "Transfer-Encoding", "trailer",
                           "TE", "upgrade", "Keep-Alive", "proxy-connection", "Proxy-Authenticate",
                           "proxy-authorization"})
    EXPECT_TRUE(is_reserved_provider_header(name)) << name;
  // Names match whole, so "hosts" and "x-host" are free although they contain a reserved name.
  for (const char* name : {"user-agent", "authorization", "hosts", "x-host", ""})
    EXPECT_FALSE(is_reserved_provider_header(name)) << name;

  for (const char* name : {"Authorization", "cookie", "COOKIE2", "proxy-authorization", "WWW-Authenticate"})
    EXPECT_TRUE(is_cross_origin_sensitive_header(name)) << name;
  // The two lists differ: proxy-authenticate is reserved above yet not sensitive here.
  for (const char* name : {"proxy-authenticate", "x-authorization", "cookies", "set-cookie"})
    EXPECT_FALSE(is_cross_origin_sensitive_header(name)) << name;
}

TEST(HttpRequest, HostHeaderLeavesOutOnlyTheSchemesDefaultPort) {
  EXPECT_EQ(host_header_value("h", 443, true), "h");
  EXPECT_EQ(host_header_value("h", 80, true), "h:80");
  EXPECT_EQ(host_header_value("h", 80, false), "h");
  EXPECT_EQ(host_header_value("h", 443, false), "h:443");
  EXPECT_EQ(host_header_value("[::1]", 8443, true), "[::1]:8443");
}

TEST(HttpRequest, UserAgentInAnyCaseReplacesTheDefault) {
  const auto with = build_get_request("/", "h", std::vector<HttpHeader>{{"USER-AGENT", "x/1"}});
  ASSERT_TRUE(with);
  // The caller's header keeps its own spelling and follows the fixed ones, with no second
  // User-Agent line.
  EXPECT_EQ(*with,
            "GET / HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\n"
            "USER-AGENT: x/1\r\n\r\n");
  // The first bad header wins, and values never show.
  const auto bad = build_get_request("/", "h", std::vector<HttpHeader>{{"A", "ok"}, {"B", "s3cret\r\nX: y"}, {"C D", ""}});
  EXPECT_EQ(bad, std::unexpected("invalid HTTP header \"B\""));
}

}  // namespace
}  // namespace vesk::config
