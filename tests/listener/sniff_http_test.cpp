/*
 * Checks which host name sniff_http_host finds in the first bytes of a connection. The input may
 * be cut anywhere, so complete header lines count even without the closing blank line, while a
 * malformed part makes the whole result empty. Bare newlines are accepted here, unlike in
 * RequestHeadReader. Each case passes through sniff, which turns the text into bytes, and
 * with_headers builds heads around the header limit.
 */
#include "listener/sniff_http.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vesk::listener {
namespace {

std::optional<std::string> sniff(std::string_view head) {
  return sniff_http_host(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
}

// Host takes the place of the last filler and is not added to it, so n is the exact number of
// headers: 32 with host_last gives fillers 0 to 30 and then Host.
std::string with_headers(int n, bool host_last) {
  std::string head = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < n; ++i) {
    head += (host_last && i == n - 1) ? "Host: last.example\r\n" : "X-Filler: " + std::to_string(i) + "\r\n";
  }
  return head + "\r\n";
}

TEST(SniffHttpTest, HostFromRequestHead) {
  // The port and the brackets of an IPv6 literal are removed, and ASCII letters are lowered. White
  // space is trimmed around the whole value, not again after the port is cut, so "a :80" leaves a
  // name with a space in it and is refused. An unfinished Host line gives nothing, since a.exa may
  // be only the start of a name, yet unfinished lines are still checked for control bytes. One
  // literal is split in two because the hex escape would otherwise take in the letter a that
  // follows.
  const struct {
    const char* name;
    std::string head;
    std::optional<std::string> host;
  } cases[] = {
      {"port dropped, lower-cased", "GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n", "example.com"},
      {"ipv6 literal with port", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n", "2001:db8::1"},
      {"ipv6 literal unclosed", "GET / HTTP/1.1\r\nHost: [2001:db8::1\r\n\r\n", std::nullopt},
      {"ipv6 literal empty", "GET / HTTP/1.1\r\nHost: []:80\r\n\r\n", std::nullopt},
      {"only a port", "GET / HTTP/1.1\r\nHost: :80\r\n\r\n", std::nullopt},
      {"empty value", "GET / HTTP/1.1\r\nHost:\r\n\r\n", std::nullopt},
      {"name case ignored", "POST /x HTTP/1.0\r\nhOsT: a.example\r\n\r\n", "a.example"},
      {"first host wins", "GET / HTTP/1.1\r\nHost: one\r\nHost: two\r\n\r\n", "one"},
      {"no host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", std::nullopt},
      {"white space trimmed", "GET / HTTP/1.1\r\nHost: \t a.example \t\r\n\r\n", "a.example"},
      {"unicode spaces trimmed", "GET / HTTP/1.1\r\nHost: \xc2\xa0" "a.example\xe3\x80\x80\r\n\r\n",
       "a.example"},
      {"not utf-8", "GET / HTTP/1.1\r\nHost: a\xff.example\r\n\r\n", std::nullopt},
      {"non-ascii kept, ascii lowered", "GET / HTTP/1.1\r\nHost: B\xc3\xbc.example\r\n\r\n",
       "b\xc3\xbc.example"},
      {"bare newlines", "GET / HTTP/1.1\nHost: a.example\n\n", "a.example"},
      {"empty lines before the request", "\r\n\r\nGET / HTTP/1.1\r\nHost: a.example\r\n\r\n",
       "a.example"},
      {"body after the head ignored", "GET / HTTP/1.1\r\nHost: a\r\n\r\n\x01\x02garbage", "a"},
      // Incomplete heads count with their complete header lines.
      {"head not finished", "GET / HTTP/1.1\r\nHost: a.example\r\nAccept: */*\r\n", "a.example"},
      {"cut inside the final line ending", "GET / HTTP/1.1\r\nHost: a.example\r\n\r", "a.example"},
      {"host line not finished", "GET / HTTP/1.1\r\nHost: a.exa", std::nullopt},
      {"request line only", "GET / HTTP/1.1\r\n", std::nullopt},
      {"request line cut", "GET / HTT", std::nullopt},
      {"nothing", "", std::nullopt},
      // Malformed heads yield nothing, even when a Host header came first.
      {"double space", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
      {"http/2 version", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", std::nullopt},
      {"not http", "GET / FTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
      {"tls record", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", std::nullopt},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", std::nullopt},
      {"folded line", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", std::nullopt},
      {"control byte in a later header", "GET / HTTP/1.1\r\nHost: a\r\nX: \x01\r\n\r\n", std::nullopt},
      {"control byte in an unfinished line", "GET / HTTP/1.1\r\nHost: a\r\nX: \x01", std::nullopt},
      {"cr without lf", "GET / HTTP/1.1\r\nHost: a\rX\r\n\r\n", std::nullopt},
      // What is left after trimming must be a host, else the destination stays.
      {"space inside", "GET / HTTP/1.1\r\nHost: a :80\r\n\r\n", std::nullopt},
      {"tab inside", "GET / HTTP/1.1\r\nHost: a\tb.example\r\n\r\n", std::nullopt},
      {"user info", "GET / HTTP/1.1\r\nHost: user@a.example\r\n\r\n", std::nullopt},
      {"path", "GET / HTTP/1.1\r\nHost: a.example/x\r\n\r\n", std::nullopt},
      {"bracketed non-address", "GET / HTTP/1.1\r\nHost: [a b]:80\r\n\r\n", std::nullopt},
      {"ipv4 with port", "GET / HTTP/1.1\r\nHost: 192.0.2.7:8080\r\n\r\n", "192.0.2.7"},
      {"underscore and digits", "GET / HTTP/1.1\r\nHost: _srv-1.a9.example\r\n\r\n", "_srv-1.a9.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniff(c.head), c.host);
  }
}

TEST(SniffHttpTest, AtMostThirtyTwoHeaders) {
  // Host in the last place proves that the 32nd header is still read.
  EXPECT_EQ(sniff(with_headers(32, /*host_last=*/true)), "last.example");
  EXPECT_EQ(sniff(with_headers(33, /*host_last=*/true)), std::nullopt);
  // The limit applies even when Host came early.
  std::string head = "GET / HTTP/1.1\r\nHost: early\r\n";
  // Together with the Host line this makes 33 headers, one past the limit.
  for (int i = 0; i < 32; ++i) head += "X: y\r\n";
  EXPECT_EQ(sniff(head + "\r\n"), std::nullopt);
  // 32 complete headers and an unfinished 33rd line: too many.
  std::string full = with_headers(32, /*host_last=*/true);
  // The text now ends right after the 32nd header line, so the X added below opens a 33rd line
  // instead of following a finished head.
  full.resize(full.size() - 2);  // drop the empty line that ends the block
  EXPECT_EQ(sniff(full + "X"), std::nullopt);
}

}  // namespace
}  // namespace vesk::listener
