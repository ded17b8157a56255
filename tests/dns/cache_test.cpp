/*
 * Exercises a DNS cache that keeps IPv4 and IPv6 results under one name, each with its own expiry,
 * plus a reverse map from address to name. Time comes from a clock value the tests advance
 * themselves, so expiry is checked to the second without waiting. Most tests write one family at a
 * time through the fixture, move the clock and read back through the forward, reverse or listing
 * calls. The last test repeats this with random steps against a simple model of the same rules. A
 * deadline equal to the current time counts as expired throughout.
 */
#include "dns/cache.hpp"

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/alloc_counter.hpp"
#include "support/log_capture.hpp"

namespace vesk::dns {
namespace {

using namespace std::chrono_literals;
using common::IpAddr;
using Kind = CachedFamily::Kind;

// The parse result is dereferenced unchecked, so the text must be a valid address.
IpAddr cache_ip(std::string_view s) { return *common::parse_ip_addr(s); }
std::vector<IpAddr> ips(std::initializer_list<std::string_view> l) {
  std::vector<IpAddr> v;
  for (auto s : l) v.push_back(cache_ip(s));
  return v;
}
SharedText label(std::string s) { return std::make_shared<const std::string>(std::move(s)); }
// Copies any range of addresses into a vector, so that results of different types can be compared
// with ips().
template <class R>
std::vector<IpAddr> vec(const R& r) {
  return {r.begin(), r.end()};
}

// A cache on a clock the test moves by hand.
struct Fixture {
  // Declared before the cache because members are built in this order and the cache's clock reads
  // it. That clock captures `this`, so a fixture must not be copied or moved.
  DnsCache::Clock::time_point t{std::chrono::hours(1)};
  DnsCache cache;
  explicit Fixture(std::size_t fwd = kForwardShardLimit, std::size_t rev = kReverseShardLimit)
      : cache([this] { return t; }, fwd, rev) {}
  // Writes the IPv4 part alone. Kind 0 goes with addresses, and negative answers pass an empty
  // list and one of the kCacheKind constants.
  void v4(std::string_view n, std::vector<IpAddr> a, std::chrono::nanoseconds ttl, std::uint8_t kind = 0) {
    cache.merge_family(n, QueryFamilies::ipv4(), a, ttl, kind, label("up"));
  }
  void v6(std::string_view n, std::vector<IpAddr> a, std::chrono::nanoseconds ttl, std::uint8_t kind = 0) {
    cache.merge_family(n, QueryFamilies::ipv6(), a, ttl, kind, label("up"));
  }
};

TEST(DnsCacheTest, FamiliesKeepTheirOwnExpiry) {
  Fixture f;
  f.v4("a.test", ips({"1.1.1.1"}), 300s);
  // IPv4 was written with 300 s, so it has 200 s left when IPv6 is added with 60 s. The second
  // write must not extend or shorten the first.
  f.t += 100s;
  f.v6("a.test", ips({"::1"}), 60s);
  auto r = f.cache.get_fresh("a.test");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->ipv4 && r->ipv6);
  EXPECT_EQ(r->ipv4->kind, Kind::Addresses);
  EXPECT_EQ(r->ipv4->remaining, 200s);
  EXPECT_EQ(r->ipv6->remaining, 60s);
  EXPECT_EQ(vec(r->addresses), ips({"1.1.1.1", "::1"}));
  // The smaller of the two remaining times, so a caller that uses the whole result does not hold
  // it past either part.
  EXPECT_EQ(r->min_remaining, 60s);

  f.t += 60s;  // IPv6 part expired, IPv4 still fresh
  r = f.cache.get_fresh("a.test");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ipv6);
  EXPECT_EQ(vec(r->addresses), ips({"1.1.1.1"}));

  // Once IPv4 has expired, an IPv6 write drops its addresses and bit.
  f.t += 200s;
  // The clock is now 360 s past the IPv4 write, which lived 300 s. The merge therefore starts from
  // an entry whose old IPv4 part is dead weight.
  f.v6("a.test", ips({"::2"}), 60s);
  auto live = f.cache.live_entries();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].entry.families, QueryFamilies::kIpv6);
  EXPECT_EQ(live[0].entry.addresses, ips({"::2"}));
  r = f.cache.get_fresh("a.test");
  EXPECT_FALSE(r->ipv4);
}

TEST(DnsCacheTest, KeepAndReplaceRules) {
  struct Case {
    const char* name;
    std::vector<IpAddr> first;
    std::uint8_t first_kind;
    std::vector<IpAddr> second;
    std::uint8_t second_kind;
    std::chrono::seconds gap;  // between the writes; the first lives 100 s
    Kind want;
    std::vector<IpAddr> want_addrs;
    std::chrono::seconds want_remaining;  // of the IPv4 part, read right after the second write
  };
  // A fresh NXDOMAIN or address part is kept when a NODATA answer arrives, and in the other cases
  // the new answer wins. Kept addresses go on with their own time, 100 - 10 = 90 s, while replaced
  // ones start at the new 500 s. The row with a 100 s gap sits exactly on the deadline, so the old
  // part no longer protects itself.
  const Case cases[] = {
      {"nxdomain kept against nodata", {}, kCacheKindNxDomain, {}, kCacheKindNoData, 10s, Kind::NxDomain, {}, 0s},
      {"addresses kept against nodata", ips({"1.2.3.4"}), 0, {}, kCacheKindNoData, 10s, Kind::Addresses,
       ips({"1.2.3.4"}), 90s},
      {"addresses replace nxdomain", {}, kCacheKindNxDomain, ips({"5.6.7.8"}), 0, 10s, Kind::Addresses,
       ips({"5.6.7.8"}), 500s},
      {"addresses replace addresses", ips({"1.2.3.4"}), 0, ips({"5.6.7.8"}), 0, 10s, Kind::Addresses,
       ips({"5.6.7.8"}), 500s},
      {"nxdomain replaces addresses", ips({"1.2.3.4"}), 0, {}, kCacheKindNxDomain, 10s, Kind::NxDomain, {}, 0s},
      {"nodata replaces nodata", {}, kCacheKindNoData, {}, kCacheKindNoData, 10s, Kind::NoData, {}, 0s},
      {"stale nxdomain replaced by nodata", {}, kCacheKindNxDomain, {}, kCacheKindNoData, 100s, Kind::NoData, {},
       0s},
      {"stale addresses replaced by nodata", ips({"1.2.3.4"}), 0, {}, kCacheKindNoData, 150s, Kind::NoData, {}, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.v4("k.test", c.first, 100s, c.first_kind);
    f.t += c.gap;
    f.v4("k.test", c.second, 500s, c.second_kind);
    auto r = f.cache.get_fresh("k.test");
    ASSERT_TRUE(r && r->ipv4);
    EXPECT_EQ(r->ipv4->kind, c.want);
    EXPECT_EQ(vec(r->ipv4->addresses), c.want_addrs);
    // A result with only a negative part has no addresses and reports 0 here, even while that part
    // is fresh.
    EXPECT_EQ(r->min_remaining, c.want_remaining);
  }
}

TEST(DnsCacheTest, KeptNegativePartExpiresOnItsOwnTime) {
  Fixture f;
  f.v4("n.test", {}, 100s, kCacheKindNxDomain);
  f.t += 50s;
  // This answer is refused, and its long TTL must not be lent to the part that stays.
  f.v4("n.test", {}, 1000s, kCacheKindNoData);
  f.t += 50s;  // the kept part's expiry, not the refused answer's
  EXPECT_FALSE(f.cache.get_fresh("n.test"));
}

TEST(DnsCacheTest, OtherFamilyCarriedWithItsKind) {
  Fixture f;
  f.v6("c.test", {}, 100s, kCacheKindNxDomain);
  // The repeated address is stored once, in the order of first appearance. The IPv6 part written
  // before it is carried over with its kind, even though it has no addresses to show for it.
  f.v4("c.test", ips({"1.1.1.1", "1.1.1.1", "2.2.2.2"}), 50s);
  auto r = f.cache.get_fresh("C.Test");
  ASSERT_TRUE(r && r->ipv4 && r->ipv6);
  EXPECT_EQ(r->ipv6->kind, Kind::NxDomain);
  EXPECT_EQ(vec(r->ipv4->addresses), ips({"1.1.1.1", "2.2.2.2"}));
  EXPECT_EQ(r->min_remaining, 50s);
}

TEST(DnsCacheTest, MixedCaseSharesOneEntry) {
  Fixture f;
  f.v4("WwW.Example.COM", ips({"1.1.1.1"}), 60s);
  f.v6("www.example.com", ips({"::1"}), 60s);
  auto r = f.cache.get_fresh("www.EXAMPLE.com");
  ASSERT_TRUE(r);
  EXPECT_EQ(vec(r->addresses), ips({"1.1.1.1", "::1"}));
  ASSERT_EQ(f.cache.live_entries().size(), 1u);
  // The stored name is lower case although the first write was mixed, and the reverse lookup below
  // gives the same form.
  EXPECT_EQ(*f.cache.live_entries()[0].name, "www.example.com");
  EXPECT_EQ(*f.cache.reverse_get(cache_ip("1.1.1.1")), "www.example.com");
}

TEST(DnsCacheTest, ClearEmptiesBothSides) {
  Fixture f;
  f.cache.clear();  // an empty cache
  // Many names are used because entries are spread over shards by hash, and clearing one shard
  // would not be enough.
  for (int i = 0; i < 40; ++i) f.v4("n" + std::to_string(i) + ".test", ips({"10.0.0." + std::to_string(i)}), 60s);
  f.v6("n0.test", ips({"::2"}), 60s);
  f.cache.clear();
  EXPECT_TRUE(f.cache.live_entries().empty());
  EXPECT_FALSE(f.cache.get_fresh("n0.test"));
  EXPECT_EQ(f.cache.reverse_get(cache_ip("10.0.0.7")), nullptr);
  EXPECT_EQ(f.cache.reverse_get(cache_ip("::2")), nullptr);
  // The cache must still accept writes after being cleared.
  f.v4("again.test", ips({"1.2.3.4"}), 60s);
  EXPECT_TRUE(f.cache.get_fresh("again.test"));
}

TEST(DnsCacheTest, ExpiredEntryIsRemovedOnRead) {
  Fixture f;
  f.v4("e.test", ips({"1.1.1.1"}), 10s);
  f.v6("e.test", {}, 20s, kCacheKindNoData);
  // IPv4 ran out 10 s ago and IPv6 reaches its deadline at this very moment, so no part is left
  // and the name must read as absent.
  f.t += 20s;
  EXPECT_EQ(f.cache.live_entries().size(), 0u);
  EXPECT_FALSE(f.cache.get_fresh("e.test"));
}

TEST(DnsCacheTest, PurgeAndListDropsOnlyEntriesWithNoFreshFamily) {
  Fixture f;
  f.v4("gone.test", ips({"1.1.1.1"}), 10s);
  f.v4("half.test", ips({"2.2.2.2"}), 60s);
  f.v6("half.test", ips({"::2"}), 10s);
  f.v6("nodata.test", {}, 60s, kCacheKindNoData);
  // Kept so that the clock can be set back later, which tells a removed entry from one that is
  // merely expired.
  const auto start = f.t;
  f.t += 10s;  // a deadline equal to now is past
  auto listed = f.cache.purge_and_list(f.t);
  // The listing order is not relied on, so the entries are looked up by name.
  std::map<std::string, CacheEntry> by_name;
  for (auto& e : listed) by_name.emplace(*e.name, e.entry);
  ASSERT_EQ(by_name.size(), 2u);
  // The copy is the whole entry; which parts are valid is the reader's call.
  EXPECT_EQ(by_name.at("half.test").addresses, ips({"2.2.2.2", "::2"}));
  EXPECT_TRUE(by_name.contains("nodata.test"));
  // Removed, not hidden: with the clock set back the entry is still gone.
  f.t = start;
  EXPECT_FALSE(f.cache.get_fresh("gone.test"));
  EXPECT_TRUE(f.cache.get_fresh("half.test"));
  // The time is passed in and decides expiry on its own: the fixture's clock still stands at the
  // start, yet an hour ahead nothing is left.
  EXPECT_TRUE(f.cache.purge_and_list(f.t + 1h).empty());
}

TEST(DnsCacheTest, ReverseEntriesCappedAtTenMinutes) {
  Fixture f;
  f.v4("long.test", ips({"9.9.9.9", "9.9.9.9"}), 3600s);
  // The reverse entry lives 600 s at most, whatever the TTL. It is still there at 599 s and gone
  // at 600 s, while the forward entry keeps its full 3600 s.
  f.t += 599s;
  ASSERT_TRUE(f.cache.reverse_get(cache_ip("9.9.9.9")));
  f.t += 1s;
  EXPECT_FALSE(f.cache.reverse_get(cache_ip("9.9.9.9")));
  EXPECT_TRUE(f.cache.get_fresh("long.test"));
  // Now 3599 s after the write, one second before the forward entry ends.
  f.t += 2999s;
  EXPECT_TRUE(f.cache.get_fresh("long.test"));
  // A short TTL keeps its own length; the latest name wins.
  f.v4("one.test", ips({"8.8.8.8"}), 30s);
  // Both names map to the same address, and the reverse map holds one name per address.
  f.v4("two.test", ips({"8.8.8.8"}), 30s);
  EXPECT_EQ(*f.cache.reverse_get(cache_ip("8.8.8.8")), "two.test");
  f.t += 30s;
  EXPECT_FALSE(f.cache.reverse_get(cache_ip("8.8.8.8")));
}

// Names that share shard 0, found by the shard hash itself.
std::vector<std::string> names_in_shard(std::size_t shard, std::size_t n) {
  std::vector<std::string> out;
  // Tries numbered names until enough of them fall in the wanted shard. The index must be one the
  // hash can return, below 16, or the search would find nothing to stop it.
  for (int i = 0; out.size() < n; ++i) {
    std::string s = "host" + std::to_string(i) + ".test";
    // The hash takes bytes, hence the cast. The names are already lower case, the form in which
    // the cache stores them, so the index found here matches the cache's own.
    if (cache_shard_index({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}) == shard) out.push_back(s);
  }
  return out;
}

TEST(DnsCacheTest, EvictsLeastRecentlyUsedOfTheShard) {
  Fixture f;
  // One name more than a shard holds, all in the same shard, so that exactly one eviction is
  // forced.
  auto names = names_in_shard(3, kForwardShardLimit + 1);
  for (std::size_t i = 0; i < kForwardShardLimit; ++i) f.v4(names[i], ips({"1.0.0.1"}), 60s);
  ASSERT_TRUE(f.cache.get_fresh(names[0]));  // read: no longer the oldest
  // The shard is full at this point. Since names[0] was just read, names[1] is the one used
  // longest ago and has to go.
  f.v4(names[kForwardShardLimit], ips({"1.0.0.1"}), 60s);
  EXPECT_TRUE(f.cache.get_fresh(names[0]));
  EXPECT_FALSE(f.cache.get_fresh(names[1]));
  EXPECT_EQ(f.cache.live_entries().size(), kForwardShardLimit);
}

TEST(DnsCacheTest, ShardHashIsFnv1a) {
  // FNV-1a 32 of "a" is 0xE40C292C; of the empty input the offset basis.
  const std::uint8_t a[] = {'a'};
  // The shard is the low four bits of the hash, which makes 16 shards: 0xE40C292C ends in C.
  EXPECT_EQ(cache_shard_index(a), 0xCu);
  EXPECT_EQ(cache_shard_index({}), 0x811C9DC5u & 0xF);
}

TEST(DnsCacheTest, RefusesAnythingButOneFamily) {
  Fixture f;
  // Created before the writes, because it has to be in place when the warnings are logged.
  test::LogCapture logs("warn");
  // Two families at once and no family at all are both refused, as one expiry and kind could not
  // be assigned to a part.
  for (QueryFamilies bad : {QueryFamilies::both(), QueryFamilies{}}) {
    f.cache.merge_family("x.test", bad, ips({"1.1.1.1"}), 60s, 0, label("up"));
  }
  // A refused merge leaves no trace in either direction, forward or reverse.
  EXPECT_FALSE(f.cache.get_fresh("x.test"));
  EXPECT_FALSE(f.cache.reverse_get(cache_ip("1.1.1.1")));
  EXPECT_TRUE(logs.contains(
      "merge_family requires a single family (IPV4/IPV6), got QueryFamilies(IPV4 | IPV6); refusing to merge"));
  EXPECT_TRUE(logs.contains("got QueryFamilies(0x0); refusing to merge"));
}

TEST(DnsCacheTest, StoreAnswerSkipsFailedAndKeepsLabel) {
  Fixture f;
  LookupAnswer a{"tls://dns.test", FamilyAnswer{FamilyAnswer::Kind::Addresses, ips({"1.1.1.1"}), 30s},
                 FamilyAnswer{FamilyAnswer::Kind::Failed, {}, 0s}};
  // The failed IPv6 half is skipped, so it is absent from the entry and not recorded as a negative
  // answer.
  f.cache.store_answer("s.test", a);
  auto r = f.cache.get_fresh("s.test");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ipv4);
  EXPECT_FALSE(r->ipv6);
  EXPECT_EQ(*f.cache.live_entries()[0].entry.label, "tls://dns.test");

  // Here the IPv4 half is missing altogether, and only the IPv6 half is merged.
  LookupAnswer neg{"8.8.8.8", std::nullopt, FamilyAnswer{FamilyAnswer::Kind::NxDomain, {}, 30s}};
  f.cache.store_answer("s.test", neg);
  r = f.cache.get_fresh("s.test");
  ASSERT_TRUE(r && r->ipv6);
  EXPECT_EQ(r->ipv6->kind, Kind::NxDomain);
  // The label belongs to the whole entry, so the latest write replaces the one set before.
  EXPECT_EQ(*f.cache.live_entries()[0].entry.label, "8.8.8.8");
}

TEST(DnsCacheTest, FreshAddressesFilter) {
  Fixture f;
  f.v4("f.test", ips({"1.1.1.1"}), 10s);
  f.v6("f.test", ips({"::1"}), 100s);
  auto live = f.cache.live_entries();
  ASSERT_EQ(live.size(), 1u);
  // Works on a copied entry and a time given by the caller, without asking the cache or its clock.
  EXPECT_EQ(DnsCache::fresh_addresses(live[0].entry, f.t), ips({"1.1.1.1", "::1"}));
  EXPECT_EQ(DnsCache::fresh_addresses(live[0].entry, f.t + 10s), ips({"::1"}));
}

TEST(DnsCacheTest, HitAllocatesNothing) {
  Fixture f;
  f.v4("hot.test", ips({"1.1.1.1", "1.1.1.2"}), 60s);
  f.v6("hot.test", ips({"::1", "::2"}), 60s);
  std::optional<CacheRead> r;
  // Done before counting starts, so that setting up the result object is not charged to the read.
  r.emplace();
  // The name is given in mixed case on purpose: folding it to lower case must not allocate either.
  const auto n = test::allocations_during([&] { r = f.cache.get_fresh("HOT.test"); });
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->addresses.size(), 4u);
}

// The sharded cache against one plain map holding what each name's entry
// should read as, under random writes, reads and clock steps. Limits are
// large enough that nothing is evicted.
TEST(DnsCacheTest, MatchesOneMapModel) {
  // What one family of a name should hold. A part with `present` unset is as good as one past its
  // expiry.
  struct Part {
    bool present = false;
    DnsCache::Clock::time_point expiry;
    std::uint8_t kind = 0;
    std::vector<IpAddr> addrs;
  };
  struct Model {
    // Index 0 is IPv4 and index 1 is IPv6, so 1 - fam gives the other family.
    Part p[2];
  };
  Fixture f;
  std::map<std::string, Model> model;
  // The fixed seed gives the same sequence on every run, so a failing step number can be
  // reproduced.
  std::mt19937 rng(12345);
  const std::vector<std::string> names = {"a.test", "B.test", "c.TEST", "d.test", "e.test", "f.test"};
  const std::vector<IpAddr> pool4 = ips({"1.1.1.1", "1.1.1.2", "1.1.1.3"});
  const std::vector<IpAddr> pool6 = ips({"::1", "::2", "::3"});
  // The cache ignores case, so the model's keys are folded too. The cast matters because tolower
  // must not be given a negative char.
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (int step = 0; step < 5000; ++step) {
    const std::string& name = names[rng() % names.size()];
    // Out of ten values, 0 to 4 write, 5 to 8 read and 9 moves the clock.
    const int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      const int fam = static_cast<int>(rng() % 2);
      // Here 0 means addresses, 1 NODATA and 2 NXDOMAIN. The address list stays empty unless the
      // kind is 0, and the draws may repeat an address to test the removal of duplicates.
      const std::uint8_t kind = static_cast<std::uint8_t>(rng() % 3);
      std::vector<IpAddr> addrs;
      if (kind == 0)
        for (int i = 0, n = 1 + static_cast<int>(rng() % 3); i < n; ++i)
          addrs.push_back((fam == 0 ? pool4 : pool6)[rng() % 3]);
      const auto ttl = std::chrono::seconds(1 + rng() % 30);
      f.cache.merge_family(name, fam == 0 ? QueryFamilies::ipv4() : QueryFamilies::ipv6(), addrs, ttl, kind,
                           label("m"));
      Model& m = model[lower(name)];
      Part& self = m.p[fam];
      Part& other = m.p[1 - fam];
      const bool self_fresh = self.present && f.t < self.expiry;
      // A write also throws away the other family if it has expired, as the cache does when it
      // merges.
      if (!(other.present && f.t < other.expiry)) other = Part{};
      // The keep rule: NODATA does not replace a fresh NXDOMAIN or fresh addresses, and the old
      // expiry stays as it was.
      if (self_fresh && addrs.empty() && kind == 1 && (self.kind == 2 || !self.addrs.empty())) {
        self.kind = self.addrs.empty() ? 2 : 0;
      } else {
        std::vector<IpAddr> uniq;
        for (auto& a : addrs)
          if (std::find(uniq.begin(), uniq.end(), a) == uniq.end()) uniq.push_back(a);
        self = Part{true, f.t + ttl, kind, uniq};
      }
    } else if (op < 9) {
      auto r = f.cache.get_fresh(name);
      auto it = model.find(lower(name));
      bool any = false;
      if (it != model.end())
        for (auto& p : it->second.p) any |= p.present && f.t < p.expiry;
      ASSERT_EQ(r.has_value(), any) << "step " << step;
      if (!any) {
        // A read that finds nothing fresh removes the entry from the cache, so the model forgets
        // the name as well.
        if (it != model.end()) model.erase(it);
        continue;
      }
      for (int fam = 0; fam < 2; ++fam) {
        const Part& p = it->second.p[fam];
        const auto& got = fam == 0 ? r->ipv4 : r->ipv6;
        const bool fresh = p.present && f.t < p.expiry;
        ASSERT_EQ(got.has_value(), fresh) << "step " << step;
        if (!fresh) continue;
        // The order is compared too, which checks that duplicates are dropped from behind the
        // first occurrence.
        EXPECT_EQ(vec(got->addresses), p.addrs) << "step " << step;
        const Kind want = !p.addrs.empty() ? Kind::Addresses : p.kind == 2 ? Kind::NxDomain : Kind::NoData;
        EXPECT_EQ(got->kind, want) << "step " << step;
      }
    } else {
      // Steps of 0 to 7 s against TTLs of 1 to 30 s let parts expire one by one, so entries with
      // one fresh and one expired family come up as well.
      f.t += std::chrono::seconds(rng() % 8);
    }
  }
}

}  // namespace
}  // namespace vesk::dns
