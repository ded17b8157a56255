/*
 * Builds rule sets from lists of text entries under the Domain, IpCidr and Classical behaviors,
 * and checks what they count, what they match and what they ask of the caller. Matching tests get
 * a finished set from strict_ok and query it with metadata or a bare name. Error tests feed one
 * entry at a time to a builder, so they can pin the exact message and what the builder kept. The
 * closing tests run the lenient build, set beside the strict one or given no entries. The tests
 * share only the empty kRuleSetNoIndexes.
 */
#include "rules/rule_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/metadata_fixtures.hpp"

namespace vesk::rules {
namespace {

using common::Metadata;

using test::host_metadata;
using test::ip_metadata;

// No entry in these tests refers to geodata, so one empty value serves all builds and parses.
const GeodataIndexes kRuleSetNoIndexes{};

// Returns null when the build fails, after recording the failure. EXPECT is used because ASSERT
// cannot return from a non-void function, so callers must ASSERT_TRUE the result before they
// dereference it.
RuleSetMatcherPtr strict_ok(RuleSetBehavior b, const std::vector<std::string>& entries) {
  auto set = build_rule_set_strict(b, entries, kRuleSetNoIndexes);
  // The macro evaluates the streamed operand only on failure, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(set.has_value()) << set.error();
  return set.value_or(nullptr);
}

TEST(RuleSetBehavior, DisplayTexts) {
  EXPECT_EQ(fmt_rule_set_behavior(RuleSetBehavior::Domain), "Domain");
  EXPECT_EQ(fmt_rule_set_behavior(RuleSetBehavior::IpCidr), "IPCIDR");
  EXPECT_EQ(fmt_rule_set_behavior(RuleSetBehavior::Classical), "Classical");
}

TEST(DomainRuleSet, PatternsCountAndMatch) {
  // One entry for each pattern form, plus an empty one. The spaces around .example.net must be
  // trimmed, or the a.example.net case below would fail.
  const auto set = strict_ok(RuleSetBehavior::Domain,
                             {"+.example.com", "example.org", " .example.net ", "*.example.io", ""});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->behavior(), RuleSetBehavior::Domain);
  EXPECT_EQ(set->rule_count(), 4u);  // the empty entry is not counted
  EXPECT_FALSE(set->is_empty());
  EXPECT_FALSE(set->needs_ip_resolution());
  EXPECT_FALSE(set->needs_process_lookup());

  // "+." takes the domain and any depth below it, a plain name only itself, "." any depth below
  // but not the domain, "*." exactly one label. So a.example.io matches *.example.io, while
  // a.b.example.io has two labels in front and does not. EXAMPLE.org shows that case is ignored.
  const struct {
    const char* name;
    bool want;
  } cases[] = {
      {"example.com", true},   {"a.b.example.com", true}, {"EXAMPLE.org", true},
      {"a.example.org", false}, {"example.net", false},   {"a.example.net", true},
      {"example.io", false},   {"a.example.io", true},    {"a.b.example.io", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The metadata path and the bare-name path must give the same verdict for each name.
    EXPECT_EQ(set->matches(host_metadata(c.name)), c.want);
    EXPECT_EQ(set->matches_domain(c.name), c.want);
  }

  // The sniffed host wins over the requested one; no name, no match.
  Metadata m = host_metadata("other.test");
  m.sniffHost = "x.example.com";
  EXPECT_TRUE(set->matches(m));
  EXPECT_FALSE(set->matches(ip_metadata("1.2.3.4")));
}

TEST(DomainRuleSet, EntriesThatInsertNothing) {
  DomainSetBuilder b;
  const auto bad = add_domain_entry(b, " +. ");
  ASSERT_FALSE(bad.has_value());
  // The message quotes the entry after trimming: " +. " is reported as '+.'.
  EXPECT_EQ(bad.error(), "'+.' is not a valid domain pattern");
  // A bare prefix other than "+." is no error: counted, though it inserts
  // nothing.
  EXPECT_TRUE(add_domain_entry(b, "*.").has_value());
  EXPECT_TRUE(add_domain_entry(b, ".").has_value());
  EXPECT_TRUE(add_domain_entry(b, "  ").has_value());
  // The two are "*." and ".". The blank entry succeeds without being counted, and the rejected
  // "+." adds nothing.
  EXPECT_EQ(b.count, 2u);
}

TEST(CidrRuleSet, CountsBeforeMergingAndMatchesDestination) {
  const auto set = strict_ok(RuleSetBehavior::IpCidr, {"10.0.0.0/8", "10.1.0.0/16", "2001:db8::/32"});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->rule_count(), 3u);
  EXPECT_EQ(dynamic_cast<const CidrRuleSet&>(*set).ip_set().v4_starts.size(), 1u);
  // A request that carries only a host name gives this set nothing to compare, so it asks for
  // resolution.
  EXPECT_TRUE(set->needs_ip_resolution());
  EXPECT_FALSE(set->needs_process_lookup());
  EXPECT_TRUE(set->matches(ip_metadata("10.200.0.1")));
  EXPECT_TRUE(set->matches(ip_metadata("2001:db8::5")));
  EXPECT_FALSE(set->matches(ip_metadata("11.0.0.1")));
  // An IPv4-mapped IPv6 address is not unwrapped, so it misses the IPv4 range that holds 10.0.0.1.
  EXPECT_FALSE(set->matches(ip_metadata("::ffff:10.0.0.1")));
  EXPECT_FALSE(set->matches(host_metadata("10.0.0.1")));  // no address, no match
  EXPECT_FALSE(set->matches_domain("10.0.0.1"));

  IpSetBuilder b;
  // A bare address without a prefix length, plain text and a prefix above 32 all get the same
  // message.
  for (const char* bad : {"10.0.0.1", "x", "10.0.0.0/33"}) {
    SCOPED_TRACE(bad);
    const auto r = add_cidr_entry(b, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), fmt::format("'{}': invalid IP address syntax", bad));
  }
  EXPECT_EQ(b.entry_count, 0u);
}

TEST(ClassicalRuleSet, LineErrors) {
  // Bare MATCH is reported as not allowed rather than as missing its payload, so that check has to
  // come first. Outer spaces are gone from the quoted line, and a payload of spaces alone counts
  // as missing.
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"MATCH", "'MATCH': MATCH is not allowed in a classical rule-set"},
      {" MATCH,x ", "'MATCH,x': MATCH is not allowed in a classical rule-set"},
      {"DOMAIN", "'DOMAIN': missing payload"},
      {"DOMAIN, ,no-resolve", "'DOMAIN, ,no-resolve': missing payload"},
      {"DOMAIN-REGEX,^a{1,3}$",
       "'DOMAIN-REGEX,^a{1,3}$': DOMAIN-REGEX payloads containing commas are not supported in a "
       "classical rule-set"},
      {"RULE-SET,other", "'RULE-SET,other': unknown rule type: RULE-SET"},
      {"SUB-RULE,blk", "'SUB-RULE,blk': unknown rule type: SUB-RULE"},
      {"IP-CIDR,nope", "'IP-CIDR,nope': invalid CIDR: invalid IP address syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A new builder for each line, so the emptiness check below speaks for that line alone.
    ClassicalSetBuilder b;
    const auto r = parse_classical_line(b, c.line, kRuleSetNoIndexes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(b.rules.empty());
  }
}

// A set needs whatever at least one of its rules needs. In the "logic" case the first line needs
// nothing, but the IP-CIDR nested in the second line's OR is enough to ask for resolution. With
// no-resolve, the same kind of rule stops asking.
TEST(ClassicalRuleSet, NeedsFollowTheRules) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    bool resolve_ip;
    bool find_process;
  } cases[] = {
      {"ip-cidr", {"IP-CIDR,10.0.0.0/8"}, true, false},
      {"ip-cidr no-resolve", {"IP-CIDR,10.0.0.0/8,no-resolve"}, false, false},
      {"process", {"PROCESS-NAME,x.exe"}, false, true},
      {"domain only", {"DOMAIN-SUFFIX,example.com"}, false, false},
      {"logic", {"AND,((DOMAIN,a.com),(NETWORK,tcp))", "OR,((IP-CIDR,1.0.0.0/8))"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto set = strict_ok(RuleSetBehavior::Classical, c.lines);
    ASSERT_TRUE(set);
    // Counts lines, not nested conditions: "logic" holds three conditions in two lines and counts
    // 2.
    EXPECT_EQ(set->rule_count(), c.lines.size());
    EXPECT_EQ(set->needs_ip_resolution(), c.resolve_ip);
    EXPECT_EQ(set->needs_process_lookup(), c.find_process);
  }
}

TEST(ClassicalRuleSet, MatchesLikeTheRules) {
  const auto set = strict_ok(RuleSetBehavior::Classical,
                             {"DOMAIN-SUFFIX,example.com", "DOMAIN-KEYWORD,ads",
                              "AND,((DOMAIN,a.com),(NETWORK,udp))", "IP-CIDR,10.0.0.0/8"});
  ASSERT_TRUE(set);
  // Borrowed from `set`, which must outlive this reference.
  const auto& rules = dynamic_cast<const ClassicalRuleSet&>(*set).rules();
  ASSERT_EQ(rules.size(), 4u);
  // The lines name no target, yet a parsed rule has one, so the placeholder stands in its place.
  EXPECT_EQ(*rules[0]->target(), kRuleSetPlaceholderTarget);

  EXPECT_TRUE(set->matches(host_metadata("www.example.com")));
  EXPECT_TRUE(set->matches(ip_metadata("10.1.1.1")));
  Metadata udp = host_metadata("a.com");
  // The domain condition holds but NETWORK,udp does not, so AND fails until the network is
  // switched below.
  EXPECT_FALSE(set->matches(udp));
  udp.network = common::Network::Udp;
  EXPECT_TRUE(set->matches(udp));
  // Only the keyword "ads" can match here, since the name ends in example.org.
  EXPECT_TRUE(set->matches_domain("ads.example.org"));
  EXPECT_TRUE(set->matches_domain("example.com"));
  EXPECT_FALSE(set->matches_domain("a.com"));  // the fresh metadata is TCP
  EXPECT_FALSE(set->matches_domain("10.1.1.1"));
}

// The same inputs, strict and lenient: strict stops at the first bad entry
// and logs nothing; lenient keeps the good ones and logs each bad one.
TEST(RuleSetBuild, StrictAndLenient) {
  const struct {
    RuleSetBehavior behavior;
    std::vector<std::string> entries;
    const char* strict_error;
    // Expected log messages in entry order. The skipped entry is quoted as given, spaces included,
    // while the error after it quotes the trimmed form.
    std::vector<std::string> warnings;
    std::uint64_t lenient_count;
  } cases[] = {
      {RuleSetBehavior::Domain,
       {"a.com", "+.", "b.com", " +. "},
       "'+.' is not a valid domain pattern",
       {"rule-set (domain): skipping invalid entry '+.': '+.' is not a valid domain pattern",
        "rule-set (domain): skipping invalid entry ' +. ': '+.' is not a valid domain pattern"},
       2},
      {RuleSetBehavior::IpCidr,
       {"x", "10.0.0.0/8"},
       "'x': invalid IP address syntax",
       {"rule-set (ipcidr): skipping invalid entry 'x': 'x': invalid IP address syntax"},
       1},
      {RuleSetBehavior::Classical,
       {"DOMAIN,a.com", "MATCH"},
       "'MATCH': MATCH is not allowed in a classical rule-set",
       {"rule-set (classical): skipping 'MATCH': 'MATCH': MATCH is not allowed in a classical "
        "rule-set"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt_rule_set_behavior(c.behavior));
    {
      // The enclosing block ends this capture before the lenient build below starts its own.
      test::LogCapture log;
      const auto strict = build_rule_set_strict(c.behavior, c.entries, kRuleSetNoIndexes);
      ASSERT_FALSE(strict.has_value());
      EXPECT_EQ(strict.error(), c.strict_error);
      EXPECT_TRUE(log.events().empty());
    }
    test::LogCapture log;
    const auto lenient = build_rule_set(c.behavior, c.entries, kRuleSetNoIndexes);
    EXPECT_EQ(lenient->rule_count(), c.lenient_count);
    std::vector<std::string> want;
    // The level and log target are the same for all warnings, so the table leaves them out. The
    // whole list is compared, so a missing, extra or reordered warning fails.
    for (const auto& w : c.warnings) want.push_back("WARN vesk_rules::rule_set: " + w);
    EXPECT_EQ(log.events(), want);
  }
}

TEST(RuleSetBuild, EmptySourceGivesEmptySet) {
  for (const auto b : {RuleSetBehavior::Domain, RuleSetBehavior::IpCidr, RuleSetBehavior::Classical}) {
    SCOPED_TRACE(fmt_rule_set_behavior(b));
    // No entries is not a failure: the result is a usable set that keeps its behavior and matches
    // nothing.
    const auto set = build_rule_set(b, {}, kRuleSetNoIndexes);
    EXPECT_TRUE(set->is_empty());
    EXPECT_EQ(set->behavior(), b);
    EXPECT_FALSE(set->matches(host_metadata("a.com")));
  }
}

}  // namespace
}  // namespace vesk::rules
