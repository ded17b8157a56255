// The load-balance group: round-robin positions, consistent hashing by site
// (checked against a plain transcription of the jump hash), the UDP
// failure texts, and the status answers.
#include "proxy/group/load_balance_group.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "group_fakes.hpp"
#include "proxy/group/registrable_domain.hpp"
#include "support/async_test.hpp"

namespace vesk::proxy {
namespace {

using common::Metadata;
using test::member;
using test::Member;

// The groups are built with this URL and StatusAnswers queries the same one, so both sides of the
// per-URL delay check agree.
constexpr const char* kLoadBalanceGroupUrl = "http://probe.test/generate_204";

// A member's name is "m" plus its index. The hashing tests rely on this to turn a bucket number
// into a name and back.
std::vector<Member> load_balance_group_members(int n) {
  std::vector<Member> out;
  for (int i = 0; i < n; ++i) out.push_back(member("m" + std::to_string(i)));
  return out;
}

// A null pick becomes "(none)", so a group that finds nobody fails the comparison with readable
// text instead of dereferencing null.
std::string load_balance_group_name_of(const common::OutboundProxyPtr& p) { return p ? std::string(p->name()) : "(none)"; }

Metadata load_balance_group_to_host(const char* host) {
  Metadata m;
  m.host = common::ShortText(host);
  m.destinationPort = 443;
  return m;
}

LoadBalanceGroup group(const std::vector<Member>& ms, LoadBalanceStrategy s) {
  return LoadBalanceGroup({.name = "lb", .members = test::sources(ms), .test_url = kLoadBalanceGroupUrl, .expected_status = {}, .strategy = s});
}

// The published algorithm, written out independently of the group's code.
std::int32_t reference_jump(std::uint64_t key, std::int32_t num_buckets) {
  // b holds the last bucket the key landed in and j the next candidate. The loop ends once j
  // passes the last bucket, so b is the answer.
  std::int64_t b = -1;
  std::int64_t j = 0;
  while (j < num_buckets) {
    b = j;
    // The multiplication is meant to wrap modulo 2^64, which unsigned arithmetic guarantees.
    key = key * 2862933555777941757ULL + 1;
    // The shift leaves 31 bits, so the divisor runs from 1 to 2^31 and is never zero. The ratio is
    // therefore at least 1 and j at least b + 1: the loop moves forward on each pass, and with one
    // bucket it stops after the first pass with b = 0.
    j = static_cast<std::int64_t>((b + 1) * (double(1LL << 31) / double((key >> 33) + 1)));
  }
  return static_cast<std::int32_t>(b);
}

TEST(JumpHash, MatchesTheReferenceAndMovesOnlyToNewBuckets) {
  // A fixed seed makes the 20000 keys the same on each run, so a failure can be reproduced from
  // the printed key and bucket count.
  std::uint64_t key = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 20000; ++i) {
    key = key * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 10 bits give 0 to 1023, so n covers 1 to 1024 and is never zero.
    const auto n = static_cast<std::int32_t>(1 + (key >> 54));
    ASSERT_EQ(jump_consistent_hash(key, n), reference_jump(key, n)) << key << " " << n;
    // Growing by one bucket moves a key only into the new bucket.
    const auto grown = jump_consistent_hash(key, n + 1);
    // Buckets are numbered from 0, so growing from n to n + 1 adds exactly the bucket numbered n.
    ASSERT_TRUE(grown == jump_consistent_hash(key, n) || grown == n);
  }
  EXPECT_EQ(jump_consistent_hash(12345, 1), 0);
}

TEST(Fnv1a, KnownValues) {
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
}

TEST(ConsistentHashKey, Cases) {
  struct Case {
    const char* host;
    std::optional<const char*> ip;
    const char* key;
  };
  const Case cases[] = {
      {"www.Example.COM", std::nullopt, "example.com"},
      {"a.b.example.co.uk", std::nullopt, "example.co.uk"},
      {"example.com.", std::nullopt, "example.com"},
      {"10.1.2.3", "10.9.9.9", "10.1.2.3"},
      {"::1", std::nullopt, "::1"},
      {"localhost", "127.0.0.1", "127.0.0.1"},
      {"co.uk", std::nullopt, ""},
      {"host:with:colons", "192.0.2.7", "192.0.2.7"},
      {"", "2001:db8::1", "2001:db8::1"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Metadata m = load_balance_group_to_host(c.host);
    // The parse result is dereferenced unchecked, so the ip column may hold only valid address
    // literals.
    if (c.ip) m.destinationIP = *common::parse_ip_addr(*c.ip);
    EXPECT_EQ(consistent_hash_key(m), c.key);
  }
}

TEST(LoadBalance, RoundRobinMovesOnDialsAndTouchesOnly) {
  auto ms = load_balance_group_members(3);
  auto g = group(ms, LoadBalanceStrategy::RoundRobin);
  std::vector<std::string> seen;
  // Four picks over three members use counter values 0 to 3, and 3 % 3 = 0 wraps back to m0.
  for (int i = 0; i < 4; ++i) seen.push_back(load_balance_group_name_of(g.pick({}, false, true)));
  EXPECT_EQ(seen, (std::vector<std::string>{"m0", "m1", "m2", "m0"}));
  // Without the touch flag the counter stays.
  EXPECT_EQ(load_balance_group_name_of(g.unwrap({}, false)), "m1");
  // Asked twice on purpose: the counter is 4 after the picks and 4 % 3 = 1, so a call that
  // advanced it would show m2 here.
  EXPECT_EQ(load_balance_group_name_of(g.unwrap({}, false)), "m1");
  // The four picks moved the position but are not counted as uses; the two touched unwraps below
  // are.
  EXPECT_EQ(g.use_count(), 0u);
  EXPECT_EQ(load_balance_group_name_of(g.unwrap({}, true)), "m1");
  EXPECT_EQ(load_balance_group_name_of(g.unwrap({}, true)), "m2");
  EXPECT_EQ(g.use_count(), 2u);
  // A dead member is skipped; positions shift over the rest (counter 6).
  ms[1].measured(0);
  // With m1 dead the position is taken over the two live members m0 and m2: 6 % 2 = 0 gives m0,
  // then 7 % 2 = 1 gives m2.
  EXPECT_EQ(load_balance_group_name_of(g.pick({}, false, true)), "m0");
  EXPECT_EQ(load_balance_group_name_of(g.pick({}, false, true)), "m2");
}

TEST(LoadBalance, ConsistentHashingKeepsASiteOnOneMember) {
  auto ms = load_balance_group_members(7);
  auto g = group(ms, LoadBalanceStrategy::ConsistentHashing);
  const auto a = g.pick(load_balance_group_to_host("a.example.com"), false, true);
  EXPECT_EQ(g.pick(load_balance_group_to_host("b.example.com"), false, true), a);
  EXPECT_EQ(g.pick(load_balance_group_to_host("example.com"), false, true), a);
  // Recomputes the choice from the outside: the re-hash number is added to the key's hash before
  // the jump. The bucket count stays 7, the full member list, so a dead member does not shift the
  // others.
  const auto expected_index = [&](std::string_view key, int rehash) {
    return "m" + std::to_string(jump_consistent_hash(fnv1a_64(key) + rehash, 7));
  };
  EXPECT_EQ(load_balance_group_name_of(a), expected_index("example.com", 0));
  EXPECT_EQ(load_balance_group_name_of(g.pick(load_balance_group_to_host("10.0.0.1"), false, true)), expected_index("10.0.0.1", 0));
  EXPECT_EQ(load_balance_group_name_of(g.pick(Metadata{}, false, true)), expected_index("", 0));

  // The hashed member dead: the next re-hash that lands on a live one.
  const std::string first = expected_index("example.com", 0);
  // Dropping the leading "m" turns the name back into an index into ms.
  ms[std::stoi(first.substr(1))].measured(0);
  std::string want;
  // Starts at 1 because attempt 0 is the hash that hit the dead member. Only that member is dead,
  // so the first different name is a live one. If no attempt finds one, want stays empty and the
  // check below fails.
  for (int r = 1; r < kMaxRehash && want.empty(); ++r)
    if (auto n = expected_index("example.com", r); n != first) want = n;
  EXPECT_EQ(load_balance_group_name_of(g.pick(load_balance_group_to_host("www.example.com"), false, true)), want);

  // Only one live member, far from every hash: the first usable one.
  for (auto& m : ms) m.measured(0);
  // A non-zero delay brings the member back to life, where 0 marks it dead.
  ms[5].measured(10);
  EXPECT_EQ(load_balance_group_name_of(g.pick(load_balance_group_to_host("example.com"), false, true)), "m5");
}

class LoadBalanceDial : public vesk::test::AsyncTest {
 protected:
  // Shared by the dials of one test; gtest builds a new fixture for each test.
  common::DialContext ctx_;
};

// Two different failures are told apart: live members without UDP give an error naming the group,
// while no live member at all gives NoProxyAvailable, for UDP and TCP alike.
TEST_F(LoadBalanceDial, UdpFailuresTellWhy) {
  auto ms = load_balance_group_members(2);
  for (auto& m : ms) m.adapter->udp = false;
  auto g = group(ms, LoadBalanceStrategy::RoundRobin);
  Metadata udp;
  udp.network = common::Network::Udp;
  auto r = run(g.dial_udp(udp, ctx_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Not supported: load-balance lb: no alive member can carry UDP");
  EXPECT_FALSE(g.support_udp({}));
  // The members still lack UDP, so this also shows that having nobody alive is reported ahead of
  // missing UDP support.
  for (auto& m : ms) m.measured(0);
  r = run(g.dial_udp(udp, ctx_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), common::ProxyErrorKind::NoProxyAvailable);
  EXPECT_EQ(r.error().to_string(), "no proxy available");
  auto t = run(g.dial_tcp(Metadata{}, ctx_));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string(), "no proxy available");
  // Two UDP dials and one TCP dial: a dial counts as a use even when it fails, and the support_udp
  // query adds nothing.
  EXPECT_EQ(g.use_count(), 3u);
}

TEST(LoadBalance, StatusAnswers) {
  auto ms = load_balance_group_members(4);
  auto g = group(ms, LoadBalanceStrategy::RoundRobin);
  EXPECT_EQ(g.last_delay(), 0);
  ms[0].measured(0);
  ms[1].measured(0);
  ms[1].proxy->health().set_alive(true);  // alive with a delay of 0 on record
  ms[2].measured(90);
  ms[3].measured(40);
  ms[3].proxy->health().set_alive(false);
  // m0 and m3 are dead, so the lower 40 does not count, and m1 is alive but has only 0 on record.
  // That leaves the 90 of m2.
  EXPECT_EQ(g.last_delay(), 90);
  EXPECT_EQ(g.last_delay_for_url(kLoadBalanceGroupUrl), 90);
  // The counter is still 0 and the live members are m1 and m2, so position 0 is m1. Having no
  // useful delay does not exclude a live member.
  EXPECT_EQ(g.now(), "m1");
  EXPECT_TRUE(g.alive());
  // Dead members stay in the listing: two of these four are dead.
  EXPECT_EQ(g.member_names()->size(), 4u);
  EXPECT_EQ(g.as_selectable(), nullptr);
  EXPECT_EQ(g.test_url(), kLoadBalanceGroupUrl);
  for (auto& m : ms) m.proxy->health().set_alive(false);
  EXPECT_FALSE(g.alive());
  EXPECT_EQ(g.now(), std::nullopt);
  // The group reports no history of its own, although its members have recorded delays.
  EXPECT_TRUE(g.delay_history().empty());
}

}  // namespace
}  // namespace vesk::proxy

namespace vesk::proxy {
namespace {

// Picks from several threads while a provider replaces its node list and
// probes record delays: no lock is held across a member call, so nothing
// here may deadlock or race (run under TSan by the test script).
TEST(GroupPickStress, PicksWhileAProviderReplacesItsList) {
  auto fixed = load_balance_group_members(3);
  // One view is shared by both groups and the writer, so a replacement is seen by both strategies
  // at once.
  auto view = std::make_shared<ProviderMembers>();
  std::vector<Member> nodes;
  // This vector keeps the nodes alive after the view drops them, so the writer can still record
  // delays on nodes that are not in the list.
  for (int i = 0; i < 8; ++i) nodes.push_back(member("p" + std::to_string(i)));
  LoadBalanceGroup rr({.name = "rr", .members = MemberSources(test::handles(fixed), {view}), .test_url = kLoadBalanceGroupUrl,
                       .expected_status = {}, .strategy = LoadBalanceStrategy::RoundRobin});
  LoadBalanceGroup ch({.name = "ch", .members = MemberSources(test::handles(fixed), {view}), .test_url = kLoadBalanceGroupUrl,
                       .expected_status = {}, .strategy = LoadBalanceStrategy::ConsistentHashing});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int round = 0; !stop.load(); ++round) {
      {
        // The lock covers only the list swap. It is released before the delays below are recorded,
        // so the writer does not hold it during those member calls either.
        std::unique_lock lock(view->mutex);
        view->proxies.clear();
        // The list has between zero and seven nodes, so readers also meet an empty provider.
        for (int i = 0; i < round % 8; ++i) view->proxies.push_back(nodes[static_cast<std::size_t>(i)].proxy);
      }
      nodes[static_cast<std::size_t>(round % 8)].measured(static_cast<std::uint16_t>(round % 3 == 0 ? 0 : 40));
      // Each fixed member alternates between alive and dead: m0 gets 70 in round 0, 0 in round 3
      // and 70 again in round 6.
      fixed[static_cast<std::size_t>(round % 3)].measured(static_cast<std::uint16_t>(round % 2 ? 0 : 70));
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop changes it while the threads are already running.
    readers.emplace_back([&, t] {
      const Metadata m = load_balance_group_to_host(t == 0 ? "a.example.com" : "b.example.org");
      for (int i = 0; i < 3000; ++i) {
        (void)rr.unwrap(m, true);
        (void)ch.unwrap(m, true);
        (void)rr.last_delay();
        (void)ch.member_names();
      }
    });
  }
  for (auto& r : readers) r.join();
  // Set only after the readers are done, so the list keeps changing for the whole of their run.
  stop = true;
  writer.join();
  // Three readers make 3000 touched unwraps each. An increment lost between threads would make the
  // total smaller.
  EXPECT_EQ(rr.use_count(), 9000u);
}

}  // namespace
}  // namespace vesk::proxy
