/*
 * Takes a tunnel through the steps of a connection: its metadata is cleaned, a rule target is
 * resolved to an outbound, and the result is registered under a generation read beforehand. Other
 * tests swap the routing by update or cold reload and check what happens to the generation, the
 * mode, the dialer registry and the connections already routed. The rest cover the log line of a
 * routed connection, the walk through nested groups, and the stopping of a TUN listener. Outbounds
 * and name lookups are fakes, and many results are read back from captured log lines.
 */
#include "tunnel/tunnel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "tunnel/tunnel_fakes.hpp"

namespace vesk::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::AdapterType;
using common::Metadata;
using common::Mode;
using test::fake_outbound;
using test::ip;
using test::registry_of;

// Gives each test a new tunnel with a fake resolver and a process lookup. The tunnel is declared
// last and so destroyed first, before the lookup object whose function it was given.
class TunnelTest : public vesk::test::AsyncTest {
 protected:
  TunnelTest() {
    resolver_ = std::make_shared<test::FakeResolver>();
    auto slot = std::make_shared<ResolverSlot>();
    slot->store(resolver_);
    TunnelOptions options;
    options.resolver = slot;
    options.process_lookup = process_.fn();
    tunnel_ = Tunnel::create(std::move(options));
  }
  // Shared with the tunnel's resolver slot, so a test can fill in names after the tunnel has been
  // built.
  std::shared_ptr<test::FakeResolver> resolver_;
  test::CountingProcessLookup process_;
  TunnelPtr tunnel_;
};

TEST_F(TunnelTest, PreHandleNormalisesHostsAndFakeIps) {
  // One name belongs to a fake address and one to a real address, because the two are treated
  // differently: a fake address is replaced by its name, while a real one stays and its name only
  // fills an empty host.
  resolver_->reverse = {{"198.18.0.5", "mapped.example"}, {"192.0.2.7", "known.example"}};
  struct Case {
    const char* name;
    const char* host;
    const char* dest;  // "" = absent
    const char* sniff;
    bool drop;
    const char* want_host;
    const char* want_dest;
  };
  const Case cases[] = {
      {"IP-literal host becomes the address", "10.0.0.1", "", "", false, "", "10.0.0.1"},
      {"IP-literal host keeps an address already set", "10.0.0.1", "10.9.9.9", "", false, "", "10.9.9.9"},
      {"bracketed IPv6 host", "[2001:db8::1]", "", "", false, "", "2001:db8::1"},
      {"name only is left alone", "a.example", "", "", false, "a.example", ""},
      {"IPv4-mapped address is IPv4, then reverse-mapped", "", "::ffff:192.0.2.7", "", false, "known.example",
       "192.0.2.7"},
      {"real address keeps a given host", "given.example", "192.0.2.7", "", false, "given.example", "192.0.2.7"},
      {"real address without a known name", "", "192.0.2.8", "", false, "", "192.0.2.8"},
      {"fake IP with a domain goes by name", "given.example", "198.18.0.5", "", false, "mapped.example", ""},
      {"mapped fake IP with a domain", "", "::ffff:198.18.0.5", "", false, "mapped.example", ""},
      {"unmapped fake IP goes by the sniffed host", "", "198.18.0.9", "sniffed.example", false, "sniffed.example", ""},
      {"unmapped fake IP goes by the given host", "given.example", "198.18.0.9", "", false, "given.example", ""},
      {"unmapped fake IP with an IP-literal sniffed host is dropped", "", "198.18.0.9", "1.2.3.4", true, "", "198.18.0.9"},
      {"unmapped fake IP with nothing is dropped", "", "198.18.0.9", "", true, "", "198.18.0.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata m;
    m.host = c.host;
    // An empty text leaves the address unset instead of being parsed.
    if (*c.dest) m.destinationIP = ip(c.dest);
    m.sniffHost = c.sniff;
    EXPECT_EQ(tunnel_->pre_handle_metadata(m), c.drop);
    EXPECT_EQ(m.host.view(), c.want_host);
    // Dropped cases are checked too: they keep their fake address and get no host. The assertion
    // leaves the test before an unset address could be dereferenced.
    if (*c.want_dest) {
      ASSERT_TRUE(m.destinationIP);
      EXPECT_EQ(*m.destinationIP, ip(c.want_dest));
    } else {
      EXPECT_FALSE(m.destinationIP);
    }
  }
}

// Without a resolver nothing tells a fake address from a real one, so the unmapped address is not
// dropped, yet the IPv4-mapped form is still reduced to IPv4.
TEST_F(TunnelTest, PreHandleWithoutResolverOnlyNormalisesAddresses) {
  auto bare = Tunnel::create();
  Metadata m;
  m.destinationIP = ip("::ffff:198.18.0.9");
  EXPECT_FALSE(bare->pre_handle_metadata(m));
  EXPECT_EQ(*m.destinationIP, ip("198.18.0.9"));
}

TEST_F(TunnelTest, PreHandleLogsReversedNamesEscaped) {
  vesk::test::LogCapture logs("debug");
  // The name holds a real escape byte. The log must show it as the visible text \x1b, so that a
  // reversed name cannot send control sequences to a terminal.
  resolver_->reverse = {{"198.18.0.5", "evil\x1b[31m.example"}};
  Metadata m;
  m.destinationIP = ip("198.18.0.5");
  tunnel_->pre_handle_metadata(m);
  EXPECT_TRUE(logs.contains("pre_handle_metadata: fake-ip 198.18.0.5 → evil\\x1b[31m.example"));
  // The first call filled in the host. If it were left there, the unmapped address below would go
  // by that host instead of being dropped.
  m = {};
  m.destinationIP = ip("198.18.0.6");
  EXPECT_TRUE(tunnel_->pre_handle_metadata(m));
  EXPECT_TRUE(logs.contains("pre_handle_metadata: drop unmapped fake-ip 198.18.0.6"));
}

TEST_F(TunnelTest, ResolveRuleTargetClassesAndFallbacks) {
  vesk::test::LogCapture logs("warn");
  auto proxy = fake_outbound("proxy-a", AdapterType::Socks5);
  auto group = fake_outbound("group-a", AdapterType::Selector);
  auto rej = fake_outbound("REJECT", AdapterType::Reject);
  auto drop = fake_outbound("REJECT-DROP", AdapterType::RejectDrop);
  auto pass_rule = fake_outbound("PASS-RULE", AdapterType::PassRule);
  auto compat = fake_outbound("COMPATIBLE", AdapterType::Compatible);
  // DIRECT is left out of the registry on purpose, so that target must be answered by the tunnel's
  // own outbound; "missing" has no outbound at all and must end in the tunnel's own REJECT.
  auto routing = build_routing_state(
      registry_of({proxy.proxy, group.proxy, rej.proxy, drop.proxy, pass_rule.proxy, compat.proxy}), {}, nullptr);
  struct Case {
    const char* target;
    rules::RuleType type;
    RuleHitClass want_class;
    const char* want_outbound;
    bool tunnel_own;  // answered by the tunnel's own DIRECT or REJECT
  };
  // PASS-RULE counts as a reject and COMPATIBLE as direct, while a group counts as a proxy
  // whatever it may contain.
  const Case cases[] = {
      {"proxy-a", rules::RuleType::Domain, RuleHitClass::Proxy, "proxy-a", false},
      {"group-a", rules::RuleType::DomainSuffix, RuleHitClass::Proxy, "group-a", false},
      {"REJECT", rules::RuleType::Domain, RuleHitClass::Reject, "REJECT", false},
      {"REJECT-DROP", rules::RuleType::Domain, RuleHitClass::Reject, "REJECT-DROP", false},
      {"PASS-RULE", rules::RuleType::Domain, RuleHitClass::Reject, "PASS-RULE", false},
      {"COMPATIBLE", rules::RuleType::Domain, RuleHitClass::Direct, "COMPATIBLE", false},
      {"DIRECT", rules::RuleType::Match, RuleHitClass::Direct, "DIRECT", true},
      {"missing", rules::RuleType::IpCidr, RuleHitClass::Reject, "REJECT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto rule = rules::fmt_rule_type(c.type);
    // Several cases share one counter: REJECT, REJECT-DROP and PASS-RULE all count under the
    // domain rule as rejects, taking it from 0 to 3. Hence the check on the difference and not on
    // a fixed number.
    const auto before = tunnel_->statistics()->rule_hit_count(rule, c.want_class);
    auto m = tunnel_->resolve_rule_target(routing, RuleTarget{c.type, c.target, "payload-x"});
    EXPECT_EQ(m.rule.view(), rule);
    EXPECT_EQ(m.payload.view(), "payload-x");
    EXPECT_EQ(m.outbound->name(), c.want_outbound);
    if (c.tunnel_own) {
      EXPECT_TRUE(m.outbound == tunnel_->direct() || m.outbound == tunnel_->reject());
    }
    // The match keeps the very snapshot it was resolved against, so later updates do not change
    // it.
    EXPECT_EQ(m.routing, routing);
    EXPECT_EQ(tunnel_->statistics()->rule_hit_count(rule, c.want_class), before + 1);
  }
  EXPECT_TRUE(logs.contains("rule IP-CIDR matched target 'missing' which is not in the registry; rejecting"));

  // No target means that no rule matched; the connection then goes out directly under the name
  // "Final".
  auto none = tunnel_->resolve_rule_target(routing, std::nullopt);
  EXPECT_EQ(none.rule.view(), "Final");
  EXPECT_TRUE(none.payload.empty());
  EXPECT_EQ(none.outbound, tunnel_->direct());
  // Each of the eight cases adds one hit, so the sum over all counters is 8.
  std::uint64_t total = 0;
  for (auto& h : tunnel_->statistics()->rule_hits()) total += h.count;
  EXPECT_EQ(total, std::size(cases));  // "Final" is not counted
}

// A new tunnel starts in rule mode; a change must both take effect and be logged.
TEST_F(TunnelTest, SetModeStoresThenLogs) {
  vesk::test::LogCapture logs("info");
  EXPECT_EQ(tunnel_->current_mode(), Mode::Rule);
  tunnel_->set_mode(Mode::Global);
  EXPECT_EQ(tunnel_->current_mode(), Mode::Global);
  EXPECT_TRUE(logs.contains("Tunnel mode set to global"));
}

TEST_F(TunnelTest, RegistrationAfterAColdReloadIsRefused) {
  vesk::test::LogCapture logs("debug");
  auto routing = tunnel_->current_routing();
  Metadata m;
  m.destinationIP = ip("192.0.2.1");
  RuleMatch match{"MATCH", "", tunnel_->direct(), routing};

  // This number stands for the moment of routing and is used twice: before the reload it is
  // accepted, afterwards it is refused.
  const auto gen_routed_early = tunnel_->tcp_generation();
  auto registered = tunnel_->new_connection_record(gen_routed_early, m, match);
  ASSERT_TRUE(registered);

  // The reload swaps the routing, sets the mode, closes the one registered connection and hands
  // back the previous snapshot.
  auto result = tunnel_->cold_reload(build_routing_state(nullptr, {}, nullptr), Mode::Direct);
  EXPECT_EQ(result.closed, 1u);
  EXPECT_EQ(result.previous, routing);
  // The guard is still held here, so the connection learns of the reload through its close signal
  // and not by losing its guard.
  EXPECT_TRUE(registered->counters().close_signal.is_set());
  EXPECT_EQ(tunnel_->current_mode(), Mode::Direct);
  EXPECT_NE(tunnel_->current_routing(), routing);

  // A refused registration gives no guard and leaves no record, hence the count of 0 below.
  EXPECT_FALSE(tunnel_->new_connection_record(gen_routed_early, m, match));
  EXPECT_TRUE(logs.contains("TCP routing setup invalidated by cold reload"));
  EXPECT_EQ(tunnel_->statistics()->connection_count(), 0u);
  // The same match, still holding the old snapshot, is accepted with the current number: the
  // generation decides, not the routing inside the match.
  EXPECT_TRUE(tunnel_->new_connection_record(tunnel_->tcp_generation(), m, match));
}

TEST_F(TunnelTest, ColdReloadSetsTheModeOnlyWhenGiven) {
  vesk::test::LogCapture logs("info");
  tunnel_->set_mode(Mode::Global);
  const auto generation = tunnel_->tcp_generation();
  // Without a mode the global mode stays, but the generation still advances by exactly one.
  auto result = tunnel_->cold_reload(build_routing_state(nullptr, {}, nullptr), std::nullopt);
  EXPECT_EQ(tunnel_->current_mode(), Mode::Global);
  EXPECT_EQ(tunnel_->tcp_generation(), generation + 1);
  std::size_t mode_lines = 0;
  // Each comparison adds 0 or 1, so this counts the lines that report a mode change; a reload
  // without a mode must add none.
  for (const std::string& line : logs.lines()) mode_lines += line.find("Tunnel mode set to") != std::string::npos;
  EXPECT_EQ(mode_lines, 1u);  // set_mode's only

  result = tunnel_->cold_reload(build_routing_state(nullptr, {}, nullptr), Mode::Direct);
  EXPECT_EQ(tunnel_->current_mode(), Mode::Direct);
  EXPECT_TRUE(logs.contains("Tunnel mode set to direct"));
}

TEST_F(TunnelTest, SwapStoresTheRegistryIntoTheDialerCellOnceItIsSet) {
  vesk::test::LogCapture logs("info");
  auto a = fake_outbound("proxy-a", AdapterType::Socks5);
  // No cell yet: the snapshot is installed, nothing else.
  tunnel_->update_routing(registry_of({a.proxy}), {}, nullptr);
  EXPECT_TRUE(registry_find(*tunnel_->current_routing(), "proxy-a"));

  auto cell = std::make_shared<common::DialerRegistryCell>();
  // The cell can be set only once: the second call returns false, and the updates below go on
  // using the first cell.
  EXPECT_TRUE(tunnel_->set_dialer_registry(cell));
  EXPECT_FALSE(tunnel_->set_dialer_registry(std::make_shared<common::DialerRegistryCell>()));
  // Setting the cell does not fill it from the snapshot already installed; only a later update
  // stores a registry in it.
  EXPECT_FALSE(cell->find("proxy-a"));

  // A connection routed now keeps the old outbound after the next update.
  RuleMatch held{"DOMAIN", "a", a.proxy, tunnel_->current_routing()};
  // A weak pointer watches the old outbound without keeping it alive. The test then drops its own
  // reference, so that what remains belongs to the match and to whatever the tunnel still keeps.
  std::weak_ptr<common::OutboundProxy> old = a.proxy;
  a = {};
  auto b = fake_outbound("proxy-b", AdapterType::Http);
  tunnel_->update_routing(registry_of({b.proxy}), {}, cell);
  tunnel_->update_routing(registry_of({b.proxy}), {}, cell);
  EXPECT_TRUE(cell->find("proxy-b"));
  EXPECT_FALSE(cell->find("proxy-a"));
  EXPECT_FALSE(old.expired());
  EXPECT_EQ(held.outbound->name(), "proxy-a");
  // Clearing the match releases both its outbound and its snapshot. The old outbound must die
  // right here, which proves that neither the tunnel nor the cell still holds it.
  held = {};
  EXPECT_TRUE(old.expired());
  int updates = 0;
  for (auto& e : logs.events())
    if (e.find("Routing configuration updated") != std::string::npos) ++updates;
  // One update came before the cell was set and two came after it.
  EXPECT_EQ(updates, 3);
}

TEST(RoutedConnectionLine, WritesSourceDestinationRuleAndOutbound) {
  auto tunnel = Tunnel::create();
  RuleMatch match{"DOMAIN-SUFFIX", "example.com", tunnel->direct(), tunnel->current_routing()};
  Metadata m;
  m.sourceIP = ip("127.0.0.1");
  m.sourcePort = 50000;
  m.host = "www.example.com";
  m.destinationPort = 443;
  EXPECT_EQ(routed_connection_line(m, match),
            "127.0.0.1:50000 --> www.example.com:443 match DOMAIN-SUFFIX(example.com) using DIRECT");
  // An unset source address leaves an empty text before the port. The line break in the host is
  // written as a visible \n, so one connection cannot spread over two log lines.
  m.sourceIP.reset();
  m.host = "bad\nhost";
  EXPECT_EQ(routed_connection_line(m, match), ":50000 --> bad\\nhost:443 match DOMAIN-SUFFIX(example.com) using DIRECT");
}

TEST(UnwrapChain, FollowsGroupsUpToSixteenOutbounds) {
  vesk::test::LogCapture logs("debug");
  Metadata m;
  auto pass = fake_outbound("PASS", AdapterType::Pass);
  auto sel = fake_outbound("sel", AdapterType::Selector);
  sel.adapter->inner = pass.proxy;
  EXPECT_TRUE(unwrap_chain_has_type(m, sel.proxy, AdapterType::Pass));
  EXPECT_FALSE(unwrap_chain_has_type(m, sel.proxy, AdapterType::PassRule));
  // Probing only looks: asking for the inner outbound must not mark the group as used.
  EXPECT_FALSE(sel.adapter->touched);

  // A chain of exactly 16 reaches its end; a cycle gives up.
  std::vector<test::FakeOutbound> chain;
  for (int i = 0; i < 16; ++i)
    chain.push_back(fake_outbound("g" + std::to_string(i), i == 15 ? AdapterType::Pass : AdapterType::Selector));
  // Fifteen links join g0 to g15, so the walk looks at 16 outbounds and finds the Pass type on the
  // last one it may visit.
  for (int i = 0; i < 15; ++i) chain[i].adapter->inner = chain[i + 1].proxy;
  EXPECT_TRUE(unwrap_chain_has_type(m, chain[0].proxy, AdapterType::Pass));
  EXPECT_FALSE(logs.contains("unwrap chain exceeded"));

  auto x = fake_outbound("x", AdapterType::Selector);
  auto y = fake_outbound("y", AdapterType::Fallback);
  // The two groups point at each other, so the walk alternates between them until the hop limit
  // ends it. The answer is then false, and the log names the outbound where the walk began.
  x.adapter->inner = y.proxy;
  y.adapter->inner = x.proxy;
  EXPECT_FALSE(unwrap_chain_has_type(m, x.proxy, AdapterType::Pass));
  EXPECT_TRUE(logs.contains("x: unwrap chain exceeded 16 hops probing for Pass"));
}

class TunListenerTest : public vesk::test::AsyncTest {};

// Stands in for a listener that does not end by itself: the timer is far longer than the test, so
// only cancellation finishes it.
asio::awaitable<void> idle_forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
}

TEST_F(TunListenerTest, StopAbortsTheTaskAndWaitsForTeardown) {
  vesk::test::LogCapture logs("info");
  auto tunnel = Tunnel::create();
  EXPECT_FALSE(tunnel->is_tun_listener_running());
  auto core_gone = std::make_shared<common::Event>();
  tunnel->replace_tun_listener(TunListenerHandle{common::spawn(io_.get_executor(), idle_forever()), core_gone});
  EXPECT_TRUE(tunnel->is_tun_listener_running());
  // Replacing the listener with nothing hands the old handle to the caller. The tunnel reports it
  // as not running at once, although its task has yet to be stopped.
  auto handle = tunnel->replace_tun_listener(std::nullopt);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(tunnel->is_tun_listener_running());

  // The stack reports its core finished while the stop waits.
  asio::co_spawn(io_, [core_gone]() -> asio::awaitable<void> {
    // The event comes after 5 ms, far inside the 10 s limit, so the wait must end through the
    // event; the missing time-out line below confirms it.
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    co_await t.async_wait(asio::use_awaitable);
    core_gone->set();
  }, asio::detached);
  run(discard_stale_tun_listener(std::move(*handle), 10s));
  EXPECT_TRUE(logs.contains("discarded a stale TUN listener"));
  EXPECT_FALSE(logs.contains("timed out waiting"));
}

TEST_F(TunListenerTest, TeardownThatNeverFinishesIsLoggedAndIgnored) {
  vesk::test::LogCapture logs("warn");
  // Nobody sets this event, so the stop can only end through its 10 ms limit. It must then log and
  // return, not hang.
  TunListenerHandle handle{common::spawn(io_.get_executor(), idle_forever()), std::make_shared<common::Event>()};
  run(stop_tun_listener(std::move(handle), 10ms));
  EXPECT_TRUE(logs.contains("timed out waiting for lwIP core teardown; continuing"));
}

}  // namespace
}  // namespace vesk::tunnel
