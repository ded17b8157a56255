/*
 * Checks the SOCKS5 UDP header in both directions: datagrams a relay returns to a client, the
 * encoder for outgoing ones, and requests a client sends to a relay. The tables give raw bytes and
 * expect either an address with the place where the payload starts, or an error text. The two
 * decoders differ on purpose in the tables: a domain is refused as the source of a reply but
 * accepted as the destination of a request.
 */
#include "protocol/socks5/udp.hpp"

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vesk::protocol::socks5 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes socks5_udp_cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes socks5_udp_str(std::string_view s) { return {s.begin(), s.end()}; }
// Dereferences the parse result unchecked, so it may be given only text that parses as an address
// with a port.
common::SocketAddr sa(const char* text) { return *common::parse_socket_addr(text); }

// Prints the destination as host:port; a domain is passed through unchanged, which lets the table
// show that its case is kept.
std::string socks5_udp_describe(const Socks5Addr& a) {
  if (const auto* sa = std::get_if<common::SocketAddr>(&a)) return sa->to_string();
  const auto& d = std::get<Socks5Domain>(a);
  return fmt::format("{}:{}", d.host, d.port);
}

// What a relay sends back to the client.
TEST(Socks5Udp, RelayDatagrams) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::string want;  // "source|payload" or the error
  };
  // Header for ::1 port 53: 4 fixed bytes, fifteen zeros, the final 1 and two port bytes, 22 in
  // all with no payload.
  Bytes v6 = {0, 0, 0, 4};
  v6.resize(4 + 15, 0);
  v6.insert(v6.end(), {1, 0, 53});
  const Case cases[] = {
      {"IPv4", socks5_udp_cat({{0, 0, 0, 1, 8, 8, 8, 8, 0, 53}, socks5_udp_str("pay")}), "8.8.8.8:53|pay"},
      {"IPv6, empty payload", v6, "[::1]:53|"},
      {"RSV bytes are not checked", {9, 9, 0, 1, 1, 2, 3, 4, 0, 1}, "1.2.3.4:1|"},
      {"short", {0, 0, 0}, "socks5: short UDP datagram"},
      {"fragment", {0, 0, 1, 1, 1, 2, 3, 4, 0, 1}, "socks5: fragmented UDP datagram not supported"},
      {"cut IPv4 header", {0, 0, 0, 1, 1, 2, 3, 4, 0}, "socks5: truncated v4 UDP header"},
      {"cut IPv6 header", {0, 0, 0, 4, 1, 2, 3, 4, 0, 1}, "socks5: truncated v6 UDP header"},
      {"domain source", socks5_udp_cat({{0, 0, 0, 3, 1}, socks5_udp_str("a"), {0, 1}}), "socks5: unsupported UDP reply atyp 0x03"},
      {"unknown ATYP", {0, 0, 0, 0x7F}, "socks5: unsupported UDP reply atyp 0x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = decode_socks5_udp(c.datagram);
    std::string got;
    if (h) {
      // The payload is whatever follows header_len, so a wrong header length shows up as missing
      // or extra text after the bar.
      got = h->source.to_string() + "|" + std::string(c.datagram.begin() + h->header_len, c.datagram.end());
    } else {
      got = h.error();
    }
    EXPECT_EQ(got, c.want);
  }

  // Encoding: the common datagram stays inline; a larger one moves to the heap.
  Socks5Datagram out;
  encode_socks5_udp(out, sa("1.2.3.4:53"), socks5_udp_str("q"));
  EXPECT_EQ(Bytes(out.begin(), out.end()), (Bytes{0, 0, 0, 1, 1, 2, 3, 4, 0, 53, 'q'}));
  // The same object is encoded into again, so old contents must be replaced and not appended to.
  // The 8 in the expected bytes is the length of "dns.test".
  encode_socks5_udp(out, Socks5UdpDomain{"dns.test", 53}, socks5_udp_str("q"));
  EXPECT_EQ(Bytes(out.begin(), out.end()), socks5_udp_cat({{0, 0, 0, 3, 8}, socks5_udp_str("dns.test"), {0, 53}, socks5_udp_str("q")}));
  const Bytes big(1500, 7);
  encode_socks5_udp(out, sa("1.2.3.4:53"), big);
  // An IPv4 header is 4 + 4 + 2 = 10 bytes, so 1510 are expected here.
  EXPECT_EQ(out.size(), 10 + big.size());
}

// What a client sends to the relay.
TEST(Socks5Udp, ClientDatagrams) {
  struct Row {
    const char* name;
    Bytes datagram;
    std::string want;  // "destination +offset", or the error text
  };
  // Offsets count from the start of the datagram: 4 + 4 + 2 = 10 for IPv4, 4 + 1 + 3 + 2 = 10 for
  // a three-letter domain, 7 for an empty one and 4 + 16 + 2 = 22 for IPv6. The fragment row is
  // too short for an address, so its error shows which check comes first.
  const Row rows[] = {
      {"empty", {}, "short UDP request"},
      {"three bytes", {0, 0, 0}, "short UDP request"},
      {"fragment before length checks", {0, 0, 1, 1}, "fragmented UDP datagram not supported"},
      {"v4 head only", {0, 0, 0, 1}, "truncated v4 UDP request"},
      {"v4 without the port's last byte", {0, 0, 0, 1, 10, 0, 0, 1, 0}, "truncated v4 UDP request"},
      {"v4, empty payload", {0, 0, 0, 1, 10, 0, 0, 1, 0, 53}, "10.0.0.1:53 +10"},
      {"v4 with payload, RSV ignored", {0xAB, 0xCD, 0, 1, 10, 0, 0, 1, 0, 53, 'h', 'i'}, "10.0.0.1:53 +10"},
      {"domain without length", {0, 0, 0, 3}, "missing domain length"},
      {"domain cut", {0, 0, 0, 3, 3, 'a', 'b', 'c', 0}, "truncated domain UDP request"},
      {"domain, not UTF-8", {0, 0, 0, 3, 2, 0xC3, 0x28, 0, 53}, "non-utf8 domain"},
      {"domain, kept as sent", {0, 0, 0, 3, 3, 'A', 'b', 'C', 0, 53, 'x'}, "AbC:53 +10"},
      {"empty domain", {0, 0, 0, 3, 0, 0, 53}, ":53 +7"},
      {"v6 cut", socks5_udp_cat({{0, 0, 0, 4}, Bytes(17, 0)}), "truncated v6 UDP request"},
      {"v6", socks5_udp_cat({{0, 0, 0, 4}, Bytes(15, 0), {1, 0x01, 0xBB}}), "[::1]:443 +22"},
      {"unknown atyp", {0, 0, 0, 5, 1, 2, 3, 4}, "unknown atyp 0x05"},
      {"atyp 0xab", {0, 0, 0, 0xAB}, "unknown atyp 0xab"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto h = parse_socks5_udp_header(row.datagram);
    const std::string got = h ? fmt::format("{} +{}", socks5_udp_describe(h->destination), h->payload_offset) : h.error();
    EXPECT_EQ(got, row.want);
  }
}

}  // namespace
}  // namespace vesk::protocol::socks5
