/*
 * Checks the client side of SOCKS5 one message at a time, without a socket: the reply that selects
 * an authentication method, the CONNECT request built from metadata, and the relay address in a
 * UDP associate reply. Each test walks a table, turns a result or its error into a comparable
 * value and sets it against bytes or text written out by hand. Byte strings are pieced together so
 * that their length prefixes stay visible.
 */
#include "protocol/socks5/client.hpp"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::protocol::socks5 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in order; an empty part adds nothing. No length is inserted, so the caller
// writes it: the 11 in {5, 1, 0, 3, 11} counts the bytes of "example.com".
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes str(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Socks5Codec, MethodSelection) {
  struct Case {
    const char* name;
    std::array<std::uint8_t, 2> reply;
    bool offered;
    std::string want;  // "noauth", "userpass" or the error
  };
  const Case cases[] = {
      {"no auth", {5, 0}, false, "noauth"},
      {"no auth although offered", {5, 0}, true, "noauth"},
      {"user/pass offered", {5, 2}, true, "userpass"},
      {"user/pass not offered", {5, 2}, false, "Proxy error: socks5: server selected method 0x02 that was not offered"},
      {"GSSAPI", {5, 1}, true, "Proxy error: socks5: server selected method 0x01 that was not offered"},
      {"none acceptable", {5, 0xFF}, true, "SOCKS5: no acceptable authentication method"},
      {"SOCKS4 version", {4, 0}, false, "Proxy error: socks5: unexpected version byte 0x04 in method selection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = check_method_selection(c.reply, c.offered);
    // A success other than NoAuth reads as "userpass"; a failure keeps its full display text, so
    // one string comparison covers both.
    const std::string got = m ? (*m == Socks5Method::NoAuth ? "noauth" : "userpass") : m.error().to_string();
    EXPECT_EQ(got, c.want);
  }
}

TEST(Socks5Codec, ConnectRequests) {
  common::Metadata both;
  both.host = common::ShortText("example.com");
  both.destinationIP = *common::parse_ip_addr("1.2.3.4");
  both.destinationPort = 443;
  common::Metadata v4;
  v4.destinationIP = *common::parse_ip_addr("1.2.3.4");
  v4.destinationPort = 80;
  common::Metadata v6;
  v6.destinationIP = *common::parse_ip_addr("::1");
  v6.destinationPort = 0x1234;
  // The length field is one byte, so 255 is the longest name that fits and 256 must be refused,
  // not wrapped to 0. The port stays at its default, which the expected bytes show as 0.
  common::Metadata longest;
  longest.host = common::ShortText(std::string(255, 'a'));
  common::Metadata too_long;
  too_long.host = common::ShortText(std::string(256, 'a'));
  common::Metadata none;
  struct Case {
    const char* name;
    common::Metadata m;
    std::expected<Bytes, std::string> want;
  };
  // The address ::1 is fifteen zero bytes and a one: the 4 header bytes grow to 19, then the last
  // address byte and port 0x1234, high byte first, make 22.
  Bytes v6_req = {5, 1, 0, 4};
  v6_req.resize(4 + 15, 0);
  v6_req.insert(v6_req.end(), {1, 0x12, 0x34});
  const Case cases[] = {
      {"host wins over IP", both, cat({{5, 1, 0, 3, 11}, str("example.com"), {1, 0xBB}})},
      {"IPv4", v4, Bytes{5, 1, 0, 1, 1, 2, 3, 4, 0, 80}},
      {"IPv6", v6, v6_req},
      {"255-byte host", longest, cat({{5, 1, 0, 3, 255}, str(std::string(255, 'a')), {0, 0}})},
      {"256-byte host", too_long,
       std::unexpected("Proxy error: socks5: hostname too long (256 bytes, max 255 per protocol)")},
      {"nothing to connect to", none, std::unexpected("Proxy error: socks5: no destination address in metadata")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = socks5_connect_request(c.m);
    if (c.want) {
      ASSERT_TRUE(req) << req.error().to_string();
      EXPECT_EQ(*req, *c.want);
    } else {
      ASSERT_FALSE(req);
      EXPECT_EQ(req.error().to_string(), c.want.error());
    }
  }
}

TEST(Socks5Codec, AssociateRelays) {
  struct Case {
    const char* name;
    std::uint8_t atyp;
    Bytes body;
    std::string want;  // debug form or error
  };
  // The body starts after the ATYP byte, which is passed separately. Port bytes 0x13 0x88 give
  // 0x1388 = 5000.
  Bytes v6_any(16, 0);
  v6_any.insert(v6_any.end(), {0x13, 0x88});
  const Case cases[] = {
      {"address", 1, {127, 0, 0, 1, 0x13, 0x88}, "Addr(127.0.0.1:5000)"},
      {"IPv4 any is the server", 1, {0, 0, 0, 0, 0x13, 0x88}, "Server { ipv6: false }"},
      {"IPv6 any is the server", 4, v6_any, "Server { ipv6: true }"},
      {"domain", 3, cat({{5}, str("relay"), {0, 9}}), "Domain { host: \"relay\", port: 9 }"},
      {"empty domain", 3, {0, 0, 9}, "Proxy error: socks5: empty domain in UDP associate reply"},
      {"non-UTF-8 domain", 3, {1, 0xFF, 0, 9}, "Proxy error: socks5: non-utf8 bound domain"},
      {"unknown ATYP", 2, {}, "Proxy error: socks5: unknown atyp 0x02 in response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_associate_relay(c.atyp, c.body);
    EXPECT_EQ(r ? fmt_socks5_relay(*r) : r.error().to_string(), c.want);
  }
}

}  // namespace
}  // namespace vesk::protocol::socks5
