/*
 * Checks parsing, canonical text, ranges, ordering and hashing of IP addresses, socket addresses
 * and networks. Most tests are tables: a text goes through a parser, and render turns the outcome
 * into either canonical text or error text, so one string column covers success and failure. The
 * later tests build values with the same parsers and then check operations on them, ending with
 * conversion to Asio types and back.
 */
#include "common/ip_addr.hpp"

#include <set>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "common/ip_addr_asio.hpp"

namespace vesk::common {
namespace {

// `expected` is the canonical text of the parsed value, or the error text.
struct IpAddrCase {
  std::string_view input;
  std::string_view expected;
};

// These texts must match fmt_addr_parse_error exactly, since the tables compare whole strings.
constexpr std::string_view kBadIp = "invalid IP address syntax";
constexpr std::string_view kBadSocket = "invalid socket address syntax";

// Works for any parse result that has error() and whose value has to_string(), which lets the
// address, socket and network tables share it.
template <typename R>
std::string render(const R& r) {
  if (!r) return std::string(fmt_addr_parse_error(r.error()));
  return r->to_string();
}

// Accepts exactly four decimal parts of 0 to 255, with no sign, space, prefix length or hex. A
// lone 0 is fine, but 00 and 04 are refused.
TEST(IpAddrParse, Ipv4) {
  const IpAddrCase cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"1.2.3.4", "1.2.3.4"},
      {"10.0.0.10", "10.0.0.10"},
      // Leading zeros are refused (octal ambiguity).
      {"01.2.3.4", kBadIp},
      {"1.2.3.04", kBadIp},
      {"1.2.3.00", kBadIp},
      {"0000.1.1.1", kBadIp},
      {"256.1.1.1", kBadIp},
      {"1.2.3", kBadIp},
      {"1.2.3.4.5", kBadIp},
      {"1..2.3", kBadIp},
      {"1.2.3.4 ", kBadIp},
      {" 1.2.3.4", kBadIp},
      {"+1.2.3.4", kBadIp},
      {"1.2.3.0x4", kBadIp},
      {"", kBadIp},
      {"1.2.3.4/8", kBadIp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(render(parse_ip_addr(c.input)), c.expected);
  }
}

// Input may use either letter case, leading zeros and any legal compression, but the output has
// one form per address. On input a double colon may stand for a single zero group, while on output
// a single zero group is written out, so the text can differ from what was read.
TEST(IpAddrParse, Ipv6AndCanonicalText) {
  const IpAddrCase cases[] = {
      {"::", "::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"fe80::0001", "fe80::1"},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},  // the longest run is compressed
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},  // the first of equal runs
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero group stays
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},  // IPv4-mapped keeps dotted form
      {"::ffff:102:304", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible is plain hex
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      // Zone ids are refused: nothing here carries a scope.
      {"fe80::1%eth0", kBadIp},
      {"fe80::1%2", kBadIp},
      {":::", kBadIp},
      {"1::2::3", kBadIp},
      {"12345::", kBadIp},
      {"1:2:3:4:5:6:7:8:9", kBadIp},
      {"1:2:3:4:5:6:7", kBadIp},
      {"1:2:3:4:5:6:7:8::", kBadIp},
      {":1::", kBadIp},
      {"1:", kBadIp},
      {"[::1]", kBadIp},
      {"::1.2.3", kBadIp},
      {"::1.2.3.4:5", kBadIp},
      {"1.2.3.4::", kBadIp},
      {"::ffff:01.2.3.4", kBadIp},
      {"1:2:3:4:5:6:7:1.2.3.4", kBadIp},
      {"g::1", kBadIp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(render(parse_ip_addr(c.input)), c.expected);
  }
}

// Each family parser reports its own error kind rather than the general one. An IPv4-mapped
// address counts as IPv6 here, even though its text contains dots.
TEST(IpAddrParse, FamilySpecificParsersAndErrors) {
  EXPECT_EQ(render(parse_ipv4_addr("::1")), "invalid IPv4 address syntax");
  EXPECT_EQ(render(parse_ipv6_addr("1.2.3.4")), "invalid IPv6 address syntax");
  EXPECT_EQ(render(parse_ipv6_addr("::ffff:1.2.3.4")), "::ffff:1.2.3.4");
  // The enum can be formatted directly and gives the same text as fmt_addr_parse_error.
  EXPECT_EQ(fmt::format("{}", AddrParseError::Ip), kBadIp);
}

// IPv6 needs brackets and IPv4 must not have them, because otherwise the last colon could belong
// to the address or to the port. The port is required, and it may have leading zeros, unlike an
// IPv4 part: 0080 reads as 80. 65535 is the highest port, and 65536 fails instead of wrapping.
TEST(SocketAddrParse, Table) {
  const IpAddrCase cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:53", "[::1]:53"},
      {"[2001:DB8::1]:65535", "[2001:db8::1]:65535"},
      {"[::ffff:1.2.3.4]:443", "[::ffff:1.2.3.4]:443"},
      {"1.2.3.4:0080", "1.2.3.4:80"},
      {"1.2.3.4", kBadSocket},
      {"1.2.3.4:", kBadSocket},
      {"1.2.3.4:65536", kBadSocket},
      {"1.2.3.4:-1", kBadSocket},
      {"1.2.3.4:80 ", kBadSocket},
      {"::1:53", kBadSocket},
      {"[::1]", kBadSocket},
      {"[::1]:", kBadSocket},
      {"[fe80::1%2]:53", kBadSocket},
      {"[1.2.3.4]:80", kBadSocket},
      {"localhost:80", kBadSocket},
      {":80", kBadSocket},
      {"", kBadSocket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(render(parse_socket_addr(c.input)), c.expected);
  }
}

// The prefix length may be written with up to two digits for IPv4 and three for IPv6. So 08 reads
// as 8, while 008 and 0128 are refused for their length even though their values would be in
// range.
TEST(IpNetParse, Table) {
  const IpAddrCase cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.1.2.3/8"},  // host bits kept as written
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"1.2.3.4/08", "1.2.3.4/8"},
      {"::/0", "::/0"},
      {"2001:DB8::/32", "2001:db8::/32"},
      {"::1/128", "::1/128"},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.4/120"},
      // A bare address is not a network.
      {"1.2.3.4", kBadIp},
      {"::1", kBadIp},
      {"1.2.3.4/33", kBadIp},
      {"::/129", kBadIp},
      {"1.2.3.4/008", kBadIp},
      {"::/0128", kBadIp},
      {"1.2.3.4/", kBadIp},
      {"/8", kBadIp},
      {"1.2.3.4/-1", kBadIp},
      {"1.2.3.4/+8", kBadIp},
      {"1.2.3.4/8 ", kBadIp},
      {"1.2.3.4 /8", kBadIp},
      {"x/8", kBadIp},
      {"01.2.3.4/8", kBadIp},
      {"fe80::%1/64", kBadIp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(render(parse_ip_net(c.input)), c.expected);
  }
}

// Range ends are computed from the prefix even when the network was written with host bits set.
TEST(IpNet, RangeAndContains) {
  struct RangeCase {
    std::string_view net, first, last;
  };
  // Example for the /27 row: blocks hold 32 addresses, and the last byte 77 is 64 + 13, so the
  // range runs from 64 to 95. With /32 both ends are the address itself.
  const RangeCase cases[] = {
      {"10.1.2.3/8", "10.0.0.0", "10.255.255.255"},
      {"192.168.1.77/27", "192.168.1.64", "192.168.1.95"},
      {"0.0.0.0/0", "0.0.0.0", "255.255.255.255"},
      {"1.2.3.4/32", "1.2.3.4", "1.2.3.4"},
      {"2001:db8::/32", "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:db8::1/127", "2001:db8::", "2001:db8::1"},
      {"::/0", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.net);
    auto n = parse_ip_net(c.net).value();
    EXPECT_EQ(n.network().to_string(), c.first);
    EXPECT_EQ(n.last().to_string(), c.last);
    // Both ends are inclusive, so the network and last addresses belong to the range.
    EXPECT_TRUE(n.contains(n.network()));
    EXPECT_TRUE(n.contains(n.last()));
  }
  // The addresses tested lie inside the range, just above its end and just below its start.
  auto n = parse_ip_net("10.0.0.0/8").value();
  EXPECT_TRUE(n.contains(parse_ip_addr("10.255.0.1").value()));
  EXPECT_FALSE(n.contains(parse_ip_addr("11.0.0.0").value()));
  EXPECT_FALSE(n.contains(parse_ip_addr("9.255.255.255").value()));
  // Families never mix, also for an IPv4-mapped address.
  EXPECT_FALSE(n.contains(parse_ip_addr("::ffff:10.0.0.1").value()));
  // This network has no host bits set, so truncating it must give an equal value.
  EXPECT_EQ(n.trunc(), parse_ip_net("10.0.0.0/8").value());
  // An IPv4 prefix can be at most 32, and make reports a larger one through an empty result.
  EXPECT_FALSE(IpNet::make(IpAddr::v4(0u), 33).has_value());
}

// Accepts a bare address or one in a matched pair of brackets, and unlike the socket parser it
// takes brackets around IPv4 too. A host name gives an empty result, not an error text.
TEST(ParseIpHost, Table) {
  struct HostCase {
    std::string_view input;
    std::optional<std::string_view> expected;
  };
  const HostCase cases[] = {
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"1.2.3.4", "1.2.3.4"},
      {"[1.2.3.4]", "1.2.3.4"},
      {"[nope]", std::nullopt},
      {"::1]", std::nullopt},
      {"[::1", std::nullopt},
      {"[]", std::nullopt},
      {"example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto ip = parse_ip_host(c.input);
    // Has to be an ASSERT: once both sides agree, a parsed address guarantees that the expected
    // text can be dereferenced.
    ASSERT_EQ(ip.has_value(), c.expected.has_value());
    if (ip) {
      EXPECT_EQ(ip->to_string(), *c.expected);
    }
  }
}

// Equality, order and hash all take the family into account, so the all-zero addresses of the two
// families differ.
TEST(IpAddr, OrderHashAndPredicates) {
  const IpAddr a = parse_ip_addr("255.255.255.255").value();
  const IpAddr b = parse_ip_addr("::").value();
  EXPECT_LT(a, b);  // every IPv4 address before every IPv6 address
  EXPECT_LT(parse_ip_addr("1.2.3.4").value(), parse_ip_addr("1.2.3.5").value());
  EXPECT_NE(parse_ip_addr("0.0.0.0").value(), parse_ip_addr("::").value());
  // The integer form is in host order with the first part in the top byte: 0x7f is 127.
  EXPECT_EQ(IpAddr::v4(0x7f000001u), parse_ip_addr("127.0.0.1").value());

  // Three distinct members: the mapped form of a is an IPv6 value and does not collapse into a.
  std::unordered_set<IpAddr> set{a, b, parse_ip_addr("::ffff:255.255.255.255").value()};
  EXPECT_EQ(set.size(), 3u);
  // Lookup goes by value, so a different spelling of the same address is found.
  EXPECT_TRUE(set.contains(parse_ip_addr("::0").value()));
  // The port is part of the identity; one address with ports 1 and 2 gives two entries.
  std::unordered_set<SocketAddr> sockets{{a, 1}, {a, 2}};
  EXPECT_EQ(sockets.size(), 2u);

  EXPECT_TRUE(parse_ip_addr("127.9.9.9")->is_loopback());
  EXPECT_TRUE(parse_ip_addr("::1")->is_loopback());
  // Predicates look at the address as it stands. A mapped loopback is recognised only after
  // to_canonical has turned it into IPv4.
  EXPECT_FALSE(parse_ip_addr("::ffff:127.0.0.1")->is_loopback());
  EXPECT_TRUE(parse_ip_addr("::ffff:127.0.0.1")->to_canonical().is_loopback());
  EXPECT_TRUE(parse_ip_addr("0.0.0.0")->is_unspecified());
  EXPECT_TRUE(parse_ip_addr("::")->is_unspecified());
  // Without the ffff group the address is IPv4-compatible, not mapped, so there is nothing to
  // extract.
  EXPECT_FALSE(parse_ip_addr("::1.2.3.4")->to_ipv4_mapped().has_value());
  EXPECT_EQ(parse_ip_addr("1.2.3.4")->to_ipv6_mapped().to_string(), "::ffff:1.2.3.4");
  EXPECT_EQ(fmt::format("{} {}", a, SocketAddr{b, 53}), "255.255.255.255 [::]:53");
}

// Converts to Asio and back without loss, for plain addresses and for endpoints with a port. The
// mapped address must return as IPv6, since equality would fail if it were reduced to IPv4.
TEST(IpAddr, AsioRoundTrip) {
  for (std::string_view text : {"1.2.3.4", "::1", "2001:db8::8:800:200c:417a", "::ffff:1.2.3.4"}) {
    SCOPED_TRACE(text);
    const IpAddr ip = parse_ip_addr(text).value();
    auto asio = to_asio_address(ip);
    EXPECT_EQ(from_asio_address(asio), ip);
    const SocketAddr sa{ip, 8080};
    EXPECT_EQ(from_asio_endpoint(to_asio_endpoint(sa)), sa);
    // Repeated with UDP because the endpoint type is a template parameter.
    EXPECT_EQ(from_asio_endpoint(to_asio_endpoint<boost::asio::ip::udp>(sa)), sa);
  }
}

}  // namespace
}  // namespace vesk::common
