// Routing through compiled rules: the tunnel's target check, the mode
// decision and the lazy process lookup and resolution of match_connection.
#include <gtest/gtest.h>

#include "rules/rule_parser.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "tunnel/target_check.hpp"
#include "tunnel/tunnel.hpp"
#include "tunnel/tunnel_fakes.hpp"

namespace vesk::tunnel {
namespace {

using common::AdapterType;
using common::Metadata;
using common::Mode;
using rules::TargetStatus;
using test::fake_outbound;
using test::ip;
using test::registry_of;

// Parses the lines in the order given, which is also the order they are tried in, so an earlier
// line wins. The geodata indexes are empty, so the lines used here must not depend on geodata.
RuleList rule_list(std::initializer_list<const char*> lines) {
  const rules::GeodataIndexes indexes;
  RuleList out;
  for (const char* line : lines) {
    auto rule = rules::parse_rule(line, indexes);
    EXPECT_TRUE(rule) << line;
    out.push_back(*rule);
  }
  return out;
}

// Builds a connection known only by host name. The destination address stays unset, so an address
// rule can match only after a lookup.
Metadata by_name(const char* host, common::Network network = common::Network::Tcp) {
  Metadata m;
  m.network = network;
  m.host = host;
  m.destinationPort = 443;
  // A source to look the owning process up by.
  m.sourceIP = ip("127.0.0.1");
  m.sourcePort = 40000;
  return m;
}

TEST(RoutingTargetCheck, AnswersByRegistryChainAndNetwork) {
  auto proxy = fake_outbound("proxy-a", AdapterType::Socks5, /*udp=*/false);
  auto pass = fake_outbound("PASS", AdapterType::Pass);
  auto pass_rule = fake_outbound("PASS-RULE", AdapterType::PassRule);
  auto to_pass = fake_outbound("sel-pass", AdapterType::Selector);
  // The selectors point at an inner outbound, so the check has to follow the chain: `sel-pass`
  // must answer the way `PASS` does, although its own type is a selector.
  to_pass.adapter->inner = pass.proxy;
  auto to_pass_rule = fake_outbound("sel-pass-rule", AdapterType::Selector);
  to_pass_rule.adapter->inner = pass_rule.proxy;
  auto routing = build_routing_state(
      registry_of({proxy.proxy, pass.proxy, pass_rule.proxy, to_pass.proxy, to_pass_rule.proxy}), {}, nullptr);
  struct Case {
    const char* name;
    common::Network network;
    TargetStatus want;
    bool want_pass_rule;
  };
  // The network matters as well as the name: `proxy-a` is made without UDP, so it is usable for
  // TCP and unavailable for UDP.
  const Case cases[] = {
      {"DIRECT", common::Network::Udp, TargetStatus::Usable, false},  // not in the registry
      {"missing", common::Network::Tcp, TargetStatus::Unavailable, false},
      {"sel-pass", common::Network::Tcp, TargetStatus::Pass, false},
      {"PASS", common::Network::Udp, TargetStatus::Pass, false},
      {"proxy-a", common::Network::Tcp, TargetStatus::Usable, false},
      {"proxy-a", common::Network::Udp, TargetStatus::Unavailable, false},
      {"sel-pass-rule", common::Network::Tcp, TargetStatus::Usable, true},
      {"PASS-RULE", common::Network::Udp, TargetStatus::Usable, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Metadata m = by_name("a.example", c.network);
    const RoutingTargetCheck check(*routing, m);
    EXPECT_EQ(check.check_target(c.name), c.want);
    // Being a pass rule is a separate answer from the status: `PASS-RULE` counts as usable and is
    // flagged here, while `PASS` has a status of its own and is not flagged.
    EXPECT_EQ(check.is_pass_rule(c.name), c.want_pass_rule);
  }
}

// Fixture with a tunnel on a fake resolver and a counting process lookup, so that a test can see
// which lookups a route cost. The resolver and the counter stay reachable from the fixture after
// the tunnel has been given them.
class RoutingTest : public vesk::test::AsyncTest {
 protected:
  RoutingTest() {
    resolver_ = std::make_shared<test::FakeResolver>();
    resolver_->forward["a.example"] = "10.1.2.3";
    auto slot = std::make_shared<ResolverSlot>();
    slot->store(resolver_);
    TunnelOptions options;
    options.resolver = slot;
    // Member initialisers run before the constructor body, so `process_` already exists when its
    // function is taken.
    options.process_lookup = process_.fn();
    tunnel_ = Tunnel::create(std::move(options));
  }

  // Replaces registry and rules together. DIRECT is not among the registered outbounds, yet rules
  // may name it.
  void install(std::initializer_list<const char*> lines) {
    tunnel_->update_routing(registry_of({proxy_.proxy, global_.proxy, udp_less_.proxy}), rule_list(lines), nullptr);
  }

  std::shared_ptr<test::FakeResolver> resolver_;
  test::CountingProcessLookup process_;
  TunnelPtr tunnel_;
  test::FakeOutbound proxy_ = fake_outbound("proxy-a", AdapterType::Socks5);
  test::FakeOutbound global_ = fake_outbound("GLOBAL", AdapterType::Selector);
  test::FakeOutbound udp_less_ = fake_outbound("no-udp", AdapterType::Http, /*udp=*/false);
};

TEST_F(RoutingTest, RulesNeedIpFollowsTheInstalledProgram) {
  install({"DOMAIN-SUFFIX,example,proxy-a", "MATCH,DIRECT"});
  EXPECT_FALSE(tunnel_->rules_need_ip());
  install({"DOMAIN-SUFFIX,example,proxy-a", "IP-CIDR,10.0.0.0/8,proxy-a", "MATCH,DIRECT"});
  EXPECT_TRUE(tunnel_->rules_need_ip());
  // The same address rule with `no-resolve` turns the answer back to false, so the flag is worked
  // out anew for each program and does not stick once set.
  install({"IP-CIDR,10.0.0.0/8,proxy-a,no-resolve", "MATCH,DIRECT"});
  EXPECT_FALSE(tunnel_->rules_need_ip());
}

// Replacing rules must publish a new routing state that still carries the old registry and cell;
// only the rules and what is derived from them change.
TEST_F(RoutingTest, ReplaceRulesKeepsRegistryAndSlot) {
  auto cell = std::make_shared<common::DialerRegistryCell>();
  const auto registry = registry_of({proxy_.proxy, global_.proxy});
  tunnel_->update_routing(registry, rule_list({"MATCH,DIRECT"}), cell);
  const auto before = tunnel_->current_routing();
  // The capture has to exist before the replacement, because it is the replacement that writes the
  // line checked below.
  vesk::test::LogCapture logs("info");
  tunnel_->replace_rules(rule_list({"IP-CIDR,10.0.0.0/8,proxy-a", "MATCH,proxy-a"}));
  const auto after = tunnel_->current_routing();
  EXPECT_NE(after, before);
  EXPECT_EQ(after->registry, registry);
  EXPECT_EQ(after->registry_slot, cell);
  EXPECT_EQ(after->rules->size(), 2u);
  EXPECT_TRUE(tunnel_->rules_need_ip());
  EXPECT_TRUE(logs.contains("Rules updated (needs_ip_resolution=true, needs_process_lookup=false)"));
  // The first program sent everything to DIRECT and both new rules name `proxy-a`, so this route
  // shows that the new rules are in effect, whichever of them matches.
  auto r = run(tunnel_->route_by_mode(by_name("b.example")));
  EXPECT_EQ(r.outbound, proxy_.proxy);

  tunnel_->replace_rules(rule_list({"PROCESS-NAME,curl,proxy-a", "MATCH,DIRECT"}));
  EXPECT_FALSE(tunnel_->rules_need_ip());
  EXPECT_TRUE(logs.contains("Rules updated (needs_ip_resolution=false, needs_process_lookup=true)"));
  EXPECT_EQ(tunnel_->current_routing()->registry, registry);
}

// Walks one tunnel through its modes with the same metadata. The rules installed would choose
// differently from the Global and Direct modes, so a mode that wrongly consulted them would show
// up in the label.
TEST_F(RoutingTest, RouteByModeLabelsAndRules) {
  install({"DOMAIN-SUFFIX,example,proxy-a", "MATCH,DIRECT"});
  const Metadata m = by_name("a.example");
  tunnel_->set_mode(Mode::Global);
  auto g = run(tunnel_->route_by_mode(m));
  EXPECT_EQ(g.rule.view(), "Global");
  EXPECT_EQ(g.outbound, global_.proxy);
  EXPECT_TRUE(g.payload.empty());
  EXPECT_EQ(g.routing, tunnel_->current_routing());

  // This registry has no `GLOBAL`, so Global mode falls back to the direct outbound and is
  // labelled Direct. The new rule is used further down, once Rule mode is set.
  tunnel_->update_routing(registry_of({proxy_.proxy}), rule_list({"MATCH,proxy-a"}), nullptr);
  auto no_global = run(tunnel_->route_by_mode(m));
  EXPECT_EQ(no_global.rule.view(), "Direct");
  EXPECT_EQ(no_global.outbound, tunnel_->direct());

  tunnel_->set_mode(Mode::Direct);
  auto d = run(tunnel_->route_by_mode(m));
  EXPECT_EQ(d.rule.view(), "Direct");
  EXPECT_EQ(d.outbound, tunnel_->direct());

  tunnel_->set_mode(Mode::Rule);
  auto r = run(tunnel_->route_by_mode(m));
  EXPECT_EQ(r.rule.view(), "MATCH");
  EXPECT_EQ(r.outbound, proxy_.proxy);
  // Other modes go the same way through match_connection.
  tunnel_->set_mode(Mode::Direct);
  Metadata copy = m;
  EXPECT_EQ(run(tunnel_->match_connection(copy)).outbound, tunnel_->direct());
  // Unchanged metadata and zero counts show that none of the routes in this test paid for a
  // lookup.
  EXPECT_EQ(copy, m);
  EXPECT_EQ(process_.calls->load(), 0);
  EXPECT_EQ(resolver_->lookups.load(), 0);
}

TEST_F(RoutingTest, RouteByModeMatchesOnAProcessEnrichedCopy) {
  install({"PROCESS-NAME,curl,proxy-a", "MATCH,DIRECT"});
  // The metadata is const, so the process name found for the rule can only go into a copy.
  const Metadata m = by_name("a.example");
  auto r = run(tunnel_->route_by_mode(m));
  EXPECT_EQ(r.rule.view(), "PROCESS-NAME");
  EXPECT_EQ(r.outbound, proxy_.proxy);
  EXPECT_EQ(process_.calls->load(), 1);
  EXPECT_EQ(resolver_->lookups.load(), 0);  // never resolves
}

TEST_F(RoutingTest, MatchConnectionLooksUpOnlyWhatARuleReachedNeeds) {
  struct Case {
    const char* name;
    std::initializer_list<const char*> rules;
    const char* host;
    const char* want_rule;
    const char* want_outbound;
    int want_process_calls;
    // Counts attempts, not successes: `unknown.example` costs 1 lookup, gets no address, and
    // matching goes on to the next rule.
    int want_lookups;
    const char* want_ip;  // in the caller's metadata afterwards; null: none
  };
  const Case cases[] = {
      {"decided before the address rule", {"DOMAIN-SUFFIX,example,proxy-a", "IP-CIDR,10.0.0.0/8,no-udp", "MATCH,DIRECT"},
       "a.example", "DOMAIN-SUFFIX", "proxy-a", 0, 0, nullptr},
      {"resolved for the address rule", {"IP-CIDR,10.0.0.0/8,proxy-a", "MATCH,DIRECT"}, "a.example", "IP-CIDR",
       "proxy-a", 0, 1, "10.1.2.3"},
      {"unresolvable goes on without", {"IP-CIDR,10.0.0.0/8,proxy-a", "MATCH,no-udp"}, "unknown.example", "MATCH",
       "no-udp", 0, 1, nullptr},
      {"no-resolve never resolves", {"IP-CIDR,10.0.0.0/8,proxy-a,no-resolve", "MATCH,DIRECT"}, "a.example", "MATCH",
       "DIRECT", 0, 0, nullptr},
      {"process looked up for its rule", {"PROCESS-NAME,curl,proxy-a", "MATCH,DIRECT"}, "a.example", "PROCESS-NAME",
       "proxy-a", 1, 0, nullptr},
      {"no rule matched", {"DOMAIN,b.example,proxy-a"}, "a.example", "Final", "DIRECT", 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.rules);
    // The counters are shared by all cases, so they are cleared before each route.
    process_.calls->store(0);
    resolver_->lookups.store(0);
    Metadata m = by_name(c.host);
    auto r = run(tunnel_->match_connection(m));
    EXPECT_EQ(r.rule.view(), c.want_rule);
    EXPECT_EQ(r.outbound->name(), c.want_outbound);
    EXPECT_EQ(process_.calls->load(), c.want_process_calls);
    EXPECT_EQ(resolver_->lookups.load(), c.want_lookups);
    // A resolved address is written back to the caller's metadata, while the process fields are
    // not, so the two are checked differently.
    if (c.want_ip) {
      EXPECT_EQ(m.destinationIP, ip(c.want_ip));
    } else {
      EXPECT_FALSE(m.destinationIP);
    }
    // The enriched copy is dropped.
    EXPECT_TRUE(m.process.empty());
    EXPECT_TRUE(m.processPath.empty());
  }
}

// The process lookup makes an enriched copy, and the address found later has to reach both that
// copy and the caller's metadata. If the copy missed it, the AND rule would fail and the route
// would end at DIRECT.
TEST_F(RoutingTest, MatchConnectionResolvesIntoTheEnrichedCopyToo) {
  vesk::test::LogCapture logs("debug");
  // The process rule comes first, so both are looked up; the address rule
  // then matches on the copy.
  install({"AND,((PROCESS-NAME,curl),(IP-CIDR,10.0.0.0/8)),proxy-a", "MATCH,DIRECT"});
  Metadata m = by_name("a.example");
  auto r = run(tunnel_->match_connection(m));
  EXPECT_EQ(r.outbound, proxy_.proxy);
  EXPECT_EQ(m.destinationIP, ip("10.1.2.3"));
  EXPECT_TRUE(m.process.empty());
  EXPECT_TRUE(logs.contains("lazy resolve: a.example -> 10.1.2.3"));
}

// Both domain rules match the host. For UDP the first target is unavailable, so matching continues
// to `proxy-a`; for TCP the first rule settles it. The same program thus gives two outbounds.
TEST_F(RoutingTest, UdpSkipsATargetWithoutUdp) {
  install({"DOMAIN-SUFFIX,example,no-udp", "DOMAIN-SUFFIX,example,proxy-a", "MATCH,DIRECT"});
  Metadata m = by_name("a.example", common::Network::Udp);
  auto r = run(tunnel_->match_connection(m));
  EXPECT_EQ(r.outbound, proxy_.proxy);
  Metadata tcp = by_name("a.example");
  EXPECT_EQ(run(tunnel_->match_connection(tcp)).outbound, udp_less_.proxy);
}

}  // namespace
}  // namespace vesk::tunnel
