/*
 * Tests the rule kinds one by one, constructed directly instead of parsed. Two things are checked:
 * what a rule matches in a connection's Metadata, and what it reports about itself, such as its
 * type, its payload, whether it needs a resolved address or a process lookup, and whether it can
 * never match. Most matching goes through check(), which applies a table of probes and requires
 * matches() and match_target() to agree. Logic rules are then built over the leaf kinds and take
 * their needs from their members. The last test runs a mixed rule list twice and requires the
 * second run to allocate nothing.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/alloc_counter.hpp"

#include "rules/geo_index.hpp"
#include "rules/geosite.hpp"
#include "rules/kinds/connection_rules.hpp"
#include "rules/kinds/domain_rules.hpp"
#include "rules/kinds/geo_rules.hpp"
#include "rules/kinds/ip_rules.hpp"
#include "rules/kinds/logic_rules.hpp"
#include "rules/kinds/port_rules.hpp"
#include "rules/kinds/process_rules.hpp"

namespace vesk::rules {
namespace {

using common::IpAddr;
using common::Metadata;

// Each call makes a new string, so two rules never share a target object and the address check in
// check() is tied to one rule.
SharedTarget T(const char* name = "PROXY") { return std::make_shared<const std::string>(name); }
// Dereferences without a check, so the text has to be a valid address.
IpAddr rule_kinds_ip(std::string_view s) { return *common::parse_ip_addr(s); }
// Returns a value, so it cannot use ASSERT, which needs a void function. A bad pattern is reported
// and the caller gets a null expression.
RegexPtr re(const std::string& pattern) {
  auto r = compile_regex(pattern);
  EXPECT_TRUE(r.has_value()) << pattern;
  return r.value_or(nullptr);
}

// A case: a metadata change applied to the default fixture and the answer.
struct Probe {
  const char* name;
  // Changes a default Metadata; fields it leaves alone keep their defaults, which several probes
  // rely on.
  std::function<void(Metadata&)> set;
  bool want;
};

// Asks the rule twice for each probe, through matches() and through match_target(), so that the
// two paths cannot drift apart.
void check(const Rule& rule, const std::vector<Probe>& probes) {
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.name);
    // New for each probe, so no field carries over from the one before.
    Metadata m;
    p.set(m);
    EXPECT_EQ(rule.matches(m), p.want);
    // The callback answers false to any text, so a positive result has to come from the rule's own
    // test.
    const SharedTarget* t = rule.match_target(m, [](std::string_view) { return false; });
    EXPECT_EQ(t != nullptr, p.want);
    if (t) {
      // Compares addresses: the result points at the target held by the rule, so it is valid as
      // long as the rule lives and costs no reference count.
      EXPECT_EQ(t, &rule.target());
    }
  }
}

// Keeps the pointer and not the text, so the argument must outlive the probe; string literals do.
auto host(const char* h) {
  return [h](Metadata& m) { m.host = h; };
}

TEST(RuleType, DisplayTexts) {
  EXPECT_EQ(fmt_rule_type(RuleType::Domain), "DOMAIN");
  EXPECT_EQ(fmt_rule_type(RuleType::DomainWildcard), "DOMAIN-WILDCARD");
  EXPECT_EQ(fmt_rule_type(RuleType::Uid), "UID");
  EXPECT_EQ(fmt_rule_type(RuleType::SubRule), "SUB-RULE");
  EXPECT_EQ(fmt_rule_type(RuleType::InUser), "IN-USER");
  // Formatting the enum through fmt has to give the same kind of text as fmt_rule_type.
  EXPECT_EQ(fmt::format("{}", RuleType::SrcIpAsn), "SRC-IP-ASN");
}

// Payload texts are kept inline up to 15 bytes and in an allocation of
// their own beyond: every length around the switch, and bytes any text may
// hold, come back unchanged, also from a copy.
TEST(RuleText, KeepsEveryLengthAndByte) {
  for (const std::size_t n : {0u, 1u, 14u, 15u, 16u, 17u, 255u, 65536u}) {
    SCOPED_TRACE(n);
    std::string text(n, 'a');
    // 7 is odd, so the byte values run through all 256 before they repeat; the 65536-byte text
    // therefore holds each possible byte.
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>(i * 7 + 1);
    // A zero byte near the start shows that the length is stored: code that looks for a terminator
    // would return two bytes.
    if (n > 3) text[2] = '\0';
    const RuleText kept(text);
    EXPECT_EQ(kept.view(), text);
    EXPECT_EQ(kept.empty(), n == 0);
    const RuleText copy(kept);
    EXPECT_EQ(copy.view(), text);
  }
  // The payload has 26 bytes and so takes the allocated form, here inside a rule. The target may
  // be null because nothing asks for it.
  const auto rule = std::make_shared<const DomainSuffixRule>("sub.example-long-name.test", nullptr);
  EXPECT_EQ(rule->payload(), "sub.example-long-name.test");
}

// The domain kinds test one name: the sniffed host if there is one, otherwise the host. The other
// name is then ignored, even if it would match.
TEST(DomainKinds, MatchTheRuleHost) {
  const DomainRule domain("example.com", T());
  check(domain, {{"exact", host("example.com"), true},
                 {"case", host("EXAMPLE.com"), true},
                 {"subdomain", host("a.example.com"), false},
                 {"no host", [](Metadata&) {}, false},
                 {"sniffed host wins", [](Metadata& m) { m.host = "other.net"; m.sniffHost = "Example.COM"; }, true},
                 {"host ignored when sniffed", [](Metadata& m) { m.host = "example.com"; m.sniffHost = "x.net"; }, false}});
  EXPECT_EQ(domain.rule_type(), RuleType::Domain);
  EXPECT_EQ(domain.payload(), "example.com");
  // This kind gives null, while the suffix, geo and logic kinds further down return a pointer to
  // themselves.
  EXPECT_EQ(domain.as_any(), nullptr);

  const DomainSuffixRule suffix("example.com", T());
  // A suffix has to start at a label boundary: xexample.com ends in the same letters but has no
  // dot before them.
  check(suffix, {{"itself", host("example.com"), true},
                 {"sub", host("x.Example.com"), true},
                 {"glued", host("xexample.com"), false},
                 {"shorter", host("com"), false},
                 {"sniffed", [](Metadata& m) { m.host = "a.net"; m.sniffHost = "b.example.com"; }, true}});

  const DomainKeywordRule keyword("goo", T());
  check(keyword, {{"inside", host("www.GOOgle.com"), true}, {"absent", host("bing.com"), false}});
  // An empty keyword is contained in any text, the empty host included, so this rule matches a
  // connection without a name.
  const DomainKeywordRule empty_keyword("", T());
  check(empty_keyword, {{"no host at all", [](Metadata&) {}, true}});

  const DomainRegexRule regex(re("^ab+\\.com$"), "^ab+\\.com$", T());
  // The expression is used as written, so letter case counts here, unlike for the other domain
  // kinds in this test.
  check(regex, {{"match", host("abbb.com"), true}, {"case kept", host("ABB.com"), false}});
  // A missing host is not a shortcut to false; the empty text is searched, and ^$ matches it.
  const DomainRegexRule empty_ok(re("^$"), "^$", T());
  check(empty_ok, {{"empty host is searched", [](Metadata&) {}, true}});

  const std::string wild = domain_wildcard_regex("*.example.com");
  // The star becomes [^.]+, at least one character and no dot, which means exactly one label. The
  // dots are escaped, and (?i) makes letter case irrelevant.
  EXPECT_EQ(wild, "^(?i)[^.]+\\.example\\.com$");
  const DomainWildcardRule wildcard(re(wild), "*.example.com", T());
  check(wildcard, {{"one label", host("a.example.com"), true},
                   {"case", host("A.EXAMPLE.COM"), true},
                   {"two labels", host("a.b.example.com"), false},
                   {"none", host("example.com"), false},
                   {"empty host", [](Metadata&) {}, false}});
  // The star is the one wildcard; a question mark is escaped and matches just itself.
  const DomainWildcardRule literal(re(domain_wildcard_regex("a?.com")), "a?.com", T());
  check(literal, {{"? is literal", host("a?.com"), true}, {"not a wildcard", host("ab.com"), false}});
}

TEST(IpKinds, CidrFamiliesAndAbsentAddresses) {
  const IpCidrRule cidr(T(), "10.0.0.0/8", *common::parse_ip_net("10.0.0.0/8"), false, false);
  check(cidr, {{"inside", [](Metadata& m) { m.destinationIP = rule_kinds_ip("10.2.3.4"); }, true},
               {"outside", [](Metadata& m) { m.destinationIP = rule_kinds_ip("11.0.0.1"); }, false},
               {"host only", host("example.com"), false},
               {"mapped IPv6", [](Metadata& m) { m.destinationIP = rule_kinds_ip("::ffff:10.0.0.1"); }, false},
               {"source ignored", [](Metadata& m) { m.sourceIP = rule_kinds_ip("10.0.0.1"); }, false}});
  EXPECT_TRUE(cidr.should_resolve_ip());
  EXPECT_EQ(cidr.rule_type(), RuleType::IpCidr);
  EXPECT_EQ(cidr.as_any(), nullptr);

  const IpCidrRule src(T(), "fd00::/8", *common::parse_ip_net("fd00::/8"), true, true);
  check(src, {{"source inside", [](Metadata& m) { m.sourceIP = rule_kinds_ip("fd12::1"); }, true},
              {"destination ignored", [](Metadata& m) { m.destinationIP = rule_kinds_ip("fd12::1"); }, false}});
  EXPECT_FALSE(src.should_resolve_ip());
  EXPECT_EQ(src.rule_type(), RuleType::SrcIpCidr);
  // With no-resolve set, a destination rule asks for no lookup and can match just an address that
  // is already there.
  const IpCidrRule no_resolve(T(), "x", *common::parse_ip_net("1.0.0.0/8"), false, true);
  EXPECT_FALSE(no_resolve.should_resolve_ip());
}

// The prefix counts bits from the low end of the address, the reverse of a CIDR, and the two
// families never match each other.
TEST(IpKinds, SuffixMasks) {
  struct Case {
    const char* rule;
    std::uint8_t prefix;
    const char* addr;
    bool want;
  };
  // ::1 with 8 bits compares the last byte, so 2001:db8::101 matches (0x01) and 2001:db8::2 does
  // not. With 0 bits nothing is compared, but the family must still agree. The 80-bit rows reach
  // past the lower 64 bits: the groups 1 and 2 that differ lie in the top 16 bits of the 80.
  const Case cases[] = {
      {"0.0.0.1", 8, "10.20.30.1", true},      {"0.0.0.1", 8, "10.20.30.2", false},
      {"9.9.9.9", 0, "1.2.3.4", true},         {"9.9.9.9", 0, "::1", false},
      {"1.2.3.4", 32, "1.2.3.4", true},        {"1.2.3.4", 32, "1.2.3.5", false},
      {"1.2.3.4", 32, "::ffff:1.2.3.4", false},
      {"::1", 8, "2001:db8::1", true},         {"::1", 8, "2001:db8::101", true},
      {"::1", 8, "2001:db8::2", false},        {"::1", 0, "2001:db8::2", true},
      {"2001:db8::1", 128, "2001:db8::1", true}, {"2001:db8::1", 128, "2002:db8::1", false},
      {"::1:0:0:0:1", 80, "ffff::1:0:0:0:1", true}, {"::1:0:0:0:1", 80, "ffff::2:0:0:0:1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + "/" + std::to_string(c.prefix) + " vs " + c.addr);
    const IpSuffixRule rule(rule_kinds_ip(c.rule), c.prefix, T(), "p", false, false);
    Metadata m;
    m.destinationIP = rule_kinds_ip(c.addr);
    EXPECT_EQ(rule.matches(m), c.want);
  }
  const IpSuffixRule src(rule_kinds_ip("0.0.0.1"), 8, T(), "0.0.0.1/8", true, false);
  EXPECT_EQ(src.rule_type(), RuleType::SrcIpSuffix);
  // no-resolve is false here, yet the source side asks for no lookup: resolving a host name gives
  // a destination address.
  EXPECT_FALSE(src.should_resolve_ip());
  EXPECT_EQ(src.as_any(), &src);
  check(src, {{"source", [](Metadata& m) { m.sourceIP = rule_kinds_ip("7.7.7.1"); }, true},
              {"absent", [](Metadata&) {}, false}});
}

TEST(GeoKinds, SetsAndEmptiness) {
  IpSetBuilder b;
  ip_set_add(b, *common::parse_ip_net("1.0.1.0/24"));
  // Finishing the builder gives a set that is const from then on, so several rules can share it.
  const IpSetPtr cn = std::make_shared<const IpSet>(ip_set_finish(b));
  // A default set contains no address. The rules built on it are the ones that report
  // never_matches().
  const IpSetPtr empty = std::make_shared<const IpSet>();

  const GeoIpRule geoip("CN", T(), false, cn);
  // The answer comes from the address set alone. The last probe lists CN among the metadata's own
  // codes, and the rule still says no.
  check(geoip, {{"inside", [](Metadata& m) { m.destinationIP = rule_kinds_ip("1.0.1.9"); }, true},
                {"source only", [](Metadata& m) { m.sourceIP = rule_kinds_ip("1.0.1.9"); }, false},
                {"geoip codes not consulted",
                 [](Metadata& m) { m.destinationIP = rule_kinds_ip("8.8.8.8"); m.destinationGeoIP = {"CN"}; }, false}});
  EXPECT_TRUE(geoip.should_resolve_ip());
  EXPECT_FALSE(geoip.never_matches());
  EXPECT_EQ(geoip.as_any(), &geoip);
  EXPECT_TRUE(GeoIpRule("ZZ", T(), false, empty).never_matches());
  // Here the flag is no-resolve, which switches the lookup off although the rule tests the
  // destination.
  EXPECT_FALSE(GeoIpRule("CN", T(), true, cn).should_resolve_ip());

  const SrcGeoIpRule src("CN", T(), cn);
  check(src, {{"source", [](Metadata& m) { m.sourceIP = rule_kinds_ip("1.0.1.1"); }, true},
              {"destination", [](Metadata& m) { m.destinationIP = rule_kinds_ip("1.0.1.1"); }, false}});
  EXPECT_FALSE(src.should_resolve_ip());

  const IpAsnRule asn(T(), cn, "4134", false, false);
  check(asn, {{"inside", [](Metadata& m) { m.destinationIP = rule_kinds_ip("1.0.1.1"); }, true}});
  EXPECT_TRUE(asn.should_resolve_ip());
  EXPECT_EQ(asn.rule_type(), RuleType::IpAsn);
  // The flags are source side and no-resolve, as for the CIDR rule; the source side also changes
  // the reported type.
  const IpAsnRule src_asn(T(), empty, "1", true, false);
  EXPECT_EQ(src_asn.rule_type(), RuleType::SrcIpAsn);
  EXPECT_FALSE(src_asn.should_resolve_ip());
  EXPECT_TRUE(src_asn.never_matches());
}

TEST(GeoKinds, GeositeRule) {
  auto db = std::make_shared<GeositeDb>();
  {
    // The builder works on the database by reference, so it is finished and gone before a rule
    // looks up its category.
    GeositeCategoryBuilder b(*db);
    b.category("google");
    b.domain("+.google.com");
    b.category("google@ads");
    b.domain("+.doubleclick.net");
    b.finish();
  }
  // The first text is the key for the lookup, the second the payload as it is shown, which may
  // differ in letter case.
  const GeoSiteRule rule("google", "Google", T(), db);
  check(rule, {{"sub", host("www.google.com"), true},
               {"sniffed", [](Metadata& m) { m.host = "x.net"; m.sniffHost = "mail.google.com"; }, true},
               {"other", host("bing.com"), false},
               {"no host", [](Metadata&) {}, false}});
  EXPECT_EQ(rule.payload(), "Google");
  EXPECT_FALSE(rule.never_matches());
  EXPECT_EQ(rule.as_any(), &rule);
  EXPECT_FALSE(rule.should_resolve_ip());

  // A name with an attribute is a category of its own. It does not include the base category, so
  // google.com is absent here.
  const GeoSiteRule ads("google@ads", "google@ads", T(), db);
  check(ads, {{"attribute subset", host("x.doubleclick.net"), true}, {"base only", host("google.com"), false}});
  // An unknown category, an empty name and a missing database are no errors; the rule is built and
  // reports that it can never match.
  EXPECT_TRUE(GeoSiteRule("google@us", "google@us", T(), db).never_matches());
  EXPECT_TRUE(GeoSiteRule("", "", T(), db).never_matches());
  const GeoSiteRule no_db("google", "google", T(), nullptr);
  EXPECT_TRUE(no_db.never_matches());
  check(no_db, {{"no database", host("www.google.com"), false}});
}

TEST(PortKinds, RangesAndInboundPortZero) {
  // Both ends of a range are included: 8000 and 8080 match, 8081 does not. The last flag selects
  // the source port.
  const PortRule dst("443/8000-8080", {{443, 443}, {8000, 8080}}, T(), false);
  check(dst, {{"single", [](Metadata& m) { m.destinationPort = 443; }, true},
              {"range low", [](Metadata& m) { m.destinationPort = 8000; }, true},
              {"range high", [](Metadata& m) { m.destinationPort = 8080; }, true},
              {"outside", [](Metadata& m) { m.destinationPort = 8081; }, false},
              {"source ignored", [](Metadata& m) { m.sourcePort = 443; }, false}});
  EXPECT_EQ(dst.rule_type(), RuleType::DstPort);
  // A default Metadata has port 0, and for this kind that is an ordinary port which the range 0-0
  // contains.
  const PortRule src("0", {{0, 0}}, T(), true);
  EXPECT_EQ(src.rule_type(), RuleType::SrcPort);
  check(src, {{"port 0 is a port", [](Metadata&) {}, true}});

  // Inbound port 0 means that no port is known. It does not match even though this range starts at
  // 0, unlike the source port above.
  const InPortRule in("7890", {{0, 7890}}, T());
  check(in, {{"zero never", [](Metadata&) {}, false},
             {"set", [](Metadata& m) { m.inboundPort = 7890; }, true},
             {"above", [](Metadata& m) { m.inboundPort = 7891; }, false}});
}

TEST(ConnectionKinds, NetworkDscpInbound) {
  // The flag and not the text decides: true is UDP. A default Metadata is a TCP connection, which
  // the empty probes use.
  check(NetworkRule("udp", T(), true), {{"udp", [](Metadata& m) { m.network = common::Network::Udp; }, true},
                                       {"tcp", [](Metadata&) {}, false}});
  check(NetworkRule("TCP", T(), false), {{"tcp", [](Metadata&) {}, true}});
  // An absent DSCP value is not the same as 0, so the rule needs a value that is present and
  // equal.
  check(DscpRule("46", T(), 46), {{"absent", [](Metadata&) {}, false},
                                  {"equal", [](Metadata& m) { m.dscp = 46; }, true},
                                  {"other", [](Metadata& m) { m.dscp = 0; }, false}});
  check(InNameRule("mixed-in", T()), {{"equal", [](Metadata& m) { m.inboundName = "mixed-in"; }, true},
                                      {"case", [](Metadata& m) { m.inboundName = "Mixed-in"; }, false}});
  // An inbound name is a plain text where empty means none, so an empty payload matches nothing.
  // The user is optional: if it is present but empty, it equals an empty payload.
  check(InNameRule("", T()), {{"empty name never", [](Metadata&) {}, false}});
  check(InUserRule("", T()), {{"absent", [](Metadata&) {}, false},
                              {"present empty", [](Metadata& m) { m.inboundUser = common::ShortText(""); }, true}});
  check(InUserRule("alice", T()), {{"equal", [](Metadata& m) { m.inboundUser = common::ShortText("alice"); }, true}});
  const MatchRule match(T("DIRECT"));
  check(match, {{"anything", [](Metadata&) {}, true}});
  EXPECT_EQ(match.payload(), "");
}

// Runs five flag sets against the inbound types, so a flag that lets in a foreign type shows up
// too.
TEST(ConnectionKinds, InTypePerInboundType) {
  using common::InboundType;
  const InTypeRule http(T(), "HTTP", {.http = true, .https = true});
  const InTypeRule socks5(T(), "SOCKS5", {.socks5 = true});
  const InTypeRule tproxy(T(), "TPROXY", {.tproxy = true});
  const InTypeRule inner(T(), "INNER", {.inner = true});
  // Even with all five flags set, a type that has no flag stays outside.
  const InTypeRule all(T(), "all", {true, true, true, true, true});
  // Casts the numbers from 0 up to Inner, so the enumerators must be contiguous and Inner must be
  // the last; a type added after it would not be tested.
  for (int i = 0; i <= static_cast<int>(InboundType::Inner); ++i) {
    const auto t = static_cast<InboundType>(i);
    SCOPED_TRACE(common::fmt_inbound_type(t));
    Metadata m;
    m.type = t;
    EXPECT_EQ(http.matches(m), t == InboundType::HTTP || t == InboundType::HTTPS);
    EXPECT_EQ(socks5.matches(m), t == InboundType::Socks5);
    EXPECT_EQ(tproxy.matches(m), t == InboundType::TProxy);
    EXPECT_EQ(inner.matches(m), t == InboundType::Inner);
    EXPECT_EQ(all.matches(m), t == InboundType::HTTP || t == InboundType::HTTPS ||
                                  t == InboundType::Socks5 || t == InboundType::TProxy ||
                                  t == InboundType::Inner);
  }
}

TEST(ProcessKinds, NamePathGlobAndUid) {
  const ProcessNameRule name("firefox", T());
  check(name, {{"exact", [](Metadata& m) { m.process = "firefox"; }, true},
               {"case differs", [](Metadata& m) { m.process = "Firefox"; }, false}});
  EXPECT_TRUE(name.should_find_process());

  // A star makes the payload a glob, otherwise a slash makes it a path, and anything else is a
  // process name.
  EXPECT_EQ(process_path_mode("/opt/*/x"), ProcessPathMode::Glob);
  EXPECT_EQ(process_path_mode("/opt/app"), ProcessPathMode::Path);
  EXPECT_EQ(process_path_mode("curl"), ProcessPathMode::Name);
  // A star becomes [^/]*, which may be empty but does not cross a component. The other special
  // characters are escaped, and the anchors make the whole path count.
  EXPECT_EQ(process_path_glob_regex("/opt/*/x.bin"), "^\\/opt\\/[^/]*\\/x\\.bin$");
  // A backslash before "*" stays a literal backslash; the star stays a wildcard.
  const RegexPtr backslash = re(process_path_glob_regex("/x\\*"));
  EXPECT_TRUE(regex_search(*backslash, "/x\\abc"));
  EXPECT_FALSE(regex_search(*backslash, "/xabc"));
  // A broken expression gives an empty result, which the caller has to check for.
  EXPECT_FALSE(compile_regex("(").has_value());

  auto path = [](const char* p) { return [p](Metadata& m) { m.processPath = p; }; };
  // Matches the path itself and what lies below it. The prefix has to end at a component, so
  // /opt/app2/x is not below /opt/app.
  const ProcessPathRule folder(ProcessPathMode::Path, nullptr, "/opt/app", T());
  check(folder, {{"below", path("/opt/app/bin/x"), true},
                 {"itself", path("/opt/app"), true},
                 {"sibling prefix", path("/opt/app2/x"), false},
                 {"empty path", [](Metadata&) {}, false}});
  // The payload is taken as written, final slash included. In /opt/app/bin/x the character after
  // that prefix is b and not a separator, so the path does not count as below it.
  const ProcessPathRule trailing(ProcessPathMode::Path, nullptr, "/opt/app/", T());
  check(trailing, {{"below", path("/opt/app/bin/x"), false}, {"sibling", path("/opt/app2/x"), false}});

  // Compares the last component of the path, case-sensitively. A folder of that name further up
  // does not count, and a path without a slash is its own last component.
  const ProcessPathRule by_name(ProcessPathMode::Name, nullptr, "curl", T());
  check(by_name, {{"last component", path("/usr/bin/curl"), true},
                  {"case", path("/usr/bin/Curl"), false},
                  {"folder named so", path("/opt/curl/bin"), false},
                  {"bare name", path("curl"), true}});

  // The compiled expression does the matching, and the payload is kept for display. A star may
  // stand for nothing, as in /opt//curl, but not for two components.
  const ProcessPathRule glob(ProcessPathMode::Glob, re(process_path_glob_regex("/opt/*/curl")),
                             "/opt/*/curl", T());
  check(glob, {{"one component", path("/opt/app/curl"), true},
               {"empty run", path("/opt//curl"), true},
               {"two components", path("/opt/a/b/curl"), false},
               {"case", path("/opt/app/Curl"), false}});
  EXPECT_TRUE(glob.should_find_process());

  // The uid is optional: an absent one matches nothing, and 0 is a real user id.
  const UidRule uid("1000", T(), 1000);
  check(uid, {{"absent", [](Metadata&) {}, false},
              {"equal", [](Metadata& m) { m.uid = 1000; }, true},
              {"other", [](Metadata& m) { m.uid = 0; }, false}});
  EXPECT_TRUE(uid.should_find_process());
  EXPECT_FALSE(uid.never_matches());
}

TEST(LogicKinds, MembersAndNeeds) {
  const IpSetPtr empty = std::make_shared<const IpSet>();
  // A GEOIP rule over an empty set can never match; these two serve as the dead members below.
  const RulePtr dead_geoip = std::make_shared<GeoIpRule>("ZZ", T(), false, empty);
  const RulePtr dead_geoip2 = std::make_shared<GeoIpRule>("YY", T(), false, empty);
  const RulePtr domain = std::make_shared<DomainRule>("a.com", T());
  const RulePtr port = std::make_shared<PortRule>("443", std::vector<PortRange>{{443, 443}}, T(), false);
  const RulePtr cidr = std::make_shared<IpCidrRule>(T(), "10.0.0.0/8", *common::parse_ip_net("10.0.0.0/8"), false, false);
  const RulePtr proc = std::make_shared<ProcessNameRule>("curl", T());

  // The first argument selects AND when true and OR when false.
  const LogicRule both(true, {domain, port}, "a.com AND 443", T());
  check(both, {{"both", [](Metadata& m) { m.host = "a.com"; m.destinationPort = 443; }, true},
               {"one", host("a.com"), false}});
  EXPECT_EQ(both.rule_type(), RuleType::And);
  EXPECT_EQ(both.as_any(), &both);
  EXPECT_FALSE(both.should_resolve_ip());

  // An OR is dead once all its members are. The members would ask for resolution if they were
  // alive, but a lookup could not change the answer.
  const auto dead_or = std::make_shared<LogicRule>(false, std::vector<RulePtr>{dead_geoip, dead_geoip2}, "ZZ OR YY", T());
  EXPECT_TRUE(dead_or->never_matches()) << "every member is dead";
  EXPECT_FALSE(dead_or->should_resolve_ip()) << "dead members need nothing";
  // One dead member is enough for an AND, also when that member is itself a logic rule, so the
  // result passes up through the nesting.
  const LogicRule and_over_dead(true, {domain, dead_or}, "x", T());
  EXPECT_TRUE(and_over_dead.never_matches());
  EXPECT_FALSE(and_over_dead.should_resolve_ip());

  // The OR lives on through its other members: the CIDR brings the need for an address, the
  // process name the need for a process lookup, and the dead GEOIP adds nothing.
  const LogicRule mixed_or(false, {dead_geoip, cidr, proc}, "x", T());
  EXPECT_FALSE(mixed_or.never_matches());
  EXPECT_TRUE(mixed_or.should_resolve_ip());
  EXPECT_TRUE(mixed_or.should_find_process());
  check(mixed_or, {{"cidr", [](Metadata& m) { m.destinationIP = rule_kinds_ip("10.0.0.1"); }, true},
                   {"process", [](Metadata& m) { m.process = "curl"; }, true},
                   {"neither", host("a.com"), false}});

  const NotRule not_port("NOT 443", T(), port);
  check(not_port, {{"443", [](Metadata& m) { m.destinationPort = 443; }, false}, {"80", [](Metadata& m) { m.destinationPort = 80; }, true}});
  EXPECT_EQ(not_port.rule_type(), RuleType::Not);
  EXPECT_EQ(not_port.payload(), "NOT 443");
  // NOT of a dead rule matches anything, so it is not dead itself. It needs no address either, as
  // its member's answer is already fixed.
  const NotRule not_dead("NOT ZZ", T(), dead_geoip);
  EXPECT_FALSE(not_dead.never_matches());
  EXPECT_FALSE(not_dead.should_resolve_ip());
  // With a live member, NOT passes that member's needs on: its answer depends on the same data.
  EXPECT_TRUE(NotRule("x", T(), cidr).should_resolve_ip());
  EXPECT_TRUE(NotRule("x", T(), proc).should_find_process());
}

// Matching runs for every connection: no kind may allocate, also not the
// regex kinds once their expressions have seen the input.
TEST(RuleMatching, AllocatesNothing) {
  IpSetBuilder b;
  ip_set_add(b, *common::parse_ip_net("1.0.1.0/24"));
  const IpSetPtr set = std::make_shared<const IpSet>(ip_set_finish(b));
  auto db = std::make_shared<GeositeDb>();
  {
    GeositeCategoryBuilder gb(*db);
    gb.category("cn");
    gb.domain("+.example.cn");
    gb.finish();
    geosite_add_keyword(*db, "cn", "kw");
    // The expression is added under a budget made out for its category; keyword and expression go
    // in after the builder has finished.
    RegexBudget budget(geosite_regex_owner("cn"));
    geosite_add_regex(*db, "cn", "re[0-9]", budget);
  }
  // With .a.com added this makes a name of 306 characters, too long for a small inline string
  // buffer, so a lower-cased copy made on the way would show up as an allocation.
  const std::string long_host(300, 'a');
  const std::vector<RulePtr> rules = {
      std::make_shared<DomainRule>("a.com", T()),
      std::make_shared<DomainSuffixRule>("a.com", T()),
      std::make_shared<DomainKeywordRule>("zz", T()),
      std::make_shared<DomainRegexRule>(re("x+y"), "x+y", T()),
      std::make_shared<DomainWildcardRule>(re(domain_wildcard_regex("*.a.com")), "*.a.com", T()),
      std::make_shared<GeoSiteRule>("cn", "cn", T(), db),
      std::make_shared<GeoIpRule>("CN", T(), false, set),
      std::make_shared<IpSuffixRule>(rule_kinds_ip("::1"), 64, T(), "::1/64", false, false),
      std::make_shared<IpAsnRule>(T(), set, "1", true, false),
      std::make_shared<IpCidrRule>(T(), "1.0.0.0/8", *common::parse_ip_net("1.0.0.0/8"), false, false),
      std::make_shared<ProcessPathRule>(ProcessPathMode::Glob, re(process_path_glob_regex("/*/x")), "/*/x", T()),
      std::make_shared<ProcessPathRule>(ProcessPathMode::Name, nullptr, "x", T()),
      std::make_shared<InTypeRule>(T(), "HTTP", InTypeFlags{.http = true}),
  };
  std::vector<Metadata> conns(3);
  conns[0].host = "www.example.cn";
  // The sniffed name takes precedence, so the domain kinds work on the long name for this
  // connection.
  conns[0].sniffHost = long_host + ".a.com";
  conns[0].destinationIP = rule_kinds_ip("1.0.1.1");
  conns[1].host = "re1.kw.zz.test";
  conns[1].destinationIP = rule_kinds_ip("::1");
  conns[1].processPath = "/usr/x";
  conns[2].sourceIP = rule_kinds_ip("1.0.1.2");
  // Counts the hits, so the calls have a result that is used and the two runs can be compared.
  const auto run = [&] {
    std::size_t hits = 0;
    for (const Metadata& m : conns)
      for (const RulePtr& r : rules) hits += r->matches(m) ? 1 : 0;
    return hits;
  };
  // The first run is outside the measurement, because a regex engine may allocate working memory
  // when it first sees an input.
  const std::size_t warm = run();
  std::size_t again = 0;
  EXPECT_EQ(test::allocations_during([&] { again = run(); }), 0u);
  EXPECT_EQ(again, warm);
  // Makes sure that the measured run did real work. The three connections give at least 4, 5 and 1
  // hits: suffix, wildcard, GEOIP and CIDR on the first; keyword, geosite, IP suffix and both
  // process paths on the second; the source ASN on the third.
  EXPECT_GT(warm, 5u);
}

}  // namespace
}  // namespace vesk::rules
