/*
 * Checks IpSet, which stores IPv4 and IPv6 networks as sorted, separate address ranges, and the
 * country and ASN indexes that hand such sets out. Networks go into an IpSetBuilder, which merges
 * what it can as they arrive, and ip_set_finish turns the result into the final arrays. Fixed
 * cases cover merging, family separation and the ends of the address space, and a randomized test
 * compares membership with a plain scan over the same networks.
 */
#include "rules/ip_set.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rules/geo_index.hpp"

namespace vesk::rules {
namespace {

using common::IpAddr;
using common::IpNet;

IpNet net(std::string_view text) {
  auto n = common::parse_ip_net(text);
  EXPECT_TRUE(n.has_value()) << text;
  return *n;
}
IpAddr ip_set_ip(std::string_view text) {
  auto a = common::parse_ip_addr(text);
  EXPECT_TRUE(a.has_value()) << text;
  return *a;
}

IpSet build(const std::vector<std::string>& nets) {
  IpSetBuilder b;
  for (const auto& n : nets) ip_set_add(b, net(n));
  return ip_set_finish(b);
}

// The reference: membership as "inside any of the networks".
bool naive_contains(const std::vector<IpNet>& nets, const IpAddr& a) {
  return std::any_of(nets.begin(), nets.end(), [&](const IpNet& n) { return n.contains(a); });
}

// Checks the form a finished set must have: starts and ends of equal number, each range in order,
// and a gap of at least one address between neighbours, so that touching ranges have been merged.
// Capacity equal to size means no spare memory is kept.
void expect_canonical(const IpSet& s) {
  ASSERT_EQ(s.v4_starts.size(), s.v4_ends.size());
  ASSERT_EQ(s.v6_starts.size(), s.v6_ends.size());
  EXPECT_EQ(s.v4_starts.capacity(), s.v4_starts.size());
  EXPECT_EQ(s.v6_ends.capacity(), s.v6_ends.size());
  for (std::size_t i = 0; i < s.v4_starts.size(); ++i) {
    EXPECT_LE(s.v4_starts[i], s.v4_ends[i]);
    if (i > 0) {
      EXPECT_GT(s.v4_starts[i], std::uint64_t{s.v4_ends[i - 1]} + 1) << "ranges touch";
    }
  }
  for (std::size_t i = 0; i < s.v6_starts.size(); ++i) {
    EXPECT_LE(s.v6_starts[i], s.v6_ends[i]);
    if (i > 0) {
      EXPECT_GT(s.v6_starts[i], s.v6_ends[i - 1] + 1) << "ranges touch";
    }
  }
}

TEST(IpSet, BuilderMergesAscendingInputInPlace) {
  IpSetBuilder b;
  ip_set_add(b, net("10.0.0.0/8"));
  ip_set_add(b, net("10.1.0.0/16"));
  EXPECT_EQ(b.v4.size(), 1u);
  ip_set_add(b, net("11.0.0.0/8"));  // adjacent
  ASSERT_EQ(b.v4.size(), 1u);
  EXPECT_EQ(b.v4[0].first, ip_set_ip("10.0.0.0").to_u32());
  EXPECT_EQ(b.v4[0].second, ip_set_ip("11.255.255.255").to_u32());
  EXPECT_EQ(b.entry_count, 3u);
  const IpSet s = ip_set_finish(b);
  EXPECT_EQ(s.entry_count, 3u);
  EXPECT_EQ(s.v4_starts.size(), 1u);
}

TEST(IpSet, DescendingInputIsSortedByFinish) {
  IpSetBuilder b;
  ip_set_add(b, net("192.168.0.0/16"));
  ip_set_add(b, net("10.0.0.0/8"));
  // The lower network arrives second and cannot extend the last range, so both wait as separate
  // pairs until finish sorts them.
  EXPECT_EQ(b.v4.size(), 2u);
  const IpSet s = ip_set_finish(b);
  expect_canonical(s);
  EXPECT_TRUE(ip_set_contains(s, ip_set_ip("10.1.2.3")));
  EXPECT_TRUE(ip_set_contains(s, ip_set_ip("192.168.5.5")));
  EXPECT_FALSE(ip_set_contains(s, ip_set_ip("172.16.0.1")));
}

TEST(IpSet, FamiliesStayApart) {
  const IpSet v4only = build({"10.0.0.0/8", "0.0.0.0/0"});
  EXPECT_TRUE(ip_set_contains(v4only, ip_set_ip("10.0.0.1")));
  // An IPv4-mapped IPv6 address counts as IPv6 here, even though it embeds an address the set
  // holds. A caller that wants them treated alike has to convert first.
  EXPECT_FALSE(ip_set_contains(v4only, ip_set_ip("::ffff:10.0.0.1")));
  EXPECT_FALSE(ip_set_contains(v4only, ip_set_ip("::")));
  const IpSet v6only = build({"::ffff:0:0/96"});
  EXPECT_TRUE(ip_set_contains(v6only, ip_set_ip("::ffff:10.0.0.1")));
  EXPECT_FALSE(ip_set_contains(v6only, ip_set_ip("10.0.0.1")));
  const IpSet empty = build({});
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(ip_set_contains(empty, ip_set_ip("10.0.0.1")));
  EXPECT_FALSE(ip_set_contains(empty, ip_set_ip("::1")));
}

TEST(IpSet, EdgesOfTheAddressSpace) {
  struct Case {
    const char* name;
    std::vector<std::string> nets;
    std::vector<std::pair<const char*, bool>> probes;
  };
  const Case cases[] = {
      {"whole IPv4", {"0.0.0.0/0", "255.255.255.255/32"},
       {{"0.0.0.0", true}, {"255.255.255.255", true}, {"::", false}}},
      {"last IPv4 address then a lower network",
       {"255.255.255.255/32", "255.255.255.254/32", "0.0.0.0/32"},
       {{"255.255.255.254", true}, {"255.255.255.253", false}, {"0.0.0.0", true}, {"0.0.0.1", false}}},
      {"whole IPv6", {"::/0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"},
       {{"::", true}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true}, {"1.2.3.4", false}}},
      {"IPv6 upper half compares unsigned", {"8000::/1", "::1/128"},
       {{"8000::", true}, {"7fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"::1", true},
        {"::2", false}, {"ffff::", true}}},
      {"host bits ignored", {"10.1.2.3/8"}, {{"10.255.0.0", true}, {"11.0.0.0", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IpSet s = build(c.nets);
    expect_canonical(s);
    for (const auto& [addr, want] : c.probes) EXPECT_EQ(ip_set_contains(s, ip_set_ip(addr)), want) << addr;
  }
}

// Sets built from the same networks in every order (ascending, descending,
// shuffled, repeated, touching) agree with the naive range list.
TEST(IpSet, EveryOrderAgreesWithNaiveMembership) {
  // The fixed seed gives the same sequence of numbers on each run, so a failing round can be
  // repeated.
  std::mt19937_64 rng(20261216);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::vector<IpNet> nets;
    const int n = 1 + static_cast<int>(rng() % 40);  // both sides of the 20-pair threshold
    for (int i = 0; i < n; ++i) {
      if (rng() % 3 == 0) {
        std::array<std::uint8_t, 16> b{};
        b[0] = static_cast<std::uint8_t>(0xf0 | (rng() % 4));  // dense, so networks meet
        b[1] = static_cast<std::uint8_t>(rng() % 4);
        for (std::size_t k = 2; k < 16; ++k) b[k] = static_cast<std::uint8_t>(rng());
        // Prefix lengths run from 6 to 128. The first byte is 0xf0 to 0xf3, whose top six bits
        // agree, so a /6 covers every IPv6 address made here.
        nets.push_back(*IpNet::make(IpAddr::v6(b), static_cast<std::uint8_t>(6 + rng() % 123)));
      } else {
        const auto a = static_cast<std::uint32_t>(0x0a000000u | (rng() & 0x0003ffffu));
        nets.push_back(*IpNet::make(IpAddr::v4(a), static_cast<std::uint8_t>(14 + rng() % 19)));
      }
      if (rng() % 5 == 0) nets.push_back(nets.back());  // repeated
      if (rng() % 5 == 0 && nets.back().addr().is_v4()) {
        // A touching neighbour of the same size just after the last one.
        const IpNet& last = nets.back();
        const std::uint32_t next = last.last().to_u32() + 1;
        if (next != 0)
          if (auto t = IpNet::make(IpAddr::v4(next), last.prefix_len())) nets.push_back(*t);
      }
    }
    std::vector<IpNet> asc = nets;
    std::sort(asc.begin(), asc.end(),
              [](const IpNet& a, const IpNet& b) { return a.network() < b.network(); });
    std::vector<IpNet> desc(asc.rbegin(), asc.rend());
    std::vector<IpNet> shuffled = nets;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);

    std::vector<IpAddr> probes;
    for (const IpNet& net : nets) {
      probes.push_back(net.network());
      probes.push_back(net.last());
      if (net.addr().is_v4()) {
        // Errors are likeliest at the edges, so the addresses just outside each network are tried
        // as well as its first and last. They may still lie in another network, which is why the
        // expected answer comes from naive_contains.
        probes.push_back(IpAddr::v4(net.network().to_u32() - 1));
        probes.push_back(IpAddr::v4(net.last().to_u32() + 1));
        probes.push_back(net.last().to_ipv6_mapped());
      }
    }
    for (int i = 0; i < 50; ++i)
      probes.push_back(IpAddr::v4(static_cast<std::uint32_t>(0x0a000000u | (rng() & 0x0003ffffu))));

    for (const auto* order : {&nets, &asc, &desc, &shuffled}) {
      IpSetBuilder b;
      for (const IpNet& net : *order) ip_set_add(b, net);
      const IpSet s = ip_set_finish(b);
      expect_canonical(s);
      // Repeated networks count each time, so the count is the same in every order.
      EXPECT_EQ(s.entry_count, order->size());
      for (const IpAddr& a : probes)
        ASSERT_EQ(ip_set_contains(s, a), naive_contains(nets, a)) << a.to_string();
    }
  }
}

TEST(GeoIndex, LookupsUpperCaseCodesAndGiveFreshEmptySets) {
  CountryIndex countries;
  countries["CN"] = std::make_shared<const IpSet>(build({"1.0.1.0/24"}));
  const IpSetPtr cn = country_index_lookup(countries, "cn");
  // This compares pointers: the index hands out the stored set itself, not an equal copy.
  EXPECT_EQ(cn, countries["CN"]);
  EXPECT_EQ(country_index_lookup(countries, "Cn"), countries["CN"]);
  countries["ABCDEFGH"] = std::make_shared<const IpSet>(build({"192.0.2.0/24"}));
  EXPECT_EQ(country_index_lookup(countries, "abcdefghij"), countries["ABCDEFGH"]) << "compared on the first 8";
  countries.erase("ABCDEFGH");
  // "ABCDEFGH" was erased first, so the size check below expects just "CN" and proves that a miss
  // inserts nothing. Holding zz during the second lookup keeps its address from being reused,
  // which makes the pointer comparison meaningful.
  const IpSetPtr zz = country_index_lookup(countries, "zz");
  ASSERT_NE(zz, nullptr);
  EXPECT_TRUE(zz->empty());
  EXPECT_NE(zz, country_index_lookup(countries, "zz")) << "each miss gives its own set";
  EXPECT_EQ(countries.size(), 1u);

  AsnIndex asns;
  asns[13335] = std::make_shared<const IpSet>(build({"1.1.1.0/24"}));
  EXPECT_EQ(asn_index_lookup(asns, 13335), asns[13335]);
  // An unknown number gives an empty set and not null, so callers can test membership without a
  // null check.
  const IpSetPtr none = asn_index_lookup(asns, 1);
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace vesk::rules
