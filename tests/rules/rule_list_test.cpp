/*
 * Checks that RULE-SET and SUB-RULE lines become working rules, and that sub-rule blocks can be
 * ordered by their references. A line is parsed against a provider map and a block map, and the
 * rule it yields is probed with hand-filled Metadata. A block must be in the map before a line
 * naming it is parsed, so nested blocks are built from the inside out. The cycle check yields that
 * order, referenced blocks first, and reports a loop as an error holding the walked path.
 */
#include "rules/rule_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace vesk::rules {
namespace {

using common::Metadata;

// Holds no geodata, so lines parsed with it must be of kinds that need no GeoIP or ASN index.
const GeodataIndexes kRuleListNoIndexes{};

RuleSetMatcherPtr set_of(RuleSetBehavior b, std::vector<std::string> entries) {
  return build_rule_set(b, entries, kRuleListNoIndexes);
}

// Parses with an empty provider map, so RULE-SET lines cannot resolve here, and SUB-RULE lines
// resolve only through `blocks`. A line that fails is reported and left out, and the shorter block
// is still returned.
SubRuleBlockPtr block_of(std::vector<std::string> lines, const BlockMap& blocks = {}) {
  auto block = std::make_shared<SubRuleBlock>();
  // One budget serves the whole block, so its regex lines draw on it together.
  RegexBudget regexes("rules");
  for (const auto& l : lines) {
    auto r = parse_rule_set_or_sub_rule(l, {}, blocks, {kRuleListNoIndexes, regexes});
    EXPECT_TRUE(r.has_value()) << l << ": " << r.error();
    if (r) block->push_back(*r);
  }
  return block;
}

// One domain and one address provider are enough to show how the same options act differently by
// behavior.
struct Fixture {
  ProviderMap providers{
      {"ads", set_of(RuleSetBehavior::Domain, {"+.ads.test"})},
      {"cn-ips", set_of(RuleSetBehavior::IpCidr, {"10.0.0.0/8"})},
  };
  BlockMap blocks{{"blk", block_of({"DOMAIN,a.com,DIRECT"})}};

  // A fresh budget for each call keeps one table row from using up what a later row needs.
  std::expected<RulePtr, std::string> parse(std::string_view line) const {
    RegexBudget regexes("rules");
    return parse_rule_set_or_sub_rule(line, providers, blocks, {kRuleListNoIndexes, regexes});
  }
};

TEST(RuleListParse, Lines) {
  const Fixture f;
  // Errors are compared as whole texts, so rewording a message breaks its row; `type` is not read
  // when `error` is set. The rows also pin that SUB-RULE is accepted in either case while RULE-SET
  // is not, and that a SUB-RULE without a name gets the general parser's error.
  const struct {
    const char* line;
    const char* error;  // null: parses
    RuleType type;
  } cases[] = {
      {"RULE-SET,ads", "RULE-SET needs <name>,<adapter>", {}},
      {"RULE-SET,missing,REJECT", "unknown rule-provider 'missing'", {}},
      {" RULE-SET , ads , REJECT ", nullptr, RuleType::RuleSet},
      {"rule-set,ads,REJECT", "unknown rule type: rule-set", {}},
      {"SUB-RULE,blk", nullptr, RuleType::SubRule},
      {"sub-rule, blk ", nullptr, RuleType::SubRule},
      {"SUB-RULE,blk,DIRECT",
       "SUB-RULE takes exactly <block-name> — trailing fields are not supported: "
       "'SUB-RULE,blk,DIRECT'",
       {}},
      {"SUB-RULE,missing", "sub-rule 'missing' not defined", {}},
      {"SUB-RULE,", "rule needs at least 3 parts: SUB-RULE,", {}},
      {"DOMAIN,a.com,DIRECT", nullptr, RuleType::Domain},
      {"MATCH,DIRECT", nullptr, RuleType::Match},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = f.parse(c.line);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ((*r)->rule_type(), c.type);
    }
  }
}

TEST(RuleListParse, SubRuleReference) {
  // The lookup is looser than the parser: a line with a trailing adapter still yields "blk" here,
  // although parsing such a line fails. A commented line or a blank name yields no reference.
  const struct {
    const char* line;
    std::optional<std::string_view> want;
  } cases[] = {
      {"SUB-RULE,blk", "blk"},
      {"  sub-Rule , blk , DIRECT", "blk"},
      {"#SUB-RULE,a", std::nullopt},
      {"SUB-RULE,", std::nullopt},
      {"SUB-RULE", std::nullopt},
      {"", std::nullopt},
      {"RULE-SET,blk,DIRECT", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(sub_rule_reference(c.line), c.want);
  }
}

TEST(RuleSetRule, OptionsAndNeeds) {
  const Fixture f;
  // `src` switches resolving off as well, so its rows expect no_resolve to be true without the
  // keyword. A domain set needs no address, so resolve_ip is false there even with no option
  // given.
  const struct {
    const char* line;
    bool no_resolve, src, resolve_ip;
  } cases[] = {
      {"RULE-SET,cn-ips,DIRECT", false, false, true},
      {"RULE-SET,cn-ips,DIRECT,no-resolve", true, false, false},
      {"RULE-SET,cn-ips,DIRECT,src", true, true, false},
      {"RULE-SET,cn-ips,DIRECT,NO-RESOLVE,src", true, true, false},
      {"RULE-SET,ads,DIRECT", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = f.parse(c.line);
    ASSERT_TRUE(r.has_value()) << r.error();
    // A cast to a reference throws std::bad_cast on the wrong type, so no null check follows.
    const auto& rule = dynamic_cast<const RuleSetRule&>(**r);
    EXPECT_EQ(rule.no_resolve(), c.no_resolve);
    EXPECT_EQ(rule.src(), c.src);
    EXPECT_EQ(rule.should_resolve_ip(), c.resolve_ip);
    EXPECT_FALSE(rule.should_find_process());
    EXPECT_FALSE(rule.never_matches());
    EXPECT_EQ(*rule.target(), "DIRECT");
  }
}

TEST(RuleSetRule, SrcOnIpCidrSetTestsTheSource) {
  const Fixture f;
  const RulePtr src = *f.parse("RULE-SET,cn-ips,DIRECT,src");
  const RulePtr dst = *f.parse("RULE-SET,cn-ips,DIRECT");
  Metadata m;
  m.sourceIP = *common::parse_ip_addr("10.1.2.3");
  m.destinationIP = *common::parse_ip_addr("8.8.8.8");
  EXPECT_TRUE(src->matches(m));
  EXPECT_FALSE(dst->matches(m));
  // With the addresses exchanged both answers flip, which shows that neither rule looks at both
  // sides.
  std::swap(m.sourceIP, m.destinationIP);
  EXPECT_FALSE(src->matches(m));
  EXPECT_TRUE(dst->matches(m));
}

// Under `src` the members of a classical set see the ports exchanged, so its DST-PORT,53 line
// tests the source port.
TEST(RuleSetRule, SrcSwapsPortsAndGeoIpForClassicalSets) {
  ProviderMap providers{
      {"c", set_of(RuleSetBehavior::Classical, {"DST-PORT,53", "DOMAIN,a.com"})},
  };
  RegexBudget regexes("rules");
  const RulePtr r = *parse_rule_set_or_sub_rule("RULE-SET,c,X,src", providers, {}, {kRuleListNoIndexes, regexes});
  Metadata m;
  m.sourcePort = 53;
  m.destinationPort = 443;
  EXPECT_TRUE(r->matches(m));
  // Mirrored ports: the DST-PORT member now sees 443, and the host is still empty, so neither
  // member matches.
  m.sourcePort = 443;
  m.destinationPort = 53;
  EXPECT_FALSE(r->matches(m));
  m.host = "a.com";  // the host is not swapped
  EXPECT_TRUE(r->matches(m));
}

TEST(RuleSetRule, SrcOnDomainSetWarnsAndTestsUnchanged) {
  const Fixture f;
  // The capture must exist before the parse, because the warning is logged while the line is
  // parsed, not when the rule is matched.
  test::LogCapture log;
  const auto r = f.parse("RULE-SET,ads,REJECT,src");
  ASSERT_TRUE(r.has_value());
  // The full event list is compared, so a second warning would fail the test too.
  EXPECT_EQ(log.events(), std::vector<std::string>{
                              "WARN vesk_config::rule_parser: RULE-SET,ads,REJECT,src: `src` has no "
                              "effect on a domain-behavior rule-provider (it is meaningful only for "
                              "ipcidr/classical behavior)"});
  Metadata m;
  m.host = "x.ads.test";
  EXPECT_TRUE((*r)->matches(m));
}

TEST(SubRule, YieldsFirstMatchThatIsNotAPass) {
  const BlockMap none;
  const auto inner = block_of({"DOMAIN,deep.test,INNER"});
  const BlockMap with_inner{{"inner", inner}};
  // For x.a.test both suffix lines match first. The callback names only "pass-out", so PASS-RULE
  // has to be skipped without its help before the third line can answer PROXY. SUB-RULE,inner
  // stands before the LATER line so that the nested block wins for deep.test.
  const auto block = block_of({"DOMAIN-SUFFIX,a.test,PASS-RULE", "DOMAIN-SUFFIX,a.test,pass-out",
                               "DOMAIN,x.a.test,PROXY", "SUB-RULE,inner", "DOMAIN,deep.test,LATER"},
                              with_inner);
  const SubRule rule("blk", block);
  EXPECT_EQ(*rule.target(), "blk");
  EXPECT_EQ(rule.payload(), "blk");
  EXPECT_EQ(rule.rule_type(), RuleType::SubRule);
  const auto is_pass = [](std::string_view n) { return n == "pass-out"; };

  const struct {
    const char* host;
    const char* want;  // null: no target
  } cases[] = {
      {"x.a.test", "PROXY"},
      {"y.a.test", nullptr},  // only passes match: evaluation goes on after the line
      {"deep.test", "INNER"},  // a nested block answers its own target
      {"other.test", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Metadata m;
    m.host = c.host;
    const SharedTarget* t = rule.match_target(m, is_pass);
    if (c.want == nullptr) {
      EXPECT_EQ(t, nullptr);
    } else {
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(**t, c.want);
    }
  }
  Metadata m;
  m.host = "y.a.test";
  EXPECT_TRUE(rule.matches(m));  // matches, though it yields no target
}

TEST(SubRule, NeedsAndIpPrecondition) {
  // A block without lines can never match, and the rule reports this through never_matches.
  const SubRule empty("e", block_of({}));
  EXPECT_TRUE(empty.never_matches());
  EXPECT_FALSE(empty.matches(Metadata{}));

  // One address member without no-resolve makes the whole block wait for an address, including the
  // domain member behind it.
  const SubRule ip("ip", block_of({"IP-CIDR,10.0.0.0/8,X", "DOMAIN,a.com,Y"}));
  EXPECT_TRUE(ip.should_resolve_ip());
  EXPECT_FALSE(ip.never_matches());
  Metadata m;
  m.host = "a.com";  // the domain member would match, but no address yet
  EXPECT_FALSE(ip.matches(m));
  EXPECT_EQ(ip.match_target(m, [](std::string_view) { return false; }), nullptr);
  m.destinationIP = *common::parse_ip_addr("1.1.1.1");
  ASSERT_NE(ip.match_target(m, [](std::string_view) { return false; }), nullptr);

  // The process need is passed up from its member, while a no-resolve address member asks for
  // nothing.
  const SubRule proc("p", block_of({"PROCESS-NAME,x,X", "IP-CIDR,1.0.0.0/8,X,no-resolve"}));
  EXPECT_TRUE(proc.should_find_process());
  EXPECT_FALSE(proc.should_resolve_ip());
}

// An empty `error` means that every walk succeeded; after a failure `order` holds only what was
// finished before it.
struct CycleRun {
  std::vector<std::string> order;
  std::string error;
};

// Starts a walk at each block in the graph's name order. `states` and `order` are shared by the
// walks, so a block finished by an earlier one is not listed again.
CycleRun run_cycle_check(const SubRuleGraph& graph) {
  SubRuleStates states;
  // Only the graph's own names get a state, so a reference to an absent block such as "zz" is
  // detected as unknown.
  for (const auto& [name, _] : graph) states[name] = SubRuleVisit::NotVisited;
  CycleRun out;
  for (const auto& [name, _] : graph) {
    std::vector<std::string> path;
    auto r = check_sub_rule_cycles(name, graph, states, path, out.order);
    if (!r) {
      out.error = r.error();
      break;
    }
    // A successful walk must have taken back every name it pushed; leftovers would show up in a
    // cycle message.
    EXPECT_TRUE(path.empty());
  }
  return out;
}

TEST(SubRuleCycles, OrderAndCycles) {
  using V = std::vector<std::string>;
  // In "sorted runs" the walk from a adds a, and the walk from b adds c before b, giving a, c, b.
  // The cycle text starts at the walk's first block, so a -> b -> c -> b keeps the a that is
  // outside the loop.
  const struct {
    const char* name;
    SubRuleGraph graph;
    V order;
    const char* error;
  } cases[] = {
      {"sorted runs", {{"b", {"c"}}, {"a", {}}, {"c", {}}}, {"a", "c", "b"}, ""},
      {"shared refs", {{"a", {"c", "b"}}, {"b", {"c"}}, {"c", {}}}, {"c", "b", "a"}, ""},
      {"two-cycle", {{"a", {"b"}}, {"b", {"a"}}}, {}, "sub-rule cycle detected: a -> b -> a"},
      {"self", {{"a", {"a"}}}, {}, "sub-rule cycle detected: a -> a"},
      {"path before the cycle",
       {{"a", {"b"}}, {"b", {"c"}}, {"c", {"b"}}},
       {},
       "sub-rule cycle detected: a -> b -> c -> b"},
      {"unknown", {{"a", {"zz"}}}, {}, "sub-rule block 'zz' not defined (internal error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CycleRun run = run_cycle_check(c.graph);
    EXPECT_EQ(run.error, c.error);
    // After a failure the order is not compared, so the empty lists in those rows are no
    // expectation.
    if (!*c.error) {
      EXPECT_EQ(run.order, c.order);
    }
  }
}

TEST(SubRuleCycles, LongChainNeedsNoDeepRecursion) {
  constexpr int kBlocks = 200000;
  SubRuleGraph graph;
  // Six-digit padding makes name order equal to number order, so the first walk starts at b000000
  // and goes down all 200000 blocks at once. One call frame per block could exhaust the stack.
  for (int i = 0; i < kBlocks; ++i)
    graph[fmt::format("b{:06}", i)] =
        i + 1 < kBlocks ? std::vector<std::string>{fmt::format("b{:06}", i + 1)}
                        : std::vector<std::string>{};
  const CycleRun run = run_cycle_check(graph);
  EXPECT_EQ(run.error, "");
  ASSERT_EQ(run.order.size(), static_cast<std::size_t>(kBlocks));
  EXPECT_EQ(run.order.front(), "b199999");
  EXPECT_EQ(run.order.back(), "b000000");
}

}  // namespace
}  // namespace vesk::rules
