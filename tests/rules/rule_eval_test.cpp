/*
 * Runs compiled rule lists against connection metadata and checks which rule decides. Program
 * parses the lines and compiles them once; decide() then returns the index that match_rules picks,
 * with FakeTargetCheck saying whether a rule's target can be used. Lists are padded with filler
 * rules so that the same rules can be tried with and without the domain index. The eval_node tests
 * compare a single compiled rule with the parsed rule it came from, and the pre_evaluate_rules
 * tests check when a decision has to wait for an address or a process. The last two tests cover
 * allocations and shared use by threads.
 */
#include "rules/rule_eval.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rules/rule_program_fixture.hpp"
#include "support/alloc_counter.hpp"
#include "support/log_capture.hpp"

namespace vesk::rules {
namespace {

using common::Metadata;
using test::build_ok;
using test::FakeTargetCheck;
using test::RuleListFixture;

// The position in the list fills the braces, so filler 3 matches the host filler3.test and a
// decision names its own index.
constexpr const char* kFiller = "DOMAIN,filler{}.test,F";

// A list of `size` filler rules with `placed` lines at their positions.
std::vector<std::string> lines_with(std::size_t size, std::vector<std::pair<std::size_t, std::string>> placed) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < size; ++i) lines.push_back(fmt::format(fmt::runtime(kFiller), i));
  // A placed line replaces the filler at its position and shifts nothing, so the indexes in the
  // tests are exact. at() throws if a position lies outside the list.
  for (auto& [at, line] : placed) lines.at(at) = std::move(line);
  return lines;
}

// Everything else keeps its default. In particular no destination address is set, which the
// pre-evaluation tests depend on.
Metadata host_port(std::string_view host, std::uint16_t port) {
  Metadata m;
  m.host = host;
  m.destinationPort = port;
  return m;
}

// Keeps the rules next to the program compiled from them, since match_rules takes both and its
// rule_index is a position in `rules`. `rules` must stay declared before `ir`: members are
// initialised in that order, and `ir` is built from `rules`.
struct Program {
  std::vector<RulePtr> rules;
  RuleIr ir;
  explicit Program(const std::vector<std::string>& lines) : rules(RuleListFixture().list(lines)), ir(build_ok(rules)) {}

  // The deciding rule index, or -1.
  long decide(const Metadata& m, const TargetCheck& check = FakeTargetCheck()) const {
    const auto r = match_rules(ir, rules, m, check);
    return r ? static_cast<long>(r->rule_index) : -1;
  }
};

TEST(MatchRules, IndexCandidateAndEarlierRules) {
  const Program p(lines_with(70, {{10, "DST-PORT,443,Q"}, {40, "DOMAIN-SUFFIX,example.com,P"},
                                  {50, "DOMAIN,a.example.com,R"}, {60, "DOMAIN-KEYWORD,example,S"}}));
  // Without the index this test would exercise only the plain walk, so the size of 70 must stay
  // large enough to switch it on.
  ASSERT_TRUE(p.ir.use_domain_index);
  // The suffix rule at 40 also fits this host, but the port rule at 10 comes earlier and has to
  // win. With port 80 it misses and 40 decides.
  EXPECT_EQ(p.decide(host_port("a.example.com", 443)), 10);
  const auto r = match_rules(p.ir, p.rules, host_port("a.example.com", 80), FakeTargetCheck());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rule_index, 40u);
  EXPECT_EQ(r->target, "P");
  EXPECT_EQ(r->payload, "example.com");
  EXPECT_EQ(r->rule_type, RuleType::DomainSuffix);
  EXPECT_EQ(r->adapter_index, p.ir.adapter_lookup.at("P"));

  // P is a PASS outbound: the walk goes on from rule 41 with full tests,
  // indexed rules included.
  FakeTargetCheck pass;
  // A PASS target lets the connection go on: a.example.com then reaches the exact rule at 50, and
  // b.example.com, which misses that one, reaches the keyword rule at 60.
  pass.status["P"] = TargetStatus::Pass;
  {
    // The capture lives in its own block, so the later decisions that also pass over P add nothing
    // to the events compared here.
    const test::LogCapture log("vesk_tunnel::rule_ir=trace");
    EXPECT_EQ(p.decide(host_port("a.example.com", 80), pass), 50);
    EXPECT_EQ(log.events(), std::vector<std::string>{"DEBUG vesk_tunnel::rule_ir: P match Pass rule"});
  }
  EXPECT_EQ(p.decide(host_port("b.example.com", 80), pass), 60);
  pass.status["S"] = TargetStatus::Pass;
  // With both P and S passing, the walk runs off the end of the list, which decide() reports as
  // -1.
  EXPECT_EQ(p.decide(host_port("b.example.com", 80), pass), -1);

  // Without a host only the entries outside the index are tested.
  EXPECT_EQ(p.decide(host_port("", 443)), 10);
  EXPECT_EQ(p.decide(host_port("", 80)), -1);
}

TEST(MatchRules, UnavailableTargetIsWarnedAndPassedOver) {
  const Program p({"NETWORK,udp,NOUDP", "DOMAIN,a.com,LATER"});
  FakeTargetCheck check;
  // Rule 0 matches the UDP connection, but its target cannot be used. The walk must go on to rule
  // 1 and leave exactly one warning.
  check.status["NOUDP"] = TargetStatus::Unavailable;
  Metadata m = host_port("a.com", 53);
  m.network = common::Network::Udp;
  const test::LogCapture log("vesk_tunnel::rule_ir=trace");
  EXPECT_EQ(p.decide(m, check), 1);
  EXPECT_EQ(log.events(), std::vector<std::string>{
                              "WARN vesk_tunnel::rule_ir: rule NETWORK matched target 'NOUDP' which is "
                              "unavailable for this connection (absent from the registry, or no UDP "
                              "support); skipping it"});
}

// Domain matching through the index and through the walk, for the same rules.
TEST(MatchRules, DomainsWithAndWithoutIndex) {
  const std::vector<std::pair<std::size_t, std::string>> placed{
      {5, "DOMAIN-SUFFIX,example.com,P"}, {6, "DOMAIN-WILDCARD,*.wild.test,P"},
      {7, "DOMAIN,.dot.test,P"},           {8, "DOMAIN-WILDCARD,a.*.test,P"},
      {9, "DOMAIN,Exact.test,P"},          {10, "DOMAIN-WILDCARD,*,P"}};
  // The placed rules have the same positions in both lists, so one expected index serves both.
  // Only the amount of filler differs, and with it whether the index is used.
  const Program small(lines_with(20, placed));
  const Program large(lines_with(80, placed));
  ASSERT_FALSE(small.ir.use_domain_index);
  ASSERT_TRUE(large.ir.use_domain_index);
  const struct {
    const char* host;
    // A suffix must start at a label boundary, so badexample.com misses while ..example.com fits.
    // The rule with a lone "*" takes only hosts of exactly one label, hence 10 for onelabel and -1
    // for the empty host.
    long want;
  } cases[] = {
      {"example.com", 5},     {"a.example.com", 5},   {"A.EXAMPLE.COM", 5}, {"badexample.com", -1},
      {"a.wild.test", 6},     {"A.Wild.TEST", 6},     {"wild.test", -1},    {"a.b.wild.test", -1},
      // A host with an empty label: the index would take it, the rule does not.
      {".wild.test", -1},     {"x..wild.test", -1},   {"..example.com", 5},
      {".dot.test", 7},       {"a.x.test", 8},        {"a.x.y.test", -1},   {"exact.test", 9},
      {"EXACT.test", 9},      {"onelabel", 10},       {"", -1},             {"filler3.test", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(small.decide(host_port(c.host, 80)), c.want);
    EXPECT_EQ(large.decide(host_port(c.host, 80)), c.want);
  }
  // A sniffed host is the rule host.
  Metadata m = host_port("other.org", 80);
  // other.org matches no rule in the list, so the result 5 can come only from the sniffed name
  // taking precedence.
  m.sniffHost = "x.example.com";
  EXPECT_EQ(large.decide(m), 5);
  // The index ignores trailing dots, the walk does not.
  EXPECT_EQ(small.decide(host_port("a.example.com.", 80)), -1);
  EXPECT_EQ(large.decide(host_port("a.example.com.", 80)), 5);
}

TEST(EvalNode, SegmentWildcard) {
  const RuleListFixture f;
  const struct {
    const char* pattern;
    const char* host;
    // A star needs at least one character and never crosses a dot: "a*b" takes axxb but neither ab
    // nor ax.b. In "*x*" against xab nothing is left for the first star, so it fails. "a*a" needs
    // three characters, so aaa fits and aa does not.
    bool want;
  } cases[] = {
      {"*.example.com", "a.example.com", true},  {"*.example.com", "A.Example.com", true},
      {"*.example.com", "example.com", false},   {"*.example.com", ".example.com", false},
      {"*.example.com", "a.b.example.com", false}, {"*", "onelabel", true},
      {"*", "two.labels", false},                {"*", "", false},
      {"a*b", "ab", false},                      {"a*b", "axxb", true},
      {"a*b", "ax.b", false},                    {"*x*", "axb", true},
      {"*x*", "xab", false},                     {"*.x.*", "a.x.b", true},
      {"*a.a*c", "xa.a.ac", false},              {"a*a", "aaa", true},
      {"a*a", "aa", false},                      {"*-cdn.*.net", "img-cdn.eu.net", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.host);
    const RulePtr rule = f.rule(std::string("DOMAIN-WILDCARD,") + c.pattern + ",X");
    const IrNode n = *compile_rule(*rule);
    // Confirms that the pattern was compiled into segments. If it had become another kind of node,
    // std::get would throw here.
    ASSERT_FALSE(std::get<ir::Boxed<ir::DomainWildcard>>(n.value)->segments.empty());
    const Metadata m = host_port(c.host, 0);
    EXPECT_EQ(eval_node(n, m, c.host), c.want);
    // The parsed rule must give the same answer as its compiled node, so the two implementations
    // cannot drift apart unnoticed.
    EXPECT_EQ(rule->matches(m), c.want);
  }
}

TEST(EvalNode, ConnectionFields) {
  const RuleListFixture f;
  // Left at its defaults, to show which rules match a connection about which nothing is known.
  Metadata none;
  Metadata some;
  some.inboundPort = 7890;
  some.inboundName = "mixed";
  some.inboundUser = common::ShortText("bob");
  some.dscp = 46;
  some.uid = 1000;
  some.process = "curl";
  some.processPath = "/usr/bin/curl";
  some.type = common::InboundType::Socks5;
  const struct {
    const char* line;
    bool with_none;
    // A default connection does not match IN-PORT even over the full range, while SRC-PORT,0
    // treats an unset port as the value 0 and matches both. IN-TYPE,HTTP matches the defaults
    // because that is the initial inbound type. Process names are compared with case, and a
    // process path may be given as a parent directory, a wildcard or a bare name.
    bool with_some;
  } cases[] = {
      {"IN-PORT,0-65535,X", false, true}, {"IN-NAME,mixed,X", false, true},
      {"IN-USER,bob,X", false, true},     {"DSCP,46,X", false, true},
      {"UID,1000,X", false, true},        {"PROCESS-NAME,curl,X", false, true},
      {"PROCESS-NAME,Curl,X", false, false}, {"PROCESS-PATH,/usr/bin,X", false, true},
      {"PROCESS-PATH,/usr/*/curl,X", false, true}, {"PROCESS-PATH,curl,X", false, true},
      {"IN-TYPE,SOCKS5,X", false, true},  {"IN-TYPE,HTTP,X", true, false},
      {"SRC-PORT,0,X", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const RulePtr rule = f.rule(c.line);
    const IrNode n = *compile_rule(*rule);
    EXPECT_EQ(eval_node(n, none, ""), c.with_none);
    EXPECT_EQ(eval_node(n, some, ""), c.with_some);
    EXPECT_EQ(rule->matches(none), c.with_none);
    EXPECT_EQ(rule->matches(some), c.with_some);
  }
}

TEST(PreEvaluateRules, StopsWhereResolutionMatters) {
  const Program p({"DOMAIN,a.com,P", "IP-CIDR,10.0.0.0/8,Q", "PROCESS-NAME,curl,R"});
  // The same address rule with no-resolve. It never asks for a lookup, so a host without an
  // address can be decided at once.
  const Program no_resolve({"DOMAIN,a.com,P", "IP-CIDR,10.0.0.0/8,Q,no-resolve"});
  const FakeTargetCheck check;

  // Rule 0 matches on the host alone, so the address and process rules after it do not matter.
  PreEvaluation e = pre_evaluate_rules(p.ir, p.rules, host_port("a.com", 80), check);
  ASSERT_TRUE(e.decided);
  ASSERT_TRUE(e.match);
  EXPECT_EQ(e.match->rule_index, 0u);

  e = pre_evaluate_rules(p.ir, p.rules, host_port("b.com", 80), check);
  EXPECT_FALSE(e.decided);
  EXPECT_TRUE(e.need_ip);
  EXPECT_FALSE(e.need_process);  // no source address to look the process up by

  Metadata with_source = host_port("b.com", 80);
  with_source.sourceIP = common::IpAddr::v4({127, 0, 0, 1});
  with_source.sourcePort = 50000;
  e = pre_evaluate_rules(p.ir, p.rules, with_source, check);
  EXPECT_FALSE(e.decided);
  EXPECT_TRUE(e.need_ip);
  // Both needs are reported together: the scan goes past the address rule it cannot answer and
  // still finds the process rule, so one round of lookups can cover both.
  EXPECT_TRUE(e.need_process);

  // Known address: only the process is left to gain.
  with_source.destinationIP = common::IpAddr::v4({192, 0, 2, 1});
  e = pre_evaluate_rules(p.ir, p.rules, with_source, check);
  EXPECT_FALSE(e.decided);
  EXPECT_FALSE(e.need_ip);
  EXPECT_TRUE(e.need_process);

  // Source port 0: the process is never asked for.
  with_source.sourcePort = 0;
  e = pre_evaluate_rules(p.ir, p.rules, with_source, check);
  EXPECT_TRUE(e.decided);
  // Decided without a match means that the whole list was examined and nothing fits. It differs
  // from undecided, where a lookup might still change the result.
  EXPECT_FALSE(e.match);

  e = pre_evaluate_rules(no_resolve.ir, no_resolve.rules, host_port("b.com", 80), check);
  EXPECT_TRUE(e.decided);
  EXPECT_FALSE(e.match);

  // The sniffed host is no reason to resolve.
  Metadata sniffed;
  // `host` stays empty, and there is no source address either, so neither lookup is asked for.
  sniffed.sniffHost = "b.com";
  e = pre_evaluate_rules(p.ir, p.rules, sniffed, check);
  EXPECT_TRUE(e.decided);
}

TEST(PreEvaluateRules, HoldsWarningsUntilDecided) {
  const Program p({"DOMAIN-SUFFIX,com,GONE", "IP-CIDR,10.0.0.0/8,Q", "DOMAIN,b.com,P"});
  FakeTargetCheck check;
  check.status["GONE"] = TargetStatus::Unavailable;
  {
    const test::LogCapture log("vesk_tunnel::rule_ir=trace");
    const PreEvaluation e = pre_evaluate_rules(p.ir, p.rules, host_port("b.com", 80), check);
    EXPECT_FALSE(e.decided);
    // GONE has already matched and been passed over at this point, but the address rule after it
    // leaves the result open. A warning now would be repeated when the rules are evaluated again
    // with the address.
    EXPECT_TRUE(log.events().empty());
  }
  Metadata resolved = host_port("b.com", 80);
  resolved.destinationIP = common::IpAddr::v4({192, 0, 2, 1});
  const test::LogCapture log("vesk_tunnel::rule_ir=trace");
  const PreEvaluation e = pre_evaluate_rules(p.ir, p.rules, resolved, check);
  ASSERT_TRUE(e.decided);
  EXPECT_EQ(e.match->rule_index, 2u);
  // The second evaluation passes over GONE again, finds that the address misses and ends at rule
  // 2. Only then does the warning appear, and just once.
  EXPECT_EQ(log.events().size(), 1u);
}

TEST(MatchRules, SubRuleTargets) {
  // MATCH takes whatever the sub-rule hands back, so each case below ends in some target.
  const Program p({"SUB-RULE,blk", "MATCH,LAST"});
  const struct {
    const char* host;
    std::uint16_t port;
    const char* target;
  } cases[] = {
      {"x.blk.test", 80, "P"},  // listed: has an adapter index
      {"y.blk.test", 80, "ghost"},  // not listed anywhere else
      {"a.sub.test", 80, "LAST"},  // PASS-RULE hands the connection back
      {"other.test", 8080, "Q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto r = match_rules(p.ir, p.rules, host_port(c.host, c.port), FakeTargetCheck());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->target, c.target);
    // Here rule 1 decided and not the sub-rule, so the expectations below do not apply.
    if (std::string_view(c.target) == "LAST") continue;
    EXPECT_EQ(r->rule_type, RuleType::SubRule);
    // The match carries the name of the sub-rule set, not the payload of the rule inside it that
    // fitted.
    EXPECT_EQ(r->payload, "blk");
    EXPECT_EQ(r->adapter_index.has_value(), p.ir.adapter_lookup.contains(c.target));
  }
}

TEST(MatchRules, CommonPathAllocatesNothing) {
  // Mixes many kinds of rule, so that a host matching only the last line is tested against nearly
  // all of them on its way.
  std::vector<std::pair<std::size_t, std::string>> placed{
      {0, "DOMAIN-KEYWORD,tracker,REJECT"}, {1, "DOMAIN-REGEX,^ads[0-9]+\\.,REJECT"},
      {70, "DOMAIN-SUFFIX,example.com,P"},  {71, "DOMAIN-WILDCARD,*.wild.test,P"},
      {80, "IP-CIDR,10.0.0.0/8,Q"},         {81, "GEOIP,CN,Q"},
      {82, "AND,((NETWORK,tcp),(DST-PORT,22)),S"}, {83, "GEOSITE,google,G"},
      {84, "RULE-SET,ads,A"},                {85, "PROCESS-PATH,/usr/*/curl,R"},
      {89, "MATCH,FINAL"}};
  const Program p(lines_with(90, placed));
  const FakeTargetCheck check;
  // The metadata is built before counting starts, so storing a long host is not charged to
  // matching. A copy of that host made during matching would be.
  const Metadata cases[] = {
      host_port("www.example.com", 443), host_port("A.wild.test", 443), host_port("x.ads.test", 80),
      host_port("mail.google.com", 443), host_port("unknown.org", 22),
      [] {
        Metadata m;
        m.destinationIP = common::IpAddr::v4({10, 1, 2, 3});
        return m;
      }(),
      host_port("a.very-long-host-name-beyond-inline-storage.example.org", 80),
  };
  for (const Metadata& m : cases) {
    // Both results live outside the counted lambda, which therefore covers just the two
    // evaluations and the assignments.
    std::optional<IrMatch> r;
    PreEvaluation e;
    EXPECT_EQ(test::allocations_during([&] {
                r = match_rules(p.ir, p.rules, m, check);
                e = pre_evaluate_rules(p.ir, p.rules, m, check);
              }),
              0u)
        << m.host.view();
    // MATCH at 89 catches everything, so each case must end in a match. This also rules out a
    // count of zero that comes from doing nothing.
    EXPECT_TRUE(r);
  }
}

// One program is read by every connection task at once.
TEST(RuleProgramStress, SharedProgramFromManyThreads) {
  // no-resolve on the address rule matters: a host that gets past position 70 without an address
  // would otherwise be left undecided, and the pre-evaluation check in the threads would count it
  // as wrong.
  const Program p(lines_with(100, {{0, "DOMAIN-KEYWORD,tracker,REJECT"}, {50, "DOMAIN-SUFFIX,example.com,P"},
                                   {60, "DOMAIN-WILDCARD,*.wild.test,Q"}, {70, "IP-CIDR,10.0.0.0/8,R,no-resolve"},
                                   {99, "MATCH,FINAL"}}));
  const FakeTargetCheck check;
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  // The threads only count mismatches, and the single gtest check happens after they have been
  // joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads are running. Everything
    // else is captured by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Metadata m;
        long want = 99;
        // Adding t makes the threads take different cases in the same round, so different kinds of
        // rule are evaluated side by side.
        switch ((i + t) % 4) {
          case 0: m.host = "h" + std::to_string(i) + ".example.com"; want = 50; break;
          case 1: m.host = "h" + std::to_string(i) + ".wild.test"; want = 60; break;
          case 2: m.destinationIP = common::IpAddr::v4(std::uint32_t{10} << 24 | static_cast<std::uint32_t>(i)); want = 70; break;
          default: {
            const int k = i % 100;
            m.host = "filler" + std::to_string(k) + ".test";
            // 99 needs no entry of its own: its filler was replaced as well, but by MATCH, which
            // is at the index k already names.
            want = (k == 0 || k == 50 || k == 60 || k == 70) ? 99 : k;  // replaced fillers miss
            break;
          }
        }
        if (p.decide(m, check) != want) wrong.fetch_add(1);
        if (!pre_evaluate_rules(p.ir, p.rules, m, check).decided) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vesk::rules
