/*
 * Follows rules from their parsed form into the rule IR. compile_rule turns one rule into a typed
 * node or declines it, fold_node reduces a node to a constant or a smaller node, and build_ok
 * yields the finished program with its pruned entry list. Rules come from RuleListFixture as text
 * lines, or are built by hand where the parser would not produce them. The pruning tests are
 * tables that name survivors by their index in the source list. The last tests fill a DomainTrie
 * through domain_index_insert and compare its answers.
 */
#include "rules/rule_ir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rules/kinds/connection_rules.hpp"
#include "rules/kinds/logic_rules.hpp"
#include "rules/kinds/port_rules.hpp"
#include "rules/rule_program_fixture.hpp"
#include "support/log_capture.hpp"

namespace vesk::rules {
namespace {

using test::build_ok;
using test::entry_indexes;
using test::RuleListFixture;

// Reads the kind from the entry itself, which also works for entries that have no node. at()
// throws when too few entries survived, where operator[] would read past the end.
IrNodeKind top_kind(const RuleIr& ir, std::size_t pos) { return ir.entries.at(pos).kind; }

// Kinds and rule names do not map one to one. IP-CIDR and SRC-IP-CIDR share a node that records
// the side, and GEOIP, SRC-GEOIP and IP-ASN all end up as IpRangeSet.
TEST(CompileRule, NodesByKind) {
  const RuleListFixture f;
  const struct {
    const char* line;
    IrNodeKind want;
  } cases[] = {
      {"DOMAIN,A.com,X", IrNodeKind::DomainExact},
      {"DOMAIN-SUFFIX,a.com,X", IrNodeKind::DomainSuffix},
      {"DOMAIN-KEYWORD,goo,X", IrNodeKind::DomainKeyword},
      {"DOMAIN-REGEX,^a+$,X", IrNodeKind::DomainRegex},
      {"DOMAIN-WILDCARD,*.a.com,X", IrNodeKind::DomainWildcard},
      {"IP-CIDR,10.1.2.3/8,X", IrNodeKind::IpCidr},
      {"SRC-IP-CIDR,fe80::/10,X", IrNodeKind::IpCidr},
      {"SRC-PORT,1-2,X", IrNodeKind::SrcPort},
      {"DST-PORT,443,X", IrNodeKind::DstPort},
      {"IN-PORT,7890,X", IrNodeKind::InPort},
      {"DSCP,+46,X", IrNodeKind::Dscp},
      {"PROCESS-NAME,curl,X", IrNodeKind::ProcessName},
      {"PROCESS-PATH,/usr/bin/*,X", IrNodeKind::ProcessPath},
      {"NETWORK,TCP,X", IrNodeKind::NetworkKind},
      {"UID,1000,X", IrNodeKind::Uid},
      {"IN-NAME,mixed,X", IrNodeKind::InName},
      {"IN-TYPE,socks5,X", IrNodeKind::InType},
      {"IN-USER,bob,X", IrNodeKind::InUser},
      {"MATCH,X", IrNodeKind::Match},
      {"GEOSITE,google,X", IrNodeKind::GeoSite},
      {"RULE-SET,ads,X", IrNodeKind::RuleSet},
      {"GEOIP,CN,X", IrNodeKind::IpRangeSet},
      {"SRC-GEOIP,CN,X", IrNodeKind::IpRangeSet},
      {"IP-ASN,13335,X", IrNodeKind::IpRangeSet},
      {"IP-SUFFIX,0.0.0.1/8,X", IrNodeKind::IpSuffix},
      {"AND,((NETWORK,udp),(DST-PORT,443)),X", IrNodeKind::And},
      {"OR,((NETWORK,udp),(DST-PORT,443)),X", IrNodeKind::Or},
      {"NOT,((NETWORK,udp)),X", IrNodeKind::Not},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto n = compile_rule(*f.rule(c.line));
    // Must be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->kind(), c.want);
  }
  // Kinds that stay Opaque.
  for (const char* line : {"SUB-RULE,blk", "RULE-SET,nets,X,src"}) {
    SCOPED_TRACE(line);
    // Opaque shows as an empty optional. RULE-SET,ads,X compiles in the table above; this line
    // differs from it in the set and in the extra src option.
    EXPECT_FALSE(compile_rule(*f.rule(line)).has_value());
  }
}

TEST(CompileRule, Payloads) {
  const RuleListFixture f;
  // Dereferences without a check, so it is for lines that are known to compile; the refusals below
  // call compile_rule directly.
  const auto compiled = [&](const char* line) { return *compile_rule(*f.rule(line)); };

  const auto ports = std::get<ir::DstPort>(compiled("DST-PORT,443/80-90/ 85-100,X").value).ports;
  // The blank after the slash is dropped and the ranges come out sorted by start. 80-90 and 85-100
  // overlap and become 80-100, which then goes before 443.
  EXPECT_EQ(ports.ranges, (std::vector<PortRange>{{80, 100}, {443, 443}}));
  // Touching ranges merge too.
  EXPECT_EQ(std::get<ir::SrcPort>(compiled("SRC-PORT,1-2/3,X").value).ports.ranges,
            (std::vector<PortRange>{{1, 3}}));
  // A reversed range (built past the parser) is not compiled.
  const PortRule reversed("90-80", {{80, 90}}, test::RuleListFixture().rule("MATCH,X")->target(), false);
  // The range list passed in is already in order, as 80 to 90, so what gets refused is the payload
  // text 90-80.
  EXPECT_FALSE(compile_rule(reversed).has_value());

  // A pattern without regex operators is also kept as a lower-cased literal. A dot or an anchor is
  // enough to leave the literal unset, as the next two lines show.
  EXPECT_EQ(std::get<ir::Boxed<ir::DomainRegex>>(compiled("DOMAIN-REGEX,Google,X").value)->literal, "google");
  EXPECT_FALSE(std::get<ir::Boxed<ir::DomainRegex>>(compiled("DOMAIN-REGEX,goo.gle,X").value)->literal);
  EXPECT_FALSE(std::get<ir::Boxed<ir::DomainRegex>>(compiled("DOMAIN-REGEX,^google,X").value)->literal);

  const auto expr = *std::get<ir::Boxed<ir::DomainWildcard>>(compiled("DOMAIN-WILDCARD,a**b.com,X").value);
  // Two stars in a row give no segment list; the fixed text after them remains as the literal.
  EXPECT_TRUE(expr.segments.empty());
  EXPECT_EQ(expr.literal, "b.com");
  const auto segs = *std::get<ir::Boxed<ir::DomainWildcard>>(compiled("DOMAIN-WILDCARD,*.Example.COM,X").value);
  // The payload is split at its star: nothing stands before it, hence the empty first segment, and
  // the text after it keeps its letter case.
  EXPECT_EQ(segs.segments, (std::vector<std::string>{"", ".Example.COM"}));

  EXPECT_EQ(std::get<ir::NetworkKind>(compiled("NETWORK,TCP,X").value).network, common::Network::Tcp);
  EXPECT_EQ(std::get<ir::IpCidr>(compiled("IP-CIDR,10.1.2.3/8,X").value).net.to_string(), "10.0.0.0/8");
  EXPECT_EQ(std::get<ir::IpCidr>(compiled("SRC-IP-CIDR,10.0.0.0/8,X").value).side, IpSide::Source);
  // The plus sign is accepted in the payload and does not change the number.
  EXPECT_EQ(std::get<ir::Dscp>(compiled("DSCP,+46,X").value).value, 46);
  const auto in_type = std::get<ir::InType>(compiled("IN-TYPE,http,X").value).flags;
  // The http type stands for both HTTP and HTTPS inbounds, so two flags are set.
  EXPECT_TRUE(in_type.http && in_type.https && !in_type.socks5);

  // "/" is the only path separator here: a Windows-style path is a name.
  EXPECT_EQ(std::get<ir::Boxed<ir::ProcessPath>>(compiled("PROCESS-PATH,/opt/apps,X").value)->mode, ProcessPathMode::Path);
  EXPECT_EQ(std::get<ir::Boxed<ir::ProcessPath>>(compiled("PROCESS-PATH,chrome,X").value)->mode, ProcessPathMode::Name);
  EXPECT_EQ(std::get<ir::Boxed<ir::ProcessPath>>(compiled("PROCESS-PATH,C:\\Apps,X").value)->mode, ProcessPathMode::Name);

  const auto target = f.rule("MATCH,X")->target();
  // Built by hand with no inbound flag set; such a rule gets no node.
  EXPECT_FALSE(compile_rule(InTypeRule(target, "socks4", {})).has_value());
  // One member that cannot be compiled keeps the whole rule Opaque.
  const LogicRule and_rule(true, {std::make_shared<InTypeRule>(target, "socks4", InTypeFlags{}),
                                  f.rule("NETWORK,tcp,X")},
                           "((IN-TYPE,socks4),(NETWORK,tcp))", target);
  // NETWORK,tcp compiles on its own, so the refusal comes from the InType member. A partly
  // compiled AND would test fewer conditions than the rule states.
  EXPECT_FALSE(compile_rule(and_rule).has_value());
}

// Folding treats MATCH as true and a GEOIP rule with an empty set, here the code XX, as false,
// then carries these constants up through AND, OR and NOT. The outcome is Always, Never, or Node
// when a real condition remains.
TEST(FoldNode, Constants) {
  const RuleListFixture f;
  // MATCH is refused inside logic rules by the parser, so those trees are
  // built by hand.
  const auto match = [] { return IrNode{ir::Match{}}; };
  const auto domain = [] { return IrNode{ir::DomainExact{"a.com"}}; };
  const auto tcp = [] { return IrNode{ir::NetworkKind{common::Network::Tcp}}; };
  // Not keeps its single member in a container, so the node is pushed in rather than assigned.
  const auto not_of = [](IrNode n) {
    ir::Not x;
    x.member.push_back(std::move(n));
    return IrNode{std::move(x)};
  };
  const auto and_of = [](std::vector<IrNode> ms) { return IrNode{ir::And{std::move(ms)}}; };
  const auto or_of = [](std::vector<IrNode> ms) { return IrNode{ir::Or{std::move(ms)}}; };
  const auto compiled = [&](const char* line) { return *compile_rule(*f.rule(line)); };
  // Pushes the nodes one by one so that they can be moved; a braced vector would copy each of them
  // out of its const initializer_list.
  const auto vec = [](auto... n) {
    std::vector<IrNode> v;
    (v.push_back(std::move(n)), ...);
    return v;
  };
  struct Case {
    const char* name;
    IrNode node;
    FoldOutcome want;
    IrNodeKind kind;  // for Node
  };
  // Not const, because the loop moves each node out. An AND drops its MATCH members: with one
  // member left, that member replaces the AND; with two left, the AND stays; with none left, the
  // result is Always. For NOT NOT of the empty set, never turns into always and back into never.
  Case cases[] = {
      {"NOT MATCH", not_of(match()), FoldOutcome::Never, {}},
      {"OR with MATCH", or_of(vec(match(), domain())), FoldOutcome::Always, {}},
      {"AND with MATCH", and_of(vec(match(), domain())), FoldOutcome::Node, IrNodeKind::DomainExact},
      {"AND of three", and_of(vec(match(), domain(), tcp())), FoldOutcome::Node, IrNodeKind::And},
      {"AND of MATCH only", and_of(vec(match(), match())), FoldOutcome::Always, {}},
      {"OR with empty set", compiled("OR,((GEOIP,XX),(DOMAIN,a.com)),X"), FoldOutcome::Node,
       IrNodeKind::DomainExact},
      {"AND with empty set", and_of(vec(compiled("GEOIP,XX,X"), domain())), FoldOutcome::Never, {}},
      {"NOT empty set", compiled("NOT,((GEOIP,XX)),X"), FoldOutcome::Always, {}},
      {"NOT NOT empty set", compiled("NOT,((NOT,((GEOIP,XX)))),X"), FoldOutcome::Never, {}},
      // Uid is known on this platform, so it is a condition like any other.
      {"UID", compiled("AND,((UID,1000),(NETWORK,tcp)),X"), FoldOutcome::Node, IrNodeKind::And},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FoldResult r = fold_node(std::move(c.node));
    EXPECT_EQ(r.outcome, c.want);
    // The node in the result has a meaning for this outcome alone; the other rows leave kind as a
    // placeholder.
    if (c.want == FoldOutcome::Node) {
      EXPECT_EQ(r.node.kind(), c.kind);
    }
  }
}

// Rule 0 is a real condition and stays. Rule 1 folds to never, rule 2 has an empty set, and both
// are dropped. Rule 3 folds to a match-all, yet rule 4 survives behind it because the target is Z
// and not DIRECT.
TEST(BuildRuleIr, PrunesWithInfoLines) {
  const RuleListFixture f;
  const auto rules = f.list({"UID,1000,DIRECT", "NOT,((NOT,((GEOIP,XX)))),X", "GEOIP,XX,Y",
                             "NOT,((GEOIP,XX)),Z", "DOMAIN,b.com,Z"});
  // Starts after the list is parsed and before the build, so the events compared below are those
  // of the build.
  const test::LogCapture log("vesk_tunnel::rule_ir=trace");
  const RuleIr ir = build_ok(rules);
  EXPECT_EQ(entry_indexes(ir), (std::vector<std::uint32_t>{0, 3, 4}));
  // The argument is a position among the survivors, not a rule index: position 1 below is rule 3.
  EXPECT_EQ(top_kind(ir, 0), IrNodeKind::Uid);
  EXPECT_TRUE(ir.entries[0].needs_process);
  EXPECT_EQ(top_kind(ir, 1), IrNodeKind::Match);
  // X and Y belong to pruned rules alone and get no slot. Z is used by two survivors but is stored
  // once, at index 1.
  EXPECT_EQ(ir.adapters, (std::vector<std::string>{"DIRECT", "Z"}));
  EXPECT_EQ(ir.adapter_lookup.at("Z"), 1u);
  // Counts the rules of the source list, including the two that were pruned.
  EXPECT_EQ(ir.source_rule_count, 5u);
  EXPECT_TRUE(ir.needs_process_lookup);
  // The lines that mention GEOIP were pruned or folded to a constant, so no entry needs a resolved
  // address any more.
  EXPECT_FALSE(ir.needs_ip_resolution);
  // Compares whole lines, so wording and field order matter. A rule that becomes dead by folding
  // and one that is dead by itself get different messages, and 5 source rules less 2
  // never-matching ones give live=3.
  EXPECT_EQ(log.events(),
            (std::vector<std::string>{
                "INFO vesk_tunnel::rule_ir: rule folds to never-match — pruned index=1 "
                "rule_type=NOT payload=NOT NOT XX adapter=X",
                "INFO vesk_tunnel::rule_ir: rule can never match — pruned index=2 "
                "rule_type=GEOIP payload=XX adapter=Y",
                "DEBUG vesk_tunnel::rule_ir: rule IR clean-up passes pruned rules source=5 live=3 "
                "duplicates=0 shadowed=0 covered=0 never_match=2",
            }));
}

// Each case: a list and the rule indexes that stay.
struct KeepCase {
  const char* name;
  // Order is priority: an earlier line can make a later one redundant, and the position of a line
  // is its rule index.
  std::vector<std::string> lines;
  std::vector<std::uint32_t> kept;
};

// Names survivors by source index, so a table also shows which one of two equal rules is kept: the
// earlier.
void run_keep_cases(const std::vector<KeepCase>& cases) {
  const RuleListFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rules = f.list(c.lines);
    EXPECT_EQ(entry_indexes(build_ok(rules)), c.kept);
  }
}

// A later rule may go when an earlier rule with the same target already takes all that it would
// match; with another target it has to stay. Comparison uses the normalised form, so port order,
// host bits and the letter case of domains do not count, while the case of process names does.
// Equal logic rules are left alone. On the k case: U+212A, the Kelvin sign, folds to k, so a
// case-insensitive wildcard may accept names that the plain suffix does not.
TEST(BuildRuleIr, DuplicatesAndShadowing) {
  run_keep_cases({
      {"duplicate", {"DOMAIN-SUFFIX,example.com,P", "DOMAIN-SUFFIX,Example.com,P"}, {0}},
      {"other target", {"DOMAIN-SUFFIX,example.com,P", "DOMAIN-SUFFIX,example.com,Q"}, {0, 1}},
      {"ports in another order", {"DST-PORT,443/80,P", "DST-PORT,80/443,P"}, {0}},
      {"cidr host bits", {"IP-CIDR,10.1.0.0/8,P", "IP-CIDR,10.0.0.0/8,P"}, {0}},
      {"other rule kind", {"DOMAIN,a.com,P", "AND,((DOMAIN,a.com),(NETWORK,tcp)),P"}, {0, 1}},
      {"process names differ by case", {"PROCESS-NAME,Curl,P", "PROCESS-NAME,curl,P"}, {0, 1}},
      {"wildcards differ by case", {"DOMAIN-WILDCARD,*.A.com,P", "DOMAIN-WILDCARD,*.a.com,P"}, {0}},
      {"same set", {"RULE-SET,ads,P", "RULE-SET,ads,P"}, {0}},
      {"logic never merged", {"NOT,((DOMAIN,a.com)),P", "NOT,((DOMAIN,a.com)),P"}, {0, 1}},
      {"suffix shadows exact", {"DOMAIN-SUFFIX,example.com,P", "DOMAIN,host.example.com,P"}, {0}},
      {"suffix shadows suffix", {"DOMAIN-SUFFIX,example.com,P", "DOMAIN-SUFFIX,a.example.com,P"}, {0}},
      {"other target not shadowed", {"DOMAIN-SUFFIX,example.com,P", "DOMAIN,host.example.com,Q"}, {0, 1}},
      {"keyword shadows exact", {"DOMAIN-KEYWORD,goo,P", "DOMAIN,google.com,P"}, {0}},
      {"keyword shadows keyword", {"DOMAIN-KEYWORD,goo,P", "DOMAIN-KEYWORD,google,P"}, {0}},
      {"wildcard shadows one label", {"DOMAIN-WILDCARD,*.example.com,P", "DOMAIN,a.example.com,P"}, {0}},
      {"wildcard not two labels", {"DOMAIN-WILDCARD,*.example.com,P", "DOMAIN,a.b.example.com,P"}, {0, 1}},
      {"wildcard not the name", {"DOMAIN-WILDCARD,*.example.com,P", "DOMAIN,example.com,P"}, {0, 1}},
      {"suffix shadows wildcard", {"DOMAIN-SUFFIX,b.org,P", "DOMAIN-WILDCARD,*.a.b.org,P"}, {0}},
      // 'k' and 's' fold with non-ASCII letters in the wildcard's expression.
      {"wildcard with k kept", {"DOMAIN-SUFFIX,k.org,P", "DOMAIN-WILDCARD,*.k.org,P"}, {0, 1}},
  });
}

TEST(BuildRuleIr, CidrCoverage) {
  run_keep_cases({
      {"covered", {"IP-CIDR,10.0.0.0/8,P", "IP-CIDR,10.1.0.0/16,P"}, {0}},
      {"needs resolution first", {"IP-CIDR,10.0.0.0/8,P,no-resolve", "IP-CIDR,10.1.0.0/16,P"}, {0, 1}},
      {"needs resolution later",
       {"IP-CIDR,10.2.0.0/16,P", "IP-CIDR,10.0.0.0/8,P,no-resolve", "IP-CIDR,10.1.0.0/16,P"},
       {0, 1}},
      {"merged halves", {"IP-CIDR,10.0.0.0/9,P", "IP-CIDR,10.128.0.0/9,P", "IP-CIDR,10.200.0.0/16,P"}, {0, 1}},
      {"touching ranges merge",
       {"IP-CIDR,10.0.0.0/16,P", "IP-CIDR,10.1.0.0/16,P", "IP-CIDR,10.0.128.0/17,P", "IP-CIDR,10.0.255.0/23,P"},
       {0, 1}},
      {"other side", {"IP-CIDR,10.0.0.0/8,P", "SRC-IP-CIDR,10.1.0.0/16,P"}, {0, 1}},
      {"other family", {"IP-CIDR,::/0,P", "IP-CIDR,10.1.0.0/16,P"}, {0, 1}},
      {"whole v6 space", {"IP-CIDR,::/0,P", "IP-CIDR,ffff::/16,P", "IP-CIDR,::1/128,P"}, {0}},
      {"other target", {"IP-CIDR,10.0.0.0/8,P", "IP-CIDR,10.1.0.0/16,Q"}, {0, 1}},
  });
}

// An unconditional DIRECT entry is kept and ends the list. Other targets do not cut it, and
// neither does DIRECT behind a condition. The check sees the folded form, so NOT of an empty set
// counts as MATCH.
TEST(BuildRuleIr, StopsAtMatchDirect) {
  run_keep_cases({
      {"match direct", {"DOMAIN,a.com,P", "MATCH,DIRECT", "DOMAIN,b.com,P"}, {0, 1}},
      {"match proxy", {"DOMAIN,a.com,P", "MATCH,PROXY", "DOMAIN,b.com,P"}, {0, 1, 2}},
      {"folded match direct", {"NOT,((GEOIP,XX)),DIRECT", "DOMAIN,b.com,P"}, {0}},
      {"direct with a condition", {"NETWORK,tcp,DIRECT", "DOMAIN,b.com,P"}, {0, 1}},
  });
}

// The index is used from 65 entries on. The list is first built with exactly 64, then with one
// more, and the same rules are compared in both forms.
TEST(BuildRuleIr, DomainIndexAbove64Entries) {
  const RuleListFixture f;
  std::vector<std::string> lines;
  // These take positions 0 to 59; the four lines added next take 60 to 63.
  for (int i = 0; i < 60; ++i) lines.push_back("DOMAIN,host" + std::to_string(i) + ".test,P");
  for (const char* l : {"DOMAIN-SUFFIX,Suffix.test,P", "DOMAIN-WILDCARD,*.wild.test,P",
                        "DOMAIN,.dot.test,P", "DOMAIN-WILDCARD,a.*.test,P"})
    lines.emplace_back(l);
  {
    const auto rules = f.list(lines);
    const RuleIr ir = build_ok(rules);
    ASSERT_EQ(ir.entries.size(), 64u);
    EXPECT_FALSE(ir.use_domain_index);
    EXPECT_EQ(ir.domain_index.entry_count(), 0u);
    EXPECT_EQ(top_kind(ir, 0), IrNodeKind::DomainExact);
    // Without the index the plain domain rules keep their lower-cased texts.
    EXPECT_EQ(std::get<ir::DomainExact>(ir.node(ir.entries[0]).value).text, "host0.test");
    EXPECT_EQ(std::get<ir::DomainSuffix>(ir.node(ir.entries[60]).value).text, "suffix.test");
  }
  // The UTF-8 bytes of a non-ASCII letter; the r after them is no hex digit, so the last escape
  // ends there. The rule cannot be indexed itself, but it still counts towards the limit.
  lines.emplace_back("DOMAIN,b\xc3\xa4r.test,P");
  const auto rules = f.list(lines);
  const RuleIr ir = build_ok(rules);
  ASSERT_EQ(ir.entries.size(), 65u);
  EXPECT_TRUE(ir.use_domain_index);
  EXPECT_TRUE(ir.domain_index.is_sealed());
  // The 60 exact names, the suffix and the *.wild.test wildcard go into the index, which makes 62.
  for (std::size_t i = 0; i < 62; ++i) EXPECT_EQ(top_kind(ir, i), IrNodeKind::Indexed) << i;
  EXPECT_EQ(top_kind(ir, 62), IrNodeKind::DomainExact);     // leading '.'
  EXPECT_EQ(top_kind(ir, 63), IrNodeKind::DomainWildcard);  // not a "*." wildcard
  EXPECT_EQ(top_kind(ir, 64), IrNodeKind::DomainExact);     // not ASCII
  // These entries have to be tested one by one beside the index, and are listed in rule order.
  EXPECT_EQ(ir.unindexed, (std::vector<std::uint32_t>{62, 63, 64}));
  // An indexed entry has no node, so just the three unindexed ones are stored; ir.node() still
  // finds them from their entry.
  EXPECT_EQ(ir.nodes.size(), 3u);
  EXPECT_EQ(std::get<ir::DomainExact>(ir.node(ir.entries[62]).value).text, ".dot.test");
  EXPECT_EQ(std::get<ir::DomainExact>(ir.node(ir.entries[64]).value).text, "b\xc3\xa4r.test");
}

// A refused insert returns false, and the caller then has to keep the rule as an ordinary node.
// Empty labels are refused, as are a leading + and a star outside a leading "*." label. Keywords
// are refused whatever their text.
TEST(DomainIndexInsert, IndexablePayloads) {
  const struct {
    RuleType type;
    const char* payload;
    bool inserted;
  } cases[] = {
      {RuleType::Domain, "a.com", true},
      {RuleType::Domain, ".a.com", false},
      {RuleType::Domain, "a.com.", false},
      {RuleType::Domain, "a..com", false},
      {RuleType::Domain, "+a.com", false},
      {RuleType::Domain, "", false},
      {RuleType::DomainSuffix, "a.com", true},
      {RuleType::DomainSuffix, "*a.com", false},
      {RuleType::DomainWildcard, "*.a.com", true},
      {RuleType::DomainWildcard, "*.*.com", false},
      {RuleType::DomainWildcard, "a.*.com", false},
      {RuleType::DomainKeyword, "a.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // A new trie for each row, so that a refusal cannot come from a slot that an earlier row has
    // taken.
    trie::DomainTrie<std::uint32_t> t;
    EXPECT_EQ(domain_index_insert(t, 7, c.type, c.payload), c.inserted);
  }
  trie::DomainTrie<std::uint32_t> t;
  ASSERT_TRUE(domain_index_insert(t, 3, RuleType::DomainSuffix, "a.com"));
  ASSERT_TRUE(domain_index_insert(t, 5, RuleType::Domain, "x.a.com"));
  t.seal();
  // The values are rule indexes, so the smallest is the rule that comes first. x.a.com fits the
  // suffix with 3 and the exact name with 5, and 3 wins; letter case is ignored.
  EXPECT_EQ(trie::domain_trie_lookup_min(t, "a.com"), 3u);
  EXPECT_EQ(trie::domain_trie_lookup_min(t, "X.A.com"), 3u);
  EXPECT_EQ(trie::domain_trie_lookup_min(t, "b.com"), std::nullopt);
}

// A suffix goes in with one walk; the trie must answer as if its two
// patterns, "+." + payload and the payload, had gone in one after the other,
// also where earlier entries hold some of its slots.
TEST(DomainIndexInsert, SuffixAnswersAsItsTwoPatterns) {
  // Far longer than the 63 bytes DNS allows for a label, and in upper case, so lower-casing has to
  // cope with long labels as well.
  const std::string long_label(300, 'Q');
  const struct {
    RuleType type;
    std::string payload;
  } inserts[] = {
      {RuleType::DomainWildcard, "*.a.com"},  // holds the one-level slot of a.com first
      {RuleType::DomainSuffix, "a.com"},
      {RuleType::DomainSuffix, "A.com"},      // same slots: the first value stays
      {RuleType::Domain, "b.a.com"},
      {RuleType::DomainSuffix, "b.a.com"},    // exact slot taken
      {RuleType::DomainSuffix, "Mixed.Case.ORG"},
      {RuleType::DomainSuffix, " c.com"},
      {RuleType::DomainSuffix, "d.com\t"},
      {RuleType::DomainSuffix, long_label + ".net"},
  };
  trie::DomainTrie<std::uint32_t> walked;
  trie::DomainTrie<std::uint32_t> two;
  // The row number is also the stored value, so a lower value means an earlier insert.
  for (std::uint32_t v = 0; v < std::size(inserts); ++v) {
    const auto& in = inserts[v];
    SCOPED_TRACE(in.payload);
    ASSERT_TRUE(domain_index_insert(walked, v, in.type, in.payload));
    if (in.type == RuleType::DomainSuffix) {
      // The order matters, because a slot that is taken keeps its first value.
      ASSERT_TRUE(trie::domain_trie_insert_pattern(two, "+." + in.payload, v));
      ASSERT_TRUE(trie::domain_trie_insert_pattern(two, in.payload, v));
    } else {
      // Other kinds go into both tries by the same call, so a difference can come from the suffix
      // rows alone.
      ASSERT_TRUE(domain_index_insert(two, v, in.type, in.payload));
    }
  }
  EXPECT_EQ(walked.entry_count(), two.entry_count());
  // Holds names at, below and two levels below the payloads, and bare parents such as com and
  // case.org that no row inserted.
  std::vector<std::string> probes = {"com", "a.com", "x.a.com", "y.x.a.com", "b.a.com", "x.b.a.com",
                                     "mixed.case.org", "x.MIXED.case.org", "case.org", "c.com", "x.c.com",
                                     "d.com", "x.d.com", "net"};
  std::string lower_long(long_label.size(), 'q');
  for (const std::string& l : {long_label, lower_long}) {
    probes.push_back(l + ".net");
    probes.push_back("x." + l + ".net");
  }
  // Copies the value out of the pointer, so that the two tries are compared by value and not by
  // address.
  const auto search = [](const trie::DomainTrie<std::uint32_t>& t, const std::string& name) {
    const std::uint32_t* v = trie::domain_trie_search(t, name);
    return v ? std::optional<std::uint32_t>(*v) : std::nullopt;
  };
  // The unsealed pass has to come first, as both tries are then sealed in place.
  for (const bool sealed : {false, true}) {
    if (sealed) {
      walked.seal(trie::SealMode::WideIndex);
      two.seal(trie::SealMode::WideIndex);
    }
    for (const std::string& name : probes) {
      SCOPED_TRACE(testing::Message() << name << (sealed ? " sealed" : " building"));
      EXPECT_EQ(search(walked, name), search(two, name));
      EXPECT_EQ(walked.lookup_min(name), two.lookup_min(name));
    }
  }
  // Two tries that agree could still both be wrong, so two answers are fixed. x.a.com gets 0 from
  // the wildcard in row 0. a.com is not below itself, so it gets 1 from row 1, which row 2 did not
  // replace.
  EXPECT_EQ(walked.lookup_min("x.a.com"), 0u);
  EXPECT_EQ(search(walked, "a.com"), 1u);
}

}  // namespace
}  // namespace vesk::rules
