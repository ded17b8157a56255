/*
 * Runs a DNS resolver against scripted fake upstreams and checks both the addresses it returns and
 * how many queries each upstream received. Most tests script names on a fake, wrap it into an
 * upstream list, build a resolver and drive its coroutines to completion through the fixture.
 * Fakes and lookups share one io_context, so nothing advances until a test runs that context.
 * Query counters live in the fakes and keep growing, so tests that reuse a fake compare
 * differences or use a fresh name. The closing stress test owns its context and runs it on four
 * threads instead.
 */
#include "dns/resolver.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "dns/fake_dns_upstream.hpp"
#include "dns/fake_ip_memory_store.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"

namespace vesk::dns {
namespace {

namespace asio = boost::asio;
using common::IpAddr;
using std::chrono::milliseconds;
using test::FakeAnswer;
using test::FakeDnsUpstream;

// Dereferences the parse result unchecked, so pass only valid address literals.
IpAddr resolver_ip(const char* text) { return *common::parse_ip_addr(text); }
std::vector<IpAddr> resolver_ips(std::initializer_list<const char*> texts) {
  std::vector<IpAddr> out;
  for (const char* t : texts) out.push_back(resolver_ip(t));
  return out;
}

// The client is given the fake's address, not the fake itself, so the fake has to stay in scope
// for as long as a lookup needs its answer.
UpstreamClientPtr client_of(const FakeDnsUpstream& u, std::chrono::milliseconds timeout = kUpstreamTimeout) {
  return std::make_shared<UpstreamClient>(UdpUpstream{u.addr()}, timeout);
}

class ResolverTest : public test::AsyncTest {
 protected:
  // The context is a local of this call; that works because run returns only once the lookup has
  // produced its outcome.
  LookupOutcome lookup(const ResolverPtr& r, std::string host) {
    common::DialContext ctx;
    return run(r->lookup(ctx, std::move(host)));
  }
  // lookup_all runs the lookups concurrently, each on its own task.
  std::vector<LookupOutcome> lookup_all(const ResolverPtr& r, const std::vector<std::string>& hosts) {
    std::vector<common::TaskHandle<LookupOutcome>> tasks;
    // The lambda captures nothing and takes the resolver and host as parameters. A coroutine frame
    // keeps its own copies of by-value parameters, while captures would live in the lambda object,
    // a temporary that is gone after this statement although the task is still suspended.
    for (const auto& h : hosts)
      tasks.push_back(common::spawn(io_.get_executor(), [](ResolverPtr r, std::string h) -> asio::awaitable<LookupOutcome> {
        common::DialContext ctx;
        auto op = r->lookup(ctx, h);
        co_return co_await std::move(op);
      }(r, h)));
    // Outcomes are collected in the order of hosts, whichever lookup finishes first. The unchecked
    // dereference relies on no task having been aborted, since an aborted task joins with an
    // error.
    std::vector<LookupOutcome> out;
    for (auto& t : tasks) out.push_back(*run(t.join()));
    return out;
  }
  // run_until runs the io_context until `done` holds.
  void run_until(const std::function<bool()>& done) {
    // An io_context that ran out of work stays stopped, and run_one would then return 0 at once,
    // so restart comes first. Handlers run one at a time and the condition is checked after each,
    // which stops the loop at the earliest point. A failed ASSERT returns from this helper only;
    // the calling test carries on.
    io_.restart();
    while (!done()) ASSERT_NE(io_.run_one(), 0u) << "stalled";
  }
};

// Sets only the main list and the IPv6 switch; the other parts keep their defaults.
ResolverPtr resolver(UpstreamList main, bool ipv6 = false) {
  ResolverParts p;
  p.main = std::move(main);
  p.ipv6 = ipv6;
  return std::make_shared<Resolver>(std::move(p));
}

// Five lookups of one name must cost one A query, while lookups that want different families must
// each send their own.
TEST_F(ResolverTest, ConcurrentLookupsShareOneQueryPerFamilySet) {
  FakeDnsUpstream up(io_);
  up.set("a.test", {.addresses = resolver_ips({"10.0.0.1", "2001:db8::1"}), .delay = milliseconds(50)});
  auto r = resolver({client_of(up)});
  for (const auto& got : lookup_all(r, std::vector<std::string>(5, "a.test"))) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, resolver_ips({"10.0.0.1"}));
  }
  EXPECT_EQ(up.queries("a.test", RecordType::A), 1);
  EXPECT_EQ(r->singleflight_in_flight(), 0u);

  // A lookup of another family set is not merged with one in flight.
  up.set("b.test", {.addresses = resolver_ips({"10.0.0.2", "2001:db8::2"}), .delay = milliseconds(50)});
  auto both = resolver({client_of(up)}, /*ipv6=*/true);
  // Goes through lookup_families rather than lookup, because the test needs two different family
  // sets on the same resolver.
  auto run_families = [&](QueryFamilies f) {
    return common::spawn(io_.get_executor(), [](ResolverPtr r, QueryFamilies f) -> asio::awaitable<InnerResult> {
      common::DialContext ctx;
      auto op = r->lookup_families(ctx, "b.test", f);
      co_return co_await std::move(op);
    }(both, f));
  };
  // Both tasks are spawned before either is joined, so they overlap within the 50 ms delay.
  auto v4 = run_families(QueryFamilies::ipv4());
  auto all = run_families(QueryFamilies::both());
  auto v4_result = *run(v4.join());
  auto all_result = *run(all.join());
  // The result has two layers to check before use: it may be an error, and a success may still
  // hold no answer.
  ASSERT_TRUE(v4_result && *v4_result && all_result && *all_result);
  EXPECT_EQ(all_addresses(**v4_result), resolver_ips({"10.0.0.2"}));
  EXPECT_EQ(all_addresses(**all_result), resolver_ips({"10.0.0.2", "2001:db8::2"}));
  // The IPv4 lookup and the two-family lookup each ask for A, which makes 2; only the latter asks
  // for AAAA, which makes 1.
  EXPECT_EQ(up.queries("b.test", RecordType::A), 2);
  EXPECT_EQ(up.queries("b.test", RecordType::AAAA), 1);
}

// Aborting the lookup that owns the shared query must not fail the others waiting on it: a waiter
// sends a query of its own and still gets the address.
TEST_F(ResolverTest, WaitersOfACancelledLeaderStartAgain) {
  FakeDnsUpstream up(io_);
  up.set("slow.test", {.addresses = resolver_ips({"10.0.0.9"}), .delay = milliseconds(100)});
  auto r = resolver({client_of(up)});
  auto start = [&] {
    return common::spawn(io_.get_executor(), [](ResolverPtr r) -> asio::awaitable<LookupOutcome> {
      common::DialContext ctx;
      auto op = r->lookup(ctx, "slow.test");
      co_return co_await std::move(op);
    }(r));
  };
  auto leader = start();
  // The second lookup may start only once the first one's query has reached the upstream;
  // otherwise it might not find a query in flight to wait on.
  run_until([&] { return up.queries() == 1; });
  auto waiter = start();
  // The waiter runs until it waits on the leader's broadcast.
  io_.restart();
  // poll runs just the handlers that are ready and never blocks, so it returns without sitting out
  // the upstream's 100 ms delay.
  io_.poll();
  // These two checks prove the setup: the second lookup is still pending, and a single entry in
  // flight means it joined the first rather than opening another.
  ASSERT_FALSE(waiter.is_finished());
  ASSERT_EQ(r->singleflight_in_flight(), 1u);
  leader.abort();
  auto led = run(leader.join());
  // The abort shows up as the error of join itself, so there is no LookupOutcome inside to look
  // at.
  ASSERT_FALSE(led.has_value());
  EXPECT_TRUE(led.error().is_cancelled());

  auto got = *run(waiter.join());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, resolver_ips({"10.0.0.9"}));
  // One query from the aborted leader plus one from the waiter that started again.
  EXPECT_EQ(up.queries(), 2);
  EXPECT_EQ(r->singleflight_in_flight(), 0u);
}

// An upstream without data answers at once, yet the resolver keeps listening for a limited time in
// case another has addresses. An answer after 50 ms still wins; one after 800 ms comes too late
// and the empty result stands.
TEST_F(ResolverTest, GraceWindowAfterTheFirstAnswerWithoutAddresses) {
  struct Case {
    const char* name;
    milliseconds second_delay;
    std::vector<IpAddr> expected;  // empty: the no-data answer stands
  };
  const Case cases[] = {
      {"addresses inside the window win", milliseconds(50), resolver_ips({"10.0.0.7"})},
      {"the window closes before a late answer", milliseconds(800), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDnsUpstream nodata(io_), late(io_), silent(io_);
    // A default FakeAnswer replies immediately with no addresses, which is what opens the window.
    nodata.set("g.test", {});
    late.set("g.test", {.addresses = resolver_ips({"10.0.0.7"}), .delay = c.second_delay});
    // Because this upstream never replies, the lookup cannot end by having heard from everyone; in
    // the 800 ms case only the window can end it.
    silent.set("g.test", {.addresses = {}, .silent = true});
    auto r = resolver({client_of(nodata), client_of(late), client_of(silent)});
    const auto t0 = std::chrono::steady_clock::now();
    auto got = lookup(r, "g.test");
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.expected);
    // The silent upstream's 5 s time-out is never waited for.
    EXPECT_LT(took, milliseconds(790));
  }
}

// ServFail arrives first and NXDOMAIN 20 ms later. The later negative answer must win, so the
// lookup succeeds with an empty list instead of returning the failure.
TEST_F(ResolverTest, NegativeAnswerReplacesAHeldFailure) {
  FakeDnsUpstream failed(io_), nx(io_);
  failed.set("n.test", {.addresses = {}, .rcode = Rcode::ServFail});
  nx.set("n.test", {.addresses = {}, .rcode = Rcode::NXDomain, .delay = milliseconds(20)});
  auto r = resolver({client_of(failed), client_of(nx)}, /*ipv6=*/true);
  auto got = lookup(r, "n.test");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->empty());
  // The empty list looks the same for NXDOMAIN and for no data, so the cache entry is read to tell
  // which one was stored.
  auto read = r->cache().get_fresh("n.test");
  ASSERT_TRUE(read && read->ipv4);
  EXPECT_EQ(read->ipv4->kind, CachedFamily::Kind::NxDomain);
}

// With IPv4 already cached, a lookup for both families asks only for AAAA and joins the two parts.
TEST_F(ResolverTest, FreshFamilyFromTheCacheCompletesTheAnswer) {
  FakeDnsUpstream up(io_);
  up.set("p.test", {.addresses = resolver_ips({"10.9.9.9", "2001:db8::5"})});
  auto r = resolver({client_of(up)}, /*ipv6=*/true);
  const auto v4 = resolver_ips({"10.0.0.5"});
  r->cache().merge_family("p.test", QueryFamilies::ipv4(), v4, std::chrono::seconds(300), kCacheKindAddresses, nullptr);
  auto got = lookup(r, "p.test");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, resolver_ips({"10.0.0.5", "2001:db8::5"}));
  EXPECT_EQ(up.queries("p.test", RecordType::A), 0);
  EXPECT_EQ(up.queries("p.test", RecordType::AAAA), 1);

  // Both families fresh: no query at all; IPv6 off drops the IPv6 part.
  EXPECT_EQ(*lookup(r, "p.test"), resolver_ips({"10.0.0.5", "2001:db8::5"}));
  // This is a new resolver whose cache was not seeded, so it asks for A and gets the upstream's
  // 10.9.9.9.
  EXPECT_EQ(*lookup(resolver({client_of(up)}), "p.test"), resolver_ips({"10.9.9.9"}));
  // One AAAA query from the first lookup and one A query from the new resolver; the repeated
  // lookup in between added none.
  EXPECT_EQ(up.queries(), 2);
}

// Cached lifetimes are kept between 10 seconds and one hour: a TTL of 0 becomes 10 s and 86400
// becomes 3600 s.
TEST_F(ResolverTest, AnswerTtlsAreClampedBeforeCaching) {
  struct Case {
    std::uint32_t ttl;
    std::chrono::seconds upper;
  };
  for (const Case& c : {Case{0, std::chrono::seconds(10)}, Case{86400, std::chrono::seconds(3600)}}) {
    SCOPED_TRACE(c.ttl);
    FakeDnsUpstream up(io_);
    up.set("t.test", {.addresses = resolver_ips({"10.0.0.3"}), .ttl = c.ttl});
    auto r = resolver({client_of(up)});
    ASSERT_TRUE(lookup(r, "t.test").has_value());
    auto read = r->cache().get_fresh("t.test");
    ASSERT_TRUE(read.has_value());
    // The remaining time shrinks as the test runs, so it is checked as a range one second wide:
    // for TTL 0, above 9 s and at most 10 s.
    EXPECT_LE(read->min_remaining, c.upper);
    EXPECT_GT(read->min_remaining, c.upper - std::chrono::seconds(1));
  }
  // Calls the clamp directly to show that negative answers are covered and fractions survive: 10.5
  // s is in range and stays unrounded, while 9.5 s is raised to 10 s.
  LookupAnswer a;
  a.ipv4 = FamilyAnswer{FamilyAnswer::Kind::NoData, {}, milliseconds(10500)};
  a.ipv6 = FamilyAnswer{FamilyAnswer::Kind::NxDomain, {}, milliseconds(9500)};
  clamp_ttl(a);
  EXPECT_EQ(a.ipv4->ttl, milliseconds(10500));
  EXPECT_EQ(a.ipv6->ttl, std::chrono::seconds(10));
}

TEST_F(ResolverTest, HostsAliasChainsAndFakeAddresses) {
  auto hosts = std::make_shared<HostsTable>();
  auto alias = [&](std::string from, std::string to) { hosts->insert_pattern(from, HostsEntry{std::move(to)}); };
  // Names a0 to a62 are aliases and a63 holds the address, so the chain visits exactly 64 entries,
  // the longest that still resolves.
  for (int i = 0; i < 63; ++i) alias("a" + std::to_string(i) + ".test", "a" + std::to_string(i + 1) + ".test");
  hosts->insert_pattern("a63.test", HostsEntry{resolver_ips({"10.1.1.63"})});
  // One alias more than above: b0 to b63 all point onward, so the address at b64 is out of reach
  // and DNS is asked for the starting name b0.test.
  for (int i = 0; i < 64; ++i) alias("b" + std::to_string(i) + ".test", "b" + std::to_string(i + 1) + ".test");
  hosts->insert_pattern("b64.test", HostsEntry{resolver_ips({"10.1.1.64"})});
  alias("x.test", "y.test");
  alias("y.test", "x.test");
  // When the chain ends at a name without a hosts entry, DNS is asked for that final name, not for
  // the one looked up.
  alias("c.test", "real.test");
  hosts->insert_pattern("f.test", HostsEntry{resolver_ips({"198.18.0.5"})});
  hosts->insert_pattern("mixed.test", HostsEntry{resolver_ips({"198.18.0.6", "10.1.1.7", "2001:db8::7"})});

  FakeDnsUpstream up(io_);
  for (const char* n : {"b0.test", "x.test", "real.test", "f.test"}) up.set(n, {.addresses = resolver_ips({"10.2.0.1"})});
  ResolverParts p;
  p.main = {client_of(up)};
  p.hosts = hosts;
  p.use_hosts = true;
  auto r = std::make_shared<Resolver>(std::move(p));
  r->set_fake_ip_pools(*new_fake_ip_pool(*common::parse_ip_net("198.18.0.0/16"), new_memory_store()), nullptr);

  struct Case {
    const char* host;
    std::vector<IpAddr> expected;
    const char* asked;  // the name DNS was asked, or null
    bool chain_error;
  };
  const Case cases[] = {
      {"a0.test", resolver_ips({"10.1.1.63"}), nullptr, false},  // the 64th name holds addresses
      {"b0.test", resolver_ips({"10.2.0.1"}), "b0.test", true},  // 64 aliases
      {"x.test", resolver_ips({"10.2.0.1"}), "x.test", true},    // a cycle
      {"c.test", resolver_ips({"10.2.0.1"}), "real.test", false},
      {"f.test", resolver_ips({"10.2.0.1"}), "f.test", false},   // fake addresses only
      {"mixed.test", resolver_ips({"10.1.1.7"}), nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    test::LogCapture log;
    // The upstream serves all cases, so its total is compared before and after each lookup. The
    // per-name count below can be absolute because each asked name belongs to one case.
    const int before = up.queries();
    auto got = lookup(r, c.host);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(up.queries() - before, c.asked ? 1 : 0);
    if (c.asked) {
      EXPECT_EQ(up.queries(c.asked, RecordType::A), 1);
    }
    // Errors are counted rather than merely searched for, so a message logged twice for one lookup
    // fails too.
    int errors = 0;
    for (const auto& e : log.events())
      errors += e == std::string("ERROR vesk_dns::resolver: hosts alias chain exceeded 64 entries host=") + c.host;
    EXPECT_EQ(errors, c.chain_error ? 1 : 0);
  }
  // Has to follow the loop: the answer for f.test is there because its lookup cached it. DNS was
  // never asked for mixed.test, so its address comes from the hosts table.
  EXPECT_EQ(r->resolve_cached("f.test"), resolver_ips({"10.2.0.1"}));
  EXPECT_EQ(r->resolve_cached("mixed.test"), resolver_ips({"10.1.1.7"}));
  EXPECT_EQ(r->resolve_cached("unknown.test"), std::nullopt);
}

// Stripping removes addresses of both pools, keeps the order of the rest, and reports an empty
// remainder as nullopt rather than as an empty list.
TEST_F(ResolverTest, FakeAddressesAreStripped) {
  auto r = resolver({}, /*ipv6=*/true);
  r->set_fake_ip_pools(*new_fake_ip_pool(*common::parse_ip_net("198.18.0.0/16"), new_memory_store()),
                       *new_fake_ip_pool(*common::parse_ip_net("fc00::/18"), new_memory_store()));
  EXPECT_TRUE(r->is_fake_ip(resolver_ip("198.18.3.4")));
  EXPECT_TRUE(r->is_fake_ip(resolver_ip("fc00::9")));
  EXPECT_FALSE(r->is_fake_ip(resolver_ip("198.19.0.1")));
  EXPECT_EQ(r->strip_fake_ips(resolver_ips({"198.18.0.1", "10.0.0.1", "fc00::1", "2001:db8::1"})),
            resolver_ips({"10.0.0.1", "2001:db8::1"}));
  EXPECT_EQ(r->strip_fake_ips(resolver_ips({"198.18.0.1"})), std::nullopt);
  EXPECT_EQ(r->strip_fake_ips({}), std::nullopt);
  // This resolver has no pools; the address is dropped because IPv6 is off, and nothing remains.
  EXPECT_EQ(resolver({})->strip_fake_ips(resolver_ips({"2001:db8::1"})), std::nullopt);
}

// Fixes the order of precedence when a lookup ends with both an answer and an error in hand.
TEST(FinishLookup, AddressesOrNegativeBeatTheErrorAndTheErrorBeatsTheRest) {
  const auto err = DnsClientError::invalid_response("x");
  LookupAnswer with;
  with.ipv4 = FamilyAnswer{FamilyAnswer::Kind::Addresses, resolver_ips({"10.0.0.1"}), std::chrono::seconds(60)};
  LookupAnswer nodata;
  nodata.ipv4 = FamilyAnswer{FamilyAnswer::Kind::NoData, {}, std::chrono::seconds(60)};
  LookupAnswer failed;
  // A default FamilyAnswer carries neither addresses nor a negative result, so it loses to an
  // error but is handed back when there is none.
  failed.ipv4 = FamilyAnswer{};

  EXPECT_TRUE(finish_lookup(with, err, QueryFamilies::ipv4()).has_value());
  EXPECT_TRUE(finish_lookup(nodata, err, QueryFamilies::ipv4()).has_value());
  // No data for IPv4 is not negative for both families.
  EXPECT_FALSE(finish_lookup(nodata, err, QueryFamilies::both()).has_value());
  EXPECT_FALSE(finish_lookup(failed, err, QueryFamilies::ipv4()).has_value());
  auto kept = finish_lookup(failed, std::nullopt, QueryFamilies::ipv4());
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  // With neither answer nor error the call still succeeds, holding nothing.
  auto none = finish_lookup(std::nullopt, std::nullopt, QueryFamilies::ipv4());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // An empty family set must not count as negative merely because there is no family to contradict
  // it.
  EXPECT_FALSE(is_negative_for(nodata, QueryFamilies{}));
}

// Routing through policy, main and fallback lists under the fallback filter.
class Routing : public ResolverTest {
 protected:
  // The base class is constructed before these members, so io_ is ready for them. One set of fakes
  // serves every case of a test.
  FakeDnsUpstream main{io_}, fallback{io_}, policy{io_};

  ResolverPtr make(bool with_fallback) {
    auto filter = std::make_shared<FallbackFilter>();
    // An answer from main or policy inside this range is rejected in favour of the fallback list,
    // if there is one. A name in the domain set below skips main altogether.
    filter->ipcidr.push_back(*common::parse_ip_net("10.66.0.0/16"));
    filter->domain.insert_pattern("fb.test", std::monostate{});
    auto pol = std::make_shared<NameserverPolicy>();
    nameserver_policy_insert_name(*pol, "pol.test", {client_of(policy)});
    nameserver_policy_insert_name(*pol, "polbad.test", {client_of(policy)});
    nameserver_policy_insert_name(*pol, "polempty.test", {client_of(policy)});
    ResolverParts p;
    p.main = {client_of(main)};
    // The filter is installed either way, so the cases without fallback show what it does when
    // there is nowhere else to go.
    if (with_fallback) p.fallback = {client_of(fallback)};
    p.policy = pol;
    p.fallback_filter = filter;
    return std::make_shared<Resolver>(std::move(p));
  }
};

TEST_F(Routing, ListsAndFilterDecideWhoAnswers) {
  // The second octet names the source: 10.1 is main, 10.2 policy, 10.3 fallback, and 10.66 an
  // answer the filter rejects.
  auto set3 = [&](const char* name, FakeAnswer m, FakeAnswer f, FakeAnswer p) {
    main.set(name, std::move(m));
    fallback.set(name, std::move(f));
    policy.set(name, std::move(p));
  };
  const FakeAnswer nodata{};
  set3("fb.test", {.addresses = resolver_ips({"10.1.0.1"})}, {.addresses = resolver_ips({"10.3.0.1"})}, nodata);
  set3("pol.test", {.addresses = resolver_ips({"10.1.0.2"})}, {.addresses = resolver_ips({"10.3.0.2"})}, {.addresses = resolver_ips({"10.2.0.2"})});
  set3("polbad.test", {.addresses = resolver_ips({"10.1.0.3"})}, {.addresses = resolver_ips({"10.3.0.3"})},
       {.addresses = resolver_ips({"10.66.0.3"})});
  set3("polempty.test", {.addresses = resolver_ips({"10.1.0.4"})}, {.addresses = resolver_ips({"10.3.0.4"})}, nodata);
  set3("bad.test", {.addresses = resolver_ips({"10.66.0.5"})}, {.addresses = resolver_ips({"10.3.0.5"})}, nodata);
  set3("empty.test", nodata, {.addresses = resolver_ips({"10.3.0.6"})}, nodata);
  set3("none.test", nodata, nodata, nodata);

  struct Case {
    const char* host;
    bool with_fallback;
    std::vector<IpAddr> expected;
    int main_q, fallback_q, policy_q;  // A queries per list
  };
  const Case cases[] = {
      {"fb.test", true, resolver_ips({"10.3.0.1"}), 0, 1, 0},
      {"pol.test", true, resolver_ips({"10.2.0.2"}), 0, 0, 1},
      {"polbad.test", true, resolver_ips({"10.3.0.3"}), 0, 1, 1},
      {"polempty.test", true, resolver_ips({"10.1.0.4"}), 1, 0, 1},
      {"bad.test", true, resolver_ips({"10.3.0.5"}), 1, 1, 0},
      {"empty.test", true, resolver_ips({"10.3.0.6"}), 1, 1, 0},
      {"none.test", true, {}, 1, 1, 0},
      // Without fallback upstreams a rejected answer stands.
      {"bad.test", false, resolver_ips({"10.66.0.5"}), 1, 0, 0},
      {"polbad.test", false, resolver_ips({"10.66.0.3"}), 0, 0, 1},
      {"fb.test", false, {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.with_fallback ? " with fallback" : " without fallback"));
    // Each case needs a new resolver with an empty cache, because names such as bad.test appear
    // twice and must be asked again.
    auto r = make(c.with_fallback);
    const int m0 = main.queries(c.host, RecordType::A), f0 = fallback.queries(c.host, RecordType::A),
              p0 = policy.queries(c.host, RecordType::A);
    auto got = lookup(r, c.host);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(main.queries(c.host, RecordType::A) - m0, c.main_q);
    EXPECT_EQ(fallback.queries(c.host, RecordType::A) - f0, c.fallback_q);
    EXPECT_EQ(policy.queries(c.host, RecordType::A) - p0, c.policy_q);
  }
}

TEST_F(ResolverTest, UpstreamFailuresAreMergedLoggedEscapedAndReturned) {
  FakeDnsUpstream refused(io_);
  // A hex escape takes every hex digit that follows; it ends after 01 here only because n is not
  // one.
  refused.set("bad\x01name.test", {.addresses = {}, .rcode = Rcode::Refused});
  auto r = resolver({client_of(refused)});
  // The expected messages are logged at debug level, so the capture has to be opened at that
  // level.
  test::LogCapture log("debug");
  auto got = lookup(r, "bad\x01name.test");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "upstream returned rcode Refused");
  // The doubled backslash makes the expected text contain a literal \x01: the log must show the
  // control byte in escaped form.
  const std::string want = "DEBUG vesk_dns::resolver: DNS upstream query failed host=bad\\x01name.test upstream=" +
                           refused.addr().to_string() + " error=upstream returned rcode Refused";
  bool seen = false;
  for (const auto& e : log.events()) seen = seen || e == want;
  EXPECT_TRUE(seen) << "missing: " << want;
  EXPECT_TRUE(log.contains("DNS lookup host=bad\\x01name.test want=QueryFamilies(IPV4)"));

  // pre_resolve_hint drops the error.
  common::DialContext ctx;
  EXPECT_EQ(run(r->pre_resolve_hint(ctx, "bad\x01name.test")), std::nullopt);
  EXPECT_TRUE(log.contains("pre-resolve hint for bad\\x01name.test dropped upstream error: upstream returned rcode Refused"));
}

// Many lookups of a few names on several threads: every one gets its
// answer and no singleflight entry is left behind.
TEST(ResolverStress, ConcurrentLookupsOnAMultiThreadedContext) {
  constexpr int kNames = 8;
  constexpr int kLookups = 400;
  constexpr int kThreads = 4;
  asio::io_context io;
  FakeDnsUpstream up(io);
  for (int i = 0; i < kNames; ++i)
    up.set("s" + std::to_string(i) + ".test",
           {.addresses = {IpAddr::v4(0x0a000000u + static_cast<std::uint32_t>(i))}, .delay = milliseconds(5)});
  auto r = resolver({client_of(up)});
  // Tasks on several threads increment this, hence the atomic. They hold it by reference, so it
  // must outlive them; all are joined before the test ends.
  std::atomic<int> right{0};
  std::vector<common::TaskHandle<void>> tasks;
  for (int i = 0; i < kLookups; ++i)
    tasks.push_back(common::spawn(io.get_executor(), [](ResolverPtr r, int n, std::atomic<int>& right) -> asio::awaitable<void> {
      common::DialContext ctx;
      auto op = r->lookup(ctx, "s" + std::to_string(n) + ".test");
      auto got = co_await std::move(op);
      if (got && *got == std::vector{IpAddr::v4(0x0a000000u + static_cast<std::uint32_t>(n))}) ++right;
    }(r, i % kNames, right)));
  std::vector<std::thread> threads;
  // Keeps run from returning on the worker threads when the context briefly has no work.
  auto work = asio::make_work_guard(io);
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] { io.run(); });
  // This thread does not run the context, so it can block here while the workers complete the
  // tasks.
  for (auto& t : tasks) t.join_blocking();
  work.reset();
  // Makes run return on all threads even if operations are still pending; without it the joins
  // below could block.
  io.stop();
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), kLookups);
  EXPECT_EQ(r->singleflight_in_flight(), 0u);
}

}  // namespace
}  // namespace vesk::dns
