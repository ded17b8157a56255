/*
 * Checks that parse_rule turns one text line into the right rule or into an exact error text.
 * Tables of lines run through a shared helper that compares type, payload and target; further
 * tests match the built rules against Metadata or cast them to their concrete kind to read flags,
 * ranges and members. Small in-memory geodata indexes stand in for databases, and empty ones show
 * what happens without them. The last tests cover the limits on nesting, line length and regex
 * size, and check that rule_target_field agrees with the parser.
 */
#include "rules/rule_parser.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "rules/geosite.hpp"
#include "rules/kinds/connection_rules.hpp"
#include "rules/kinds/geo_rules.hpp"
#include "rules/kinds/ip_rules.hpp"
#include "rules/kinds/logic_rules.hpp"
#include "rules/kinds/port_rules.hpp"
#include "rules/kinds/process_rules.hpp"
#include "support/log_capture.hpp"

namespace vesk::rules {
namespace {

using common::Metadata;

// Each parse result is dereferenced unchecked, so `nets` must hold valid networks only. The
// finished set is shared as const, and rules built from it cannot change it.
IpSetPtr rule_parser_set_of(std::initializer_list<const char*> nets) {
  IpSetBuilder b;
  for (const char* n : nets) ip_set_add(b, *common::parse_ip_net(n));
  return std::make_shared<const IpSet>(ip_set_finish(b));
}

// Indexes with "CN" = 1.0.1.0/24, AS13335 = 104.16.0.0/13 and a geosite
// category "google" (with "google@ads").
GeodataIndexes full_indexes() {
  auto country = std::make_shared<CountryIndex>();
  (*country)["CN"] = rule_parser_set_of({"1.0.1.0/24"});
  auto asn = std::make_shared<AsnIndex>();
  (*asn)[13335] = rule_parser_set_of({"104.16.0.0/13"});
  auto db = std::make_shared<GeositeDb>();
  {
    // category() selects where the following domain() calls go, so the order of these calls
    // matters. "google" and "google@ads" are separate lists: mail.google.com is in the first only.
    // finish() comes before the database is handed out.
    GeositeCategoryBuilder b(*db);
    b.category("google");
    b.domain("+.google.com");
    b.category("google@ads");
    b.domain("+.doubleclick.net");
    b.finish();
  }
  return {.country = country, .asn = asn, .geosite = db};
}

// Returns null when the line fails, so a caller that goes on to use the rule should assert first.
// The default indexes are a temporary that ends with the calling expression, so a rule matched
// later must hold its own share of the data.
RulePtr parse_ok(std::string_view line, const GeodataIndexes& idx = full_indexes()) {
  auto r = parse_rule(line, idx);
  // The line is cut to 100 bytes because some tests pass lines of about 64 KiB.
  EXPECT_TRUE(r.has_value()) << line.substr(0, 100) << " -> " << r.error();
  return r.value_or(nullptr);
}

// If the line parses after all, the result is an empty string, so the caller's comparison with the
// expected text fails as well.
std::string parse_err(std::string_view line, const GeodataIndexes& idx = full_indexes()) {
  auto r = parse_rule(line, idx);
  EXPECT_FALSE(r.has_value()) << line.substr(0, 100);
  return r ? std::string() : r.error();
}

// A non-empty `error` is what marks a row as a failure, so a failing row must always give its
// text.
struct LineCase {
  std::string line;
  // Success: the kind, payload and target built. Failure: the error text.
  RuleType type = RuleType::Match;
  std::string payload;
  std::string target;
  std::string error;
};

// The target defaults to "x" because most rows are about the type or the payload.
LineCase ok(std::string line, RuleType type, std::string payload, std::string target = "x") {
  return {std::move(line), type, std::move(payload), std::move(target), {}};
}
// The type is only a filler here: run() leaves a failing row before it looks at it.
LineCase err(std::string line, std::string error) {
  return {std::move(line), RuleType::Match, {}, {}, std::move(error)};
}

// The ASSERT macros return from this function only, so the first one to fail skips the remaining
// rows while the calling test goes on. They also require the function to return void.
void run(const std::vector<LineCase>& cases, const GeodataIndexes& idx) {
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parse_rule(c.line, idx);
    if (!c.error.empty()) {
      // The streamed text is evaluated only when the assertion fails, which is when `r` holds a
      // rule, so dereferencing it there is valid.
      ASSERT_FALSE(r.has_value()) << "built " << fmt_rule_type((*r)->rule_type()) << " "
                                  << (*r)->payload();
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    // Types are compared by their printed names, so that a failure shows the keyword and not a
    // number.
    EXPECT_EQ(fmt_rule_type((*r)->rule_type()), fmt_rule_type(c.type));
    EXPECT_EQ((*r)->payload(), c.payload);
    EXPECT_EQ(*(*r)->target(), c.target);
  }
}

// The rows append the offending text and the reason in brackets. A prefix length that parses but
// is out of range gets another message: /33 on IPv4 "exceeds 32", while /300 does not fit the
// number type and ends up here.
const std::string kIpSuffixShape =
    "invalid IP-SUFFIX: expected addr/prefix_len where prefix_len ≤ 32 (IPv4) or 128 (IPv6): ";
const std::string kInTypeTail =
    "; expected HTTP, HTTPS, SOCKS5, TPROXY, or INNER (Class A per ADR-0002, upstream: "
    "rules/common/inbound)";

// Pins the plain grammar: keywords are case-sensitive, fields are trimmed of Unicode spaces too,
// and the target is the third field, or the second for MATCH. Payloads mostly keep their written
// form, so "+13335" retains its sign, while DOMAIN and GEOIP store the folded text. A numeric
// field can fail in two ways: DSCP 64 parses but exceeds six bits, whereas 256 already fails to
// parse.
TEST(ParseRule, SimpleLines) {
  run(
      {
          // Fields and keywords.
          ok("MATCH,DIRECT", RuleType::Match, "", "DIRECT"),
          ok("MATCH, DIRECT ,ignored,more", RuleType::Match, "", "DIRECT"),
          ok(" DOMAIN , a.com , x ", RuleType::Domain, "a.com"),
          ok("\u3000DOMAIN\u00a0,a.com,\u2003x\u205f", RuleType::Domain, "a.com"),
          err("DOMAIN,example.com", "rule needs at least 3 parts: DOMAIN,example.com"),
          err("MATCH", "invalid rule: MATCH"),
          err("", "invalid rule: "),
          err("domain,example.com,DIRECT", "unknown rule type: domain"),
          err(" Domain ,a,x", "unknown rule type: Domain"),
          err("RULE-SET,provider,x", "unknown rule type: RULE-SET"),
          err("AND", "invalid rule: AND"),
          // Domains: DOMAIN lower-cases fully, SUFFIX and KEYWORD only ASCII.
          ok("DOMAIN,Example.COM,DIRECT", RuleType::Domain, "example.com", "DIRECT"),
          ok("DOMAIN,ÉXAMPLE.İ,x", RuleType::Domain, "éxample.i\u0307"),
          ok("DOMAIN-SUFFIX,ÉX.Com,x", RuleType::DomainSuffix, "Éx.com"),
          ok("DOMAIN-KEYWORD,GooGle,x", RuleType::DomainKeyword, "google"),
          ok("DOMAIN-KEYWORD,,x", RuleType::DomainKeyword, ""),
          ok("DOMAIN-REGEX,^(A|b)\\.com$,x", RuleType::DomainRegex, "^(A|b)\\.com$"),
          err("DOMAIN-REGEX,(,x", "invalid regex: missing ): ("),
          ok("DOMAIN-WILDCARD,*.Example.com,x", RuleType::DomainWildcard, "*.Example.com"),
          err("DOMAIN-WILDCARD,\xff*.com,x",
              "invalid DOMAIN-WILDCARD pattern '\xff*.com': invalid UTF-8"),
          // Geodata.
          ok("GEOSITE, Google@Ads ,x", RuleType::GeoSite, "Google@Ads"),
          err("GEOSITE,@ads,x", "GEOSITE rule requires a category name"),
          ok("GEOIP,cn,x", RuleType::GeoIp, "CN"),
          ok("GEOIP,straße,x", RuleType::GeoIp, "STRASSE"),
          ok("GEOIP,cn,x,SRC", RuleType::SrcGeoIp, "CN"),
          ok("SRC-GEOIP,cn,x", RuleType::SrcGeoIp, "CN"),
          ok("IP-ASN,13335,x", RuleType::IpAsn, "13335"),
          ok("IP-ASN,13335,x,src", RuleType::SrcIpAsn, "13335"),
          ok("SRC-IP-ASN,+13335,x", RuleType::SrcIpAsn, "+13335"),
          err("IP-ASN,AS13335,x", "invalid IP-ASN value 'AS13335': invalid digit found in string"),
          err("SRC-IP-ASN,4294967296,x",
              "invalid IP-ASN value '4294967296': number too large to fit in target type"),
          // Addresses.
          ok("IP-CIDR,10.0.0.0/8,DIRECT,src", RuleType::SrcIpCidr, "10.0.0.0/8", "DIRECT"),
          ok("IP-CIDR6,10.0.0.0/8,DIRECT", RuleType::IpCidr, "10.0.0.0/8", "DIRECT"),
          ok("IP-CIDR,2001:db8::/32,x", RuleType::IpCidr, "2001:db8::/32"),
          ok("IP-CIDR,1.2.3.0/24,DIRECT,no-resolve, src", RuleType::SrcIpCidr, "1.2.3.0/24",
             "DIRECT"),
          ok("SRC-IP-CIDR,192.168.0.0/16,x", RuleType::SrcIpCidr, "192.168.0.0/16"),
          err("IP-CIDR,10.0.0.1,DIRECT", "invalid CIDR: invalid IP address syntax"),
          err("IP-CIDR,10.0.0.0/33,DIRECT", "invalid CIDR: invalid IP address syntax"),
          err("SRC-IP-CIDR,a.b/8,DIRECT", "invalid CIDR: invalid IP address syntax"),
          ok("IP-SUFFIX,0.0.0.1/8,x", RuleType::IpSuffix, "0.0.0.1/8"),
          ok("IP-SUFFIX,::1/128,x,src", RuleType::SrcIpSuffix, "::1/128"),
          ok("SRC-IP-SUFFIX,0.0.0.1/0,x", RuleType::SrcIpSuffix, "0.0.0.1/0"),
          err("IP-SUFFIX,1.2.3.4/33,x", "invalid IP-SUFFIX: IPv4 prefix_len 33 exceeds 32"),
          err("SRC-IP-SUFFIX,::1/129,x", "invalid IP-SUFFIX: IPv6 prefix_len 129 exceeds 128"),
          err("IP-SUFFIX,1.2.3.4,x", kIpSuffixShape + "1.2.3.4 (invalid IP address syntax)"),
          err("IP-SUFFIX,1.2.3/8,x", kIpSuffixShape + "1.2.3/8 (invalid IP address syntax)"),
          err("IP-SUFFIX,::1/300,x",
              kIpSuffixShape + "::1/300 (number too large to fit in target type)"),
          err("IP-SUFFIX,::1/,x", kIpSuffixShape + "::1/ (cannot parse integer from empty string)"),
          // Ports.
          ok("DST-PORT,443/8000-8080,PROXY", RuleType::DstPort, "443/8000-8080", "PROXY"),
          ok("SRC-PORT, 80 ,x", RuleType::SrcPort, "80"),
          ok("IN-PORT,7890,x", RuleType::InPort, "7890"),
          err("DST-PORT,90-80,PROXY", "invalid port range 90-80: start must be <= end"),
          err("DST-PORT,80x,x", "invalid port: invalid digit found in string"),
          err("SRC-PORT,70000,x", "invalid port: number too large to fit in target type"),
          err("DST-PORT,-80,x", "invalid port: cannot parse integer from empty string"),
          err("DST-PORT,1-2-3,x", "invalid port: invalid digit found in string"),
          err("DST-PORT,/,x", "invalid port: empty range list"),
          err("IN-PORT,/,x", "invalid IN-PORT: empty range list"),
          err("IN-PORT,a-80,x", "invalid IN-PORT range start 'a': invalid digit found in string"),
          err("IN-PORT,80- ,x",
              "invalid IN-PORT range end '': cannot parse integer from empty string"),
          err("IN-PORT,90-80,x", "invalid IN-PORT range 90-80: start must be <= end"),
          err("IN-PORT,8o,x", "invalid IN-PORT '8o': invalid digit found in string"),
          // Connection fields.
          ok("NETWORK,UDP,x", RuleType::Network, "UDP"),
          err("NETWORK,icmp,x", "unknown network: icmp"),
          ok("PROCESS-NAME,Chrome,x", RuleType::ProcessName, "Chrome"),
          ok("PROCESS-PATH,/usr/*/curl,x", RuleType::ProcessPath, "/usr/*/curl"),
          err("PROCESS-PATH,\xfe*,x", "invalid PROCESS-PATH glob '\xfe*': invalid UTF-8"),
          ok("IN-NAME,mixed-in,x", RuleType::InName, "mixed-in"),
          ok("IN-USER,Alice,x", RuleType::InUser, "Alice"),
          ok("IN-TYPE,tProxy,x", RuleType::InType, "tProxy"),
          err("IN-TYPE,SOCKS4,x", "unknown IN-TYPE value 'SOCKS4'" + kInTypeTail),
          ok("DSCP,+63,x", RuleType::Dscp, "+63"),
          err("DSCP,64,x", "invalid DSCP value 64: must be 0–63 (6 bits)"),
          err("DSCP,256,x", "invalid DSCP value '256': number too large to fit in target type"),
          err("DSCP,,x", "invalid DSCP value '': cannot parse integer from empty string"),
          ok("UID,1000,x", RuleType::Uid, "1000"),
          err("UID,-1,x", "invalid UID value '-1': invalid digit found in string"),
      },
      full_indexes());
}

// Logic keywords are accepted in any case, unlike the plain ones. Payload texts are joined without
// brackets, so OR over a regex and a nested AND reads "^(a|b)\\.com$ OR udp AND 53" and does not
// show the grouping. Empty groups between commas are skipped, but a list with no group at all is
// an error. For nested rules the message names the inner rule that failed: a NOT with two members
// inside an AND is reported as a NOT error.
TEST(ParseRule, LogicLines) {
  run(
      {
          ok("and,((DOMAIN,a.com)),DIRECT", RuleType::And, "a.com", "DIRECT"),
          ok("AND,((DOMAIN,a.com),(NOT,((DST-PORT,443)))),PROXY", RuleType::And,
             "a.com AND NOT 443", "PROXY"),
          ok("Or,((DOMAIN,A.com),(DOMAIN-SUFFIX,b.com)),x,no-resolve", RuleType::Or,
             "a.com OR b.com"),
          ok(" NOT \t, ( (GEOIP,cn) ) \u3000, x , y", RuleType::Not, "NOT CN"),
          ok("AND,( (DOMAIN , a) ,,(IP-CIDR, 10.0.0.0/8 ,no-resolve,src)),x", RuleType::And,
             "a AND 10.0.0.0/8"),
          ok("OR,((DOMAIN-REGEX,^(a|b)\\.com$),(AND,((NETWORK,udp),(OR,((DST-PORT,53)))))),x",
             RuleType::Or, "^(a|b)\\.com$ OR udp AND 53"),
          err("OR,((DOMAIN,a.com)x(DOMAIN,b.com)),PROXY",
              "OR rule: expected '(' starting a group, got 'x'"),
          err("OR,(DOMAIN,a.com),PROXY", "OR rule: expected '(' starting a group, got 'D'"),
          err("OR,(\tDOMAIN,a.com),PROXY", "OR rule: expected '(' starting a group, got '\t'"),
          err("OR,(é),x", "OR rule: expected '(' starting a group, got 'é'"),
          err("OR,(\xe9),x", "OR rule: expected '(' starting a group, got '\uFFFD'"),
          err("NOT,((DOMAIN,a),(DOMAIN,b)),PROXY", "NOT rule requires exactly 1 inner rule, got 2"),
          err("AND,((MATCH,x)),PROXY", "AND rule: MATCH is not allowed inside logic groups"),
          err("AND,(( MATCH )),PROXY", "AND rule: MATCH is not allowed inside logic groups"),
          err("AND,((DOMAIN)),PROXY", "AND rule: 'DOMAIN' has no payload"),
          err("OR,((DOMAIN, \u3000)),PROXY", "OR rule: 'DOMAIN, \u3000' has no payload"),
          err("AND,((DOMAIN,a)) PROXY", "AND rule: expected ',ADAPTER' after payload"),
          err("AND,((DOMAIN,a)), ,x", "AND rule: missing adapter"),
          err("AND,((DOMAIN,a)),", "AND rule: missing adapter"),
          err("AND,DOMAIN,x", "AND rule: expected '(' after rule type, got: DOMAIN,x"),
          err("AND,((DOMAIN,a),x", "AND rule: unbalanced parentheses"),
          err("AND,(),x", "AND rule: empty payload"),
          err("OR,( , ,),x", "OR rule: empty payload"),
          err("AND,((DOMAIN-REGEX,a{1,2})),x",
              "AND rule: DOMAIN-REGEX payloads containing commas are not supported inside logic "
              "groups"),
          // Members' errors come back unchanged, not prefixed.
          err("AND,((DOMAIN,a),(FOO,b)),x", "unknown rule type: FOO"),
          err("or,((DST-PORT,90-80)),x", "invalid port range 90-80: start must be <= end"),
          err("AND,((NOT,((DOMAIN,a),(DOMAIN,b)))),x",
              "NOT rule requires exactly 1 inner rule, got 2"),
          err("AND,((OR,((MATCH,a)))),x", "OR rule: MATCH is not allowed inside logic groups"),
          err("AND,((GEOIP,cn,src),(IP-ASN,x)),x",
              "invalid IP-ASN value 'x': invalid digit found in string"),
      },
      full_indexes());
}

TEST(ParseRule, MissingDatabases) {
  // The keyword as written leads the message. IP-ASN with `src` therefore still reports IP-ASN,
  // although with a database the same line builds a SrcIpAsn rule.
  const std::string asn_hint =
      " rule requires an ASN database (GeoLite2-ASN.mmdb); drop the file at "
      "$XDG_CONFIG_HOME/vesk/GeoLite2-ASN.mmdb, $HOME/.config/vesk/GeoLite2-ASN.mmdb, or "
      "./vesk/GeoLite2-ASN.mmdb";
  run(
      {
          err("GEOIP,CN,x", "GEOIP rule requires a GeoIP database, but none is configured"),
          err("GEOIP,CN,x,src", "GEOIP rule requires a GeoIP database, but none is configured"),
          err("SRC-GEOIP,CN,x", "SRC-GEOIP rule requires a GeoIP database, but none is configured"),
          err("IP-ASN,13335,x", "IP-ASN" + asn_hint),
          // The index is checked before the number.
          err("IP-ASN,junk,x,src", "IP-ASN" + asn_hint),
          err("SRC-IP-ASN,junk,x", "SRC-IP-ASN" + asn_hint),
          err("AND,((DOMAIN,a),(GEOIP,CN)),x",
              "GEOIP rule requires a GeoIP database, but none is configured"),
          // GEOSITE needs no database to parse; it then never matches.
          ok("GEOSITE,google,x", RuleType::GeoSite, "google"),
      },
      GeodataIndexes{});
  // A category that cannot be looked up leaves a rule that is valid but dead, so a configuration
  // with GEOSITE lines still loads without the database.
  EXPECT_TRUE(parse_ok("GEOSITE,google,x", GeodataIndexes{})->never_matches());
}

// The parsed rules match what their lines say, with the prepared payloads
// in place (case folding, globs, flags).
TEST(ParseRule, BuiltRulesMatch) {
  // `set` fills in only the fields a row is about; everything else keeps the defaults of a new
  // Metadata.
  struct Probe {
    const char* line;
    std::function<void(Metadata&)> set;
    bool want;
  };
  // The inner lambda copies only the pointer, which is valid because the rows pass string literals
  // that outlive the stored function.
  const auto host = [](const char* h) { return [h](Metadata& m) { m.host = h; }; };
  const auto dst = [](const char* a) {
    // The address is parsed when the setter runs, not when the table is built, and the result is
    // dereferenced unchecked, so the literals must be valid.
    return [a](Metadata& m) { m.destinationIP = *common::parse_ip_addr(a); };
  };
  const auto src = [](const char* a) {
    return [a](Metadata& m) { m.sourceIP = *common::parse_ip_addr(a); };
  };
  const auto path = [](const char* p) { return [p](Metadata& m) { m.processPath = p; }; };
  const auto inbound = [](common::InboundType t) { return [t](Metadata& m) { m.type = t; }; };
  // The star differs between kinds. In DOMAIN-WILDCARD it needs at least one character and stays
  // within one label, so both ".example.com" and "a.b.example.com" fail. In a PROCESS-PATH glob it
  // may be empty, as in "/usr//curl", but does not cross a slash. IN-TYPE is one-sided: http also
  // accepts an HTTPS inbound, while https rejects an HTTP one.
  const std::vector<Probe> probes = {
      {"DOMAIN,Example.COM,x", host("EXAMPLE.com"), true},
      {"DOMAIN-WILDCARD,*.example.com,x", host("a.example.com"), true},
      {"DOMAIN-WILDCARD,*.example.com,x", host("A.Example.COM"), true},
      {"DOMAIN-WILDCARD,*.example.com,x", host("a.b.example.com"), false},
      {"DOMAIN-WILDCARD,*.example.com,x", host("example.com"), false},
      {"DOMAIN-WILDCARD,*.example.com,x", host(".example.com"), false},
      // Everything but "*" is literal, a backslash before it included.
      {"DOMAIN-WILDCARD,a+b?.*.com,x", host("a+b?.x.com"), true},
      {"DOMAIN-WILDCARD,a+b?.*.com,x", host("aab.x.com"), false},
      {"DOMAIN-WILDCARD,a\\*.com,x", host("a\\b.com"), true},
      {"DOMAIN-WILDCARD,a\\*.com,x", host("a*.com"), false},
      {"DOMAIN-WILDCARD,(*).com,x", host("(a).com"), true},
      {"DOMAIN-REGEX,^(a|b)\\.com$,x", host("b.com"), true},
      {"DOMAIN-REGEX,^(a|b)\\.com$,x", host("B.com"), false},
      {"PROCESS-PATH,/usr/*/curl,x", path("/usr/bin/curl"), true},
      {"PROCESS-PATH,/usr/*/curl,x", path("/usr//curl"), true},
      {"PROCESS-PATH,/usr/*/curl,x", path("/usr/a/b/curl"), false},
      {"PROCESS-PATH,/usr/*/curl,x", path("/USR/bin/curl"), false},
      {"PROCESS-PATH,/usr/bin,x", path("/usr/bin/curl"), true},
      {"PROCESS-PATH,curl,x", path("/usr/bin/curl"), true},
      {"PROCESS-PATH,\\usr,x", path("\\usr\\curl"), false},
      {"GEOIP,cn,x", dst("1.0.1.7"), true},
      {"GEOIP,cn,x,src", src("1.0.1.7"), true},
      {"GEOIP,cn,x,src", dst("1.0.1.7"), false},
      {"IP-ASN,13335,x", dst("104.16.1.1"), true},
      {"IP-CIDR6,10.0.0.0/8,x", dst("10.1.1.1"), true},
      {"IP-CIDR,10.0.0.0/8,x,src", dst("10.1.1.1"), false},
      {"GEOSITE,GOOGLE,x", host("mail.google.com"), true},
      {"GEOSITE,google@ADS,x", host("ad.doubleclick.net"), true},
      {"GEOSITE,google@ads,x", host("mail.google.com"), false},
      {"NETWORK,UDP,x", [](Metadata& m) { m.network = common::Network::Udp; }, true},
      {"NETWORK,UDP,x", [](Metadata&) {}, false},
      {"IN-TYPE,http,x", inbound(common::InboundType::HTTP), true},
      {"IN-TYPE,http,x", inbound(common::InboundType::HTTPS), true},
      {"IN-TYPE,https,x", inbound(common::InboundType::HTTP), false},
      {"IN-TYPE,SOCKS5,x", inbound(common::InboundType::Socks4), false},
      {"DSCP,+46,x", [](Metadata& m) { m.dscp = 46; }, true},
      {"UID,1000,x", [](Metadata& m) { m.uid = 1000; }, true},
      {"AND,((DOMAIN,a.com),(NOT,((DST-PORT,443)))),x",
       [](Metadata& m) {
         // Port 80 fails DST-PORT,443, so the NOT holds, and with the host matching too the AND is
         // true.
         m.host = "a.com";
         m.destinationPort = 80;
       },
       true},
      {"AND,((DOMAIN,a.com),(NOT,((DST-PORT,443)))),x",
       [](Metadata& m) {
         // The host still matches, but port 443 makes the NOT false; this shows that the AND needs
         // both members.
         m.host = "a.com";
         m.destinationPort = 443;
       },
       false},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.line);
    // The indexes given to the parser are gone after this statement, so the GEOIP, IP-ASN and
    // GEOSITE rows also prove that the rule keeps its data alive.
    const RulePtr r = parse_ok(p.line);
    ASSERT_NE(r, nullptr);
    // A new object for each row keeps fields of an earlier probe from leaking in. The NETWORK row
    // with an empty setter relies on the default network not being UDP.
    Metadata m;
    p.set(m);
    EXPECT_EQ(r->matches(m), p.want);
  }
}

// `src` implies no-resolve, and the SRC- keyword sets both flags without any option. Unknown
// options such as "foo" change nothing.
TEST(ParseRule, FlagsFromOptionsAndKeywords) {
  struct Want {
    const char* line;
    bool src;
    bool no_resolve;
  };
  // The temporary vector is bound to the loop's range and lives until the loop ends, so `w` stays
  // valid.
  for (const Want& w : std::vector<Want>{
           {"IP-CIDR,1.2.3.0/24,x", false, false},
           {"IP-CIDR,1.2.3.0/24,x,NO-RESOLVE", false, true},
           {"IP-CIDR,1.2.3.0/24,x,foo", false, false},
           {"IP-CIDR,1.2.3.0/24,x,no-resolve, src", true, true},
           {"IP-CIDR,1.2.3.0/24,x, Src ", true, true},
           {"SRC-IP-CIDR,1.2.3.0/24,x", true, true},
           // Kinds that do not read the options field ignore it.
           {"SRC-IP-CIDR,1.2.3.0/24,x,foo", true, true},
       }) {
    SCOPED_TRACE(w.line);
    const RulePtr r = parse_ok(w.line);
    // The flags belong to the concrete class, and the pointer form of the cast gives null on a
    // wrong type, which the next assertion catches.
    const auto* cidr = dynamic_cast<const IpCidrRule*>(r.get());
    ASSERT_NE(cidr, nullptr);
    EXPECT_EQ(cidr->src(), w.src);
    EXPECT_EQ(cidr->no_resolve(), w.no_resolve);
    // The resolve request has to be the exact opposite of the flag, for the source variants as
    // well.
    EXPECT_EQ(r->should_resolve_ip(), !w.no_resolve);
  }
  // The other address kinds read the same options field. Each temporary rule lives until the end
  // of its own statement, long enough for the call.
  EXPECT_FALSE(parse_ok("GEOIP,cn,x,no-resolve")->should_resolve_ip());
  EXPECT_TRUE(parse_ok("GEOIP,cn,x")->should_resolve_ip());
  EXPECT_FALSE(parse_ok("IP-SUFFIX,0.0.0.1/8,x,no-resolve")->should_resolve_ip());
  EXPECT_FALSE(parse_ok("IP-ASN,13335,x,No-Resolve")->should_resolve_ip());
  // DST-PORT does not read options: "src" there is no source port.
  EXPECT_EQ(fmt_rule_type(parse_ok("DST-PORT,80,x,src")->rule_type()), "DST-PORT");
}

// The text is split at commas, and each piece is trimmed, case-folded and compared as a whole.
// "no-resolve-x" and "srcs" therefore set nothing, and neither they nor empty pieces are errors.
TEST(ParseRuleOptions, Pieces) {
  struct Case {
    const char* text;
    // Rows with `src` must list no_resolve too, because the parser sets both for that one word.
    RuleOptions want;
  };
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {"no-resolve", {.no_resolve = true}},
           {" NO-Resolve ", {.no_resolve = true}},
           {"src", {.no_resolve = true, .src = true}},
           {"foo,,bar", {}},
           {"no-resolve, src", {.no_resolve = true, .src = true}},
           {"\u3000sRc\u00a0,foo", {.no_resolve = true, .src = true}},
           {"no-resolve-x,srcs", {}},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rule_options(c.text), c.want);
  }
}

TEST(ParseRule, PortListsKeepOrderAndDuplicates) {
  // Split at the slashes this gives 80, 80, "70 - 90", an empty piece and 80. The empty piece is
  // dropped and spaces around the dash are trimmed, which leaves four ranges.
  const RulePtr r = parse_ok("DST-PORT, 80 / 80 /70 - 90//80 ,x");
  const auto* ports = dynamic_cast<const PortRule*>(r.get());
  ASSERT_NE(ports, nullptr);
  // A single port becomes a range with equal ends. Ranges are neither sorted nor merged: 80 is
  // kept three times, although 70-90 covers it.
  EXPECT_EQ(ports->ranges(), (std::vector<PortRange>{{80, 80}, {80, 80}, {70, 90}, {80, 80}}));
  const RulePtr in_rule = parse_ok("IN-PORT,0-65535/1,x");
  const auto* in = dynamic_cast<const InPortRule*>(in_rule.get());
  ASSERT_NE(in, nullptr);
  // 1 lies inside 0-65535 and still keeps its own entry, so IN-PORT lists are not reduced either.
  EXPECT_EQ(in->ranges(), (std::vector<PortRange>{{0, 65535}, {1, 1}}));
}

TEST(ParseRule, LogicMembers) {
  // The index holds only "CN", so GEOIP,zz parses but finds no networks; that gives the NOT a
  // member which can never match.
  const RulePtr r = parse_ok("AND,((IP-CIDR,10.0.0.0/8,no-resolve),(NOT,((GEOIP,zz)))),x");
  const auto* logic = dynamic_cast<const LogicRule*>(r->as_any());
  ASSERT_NE(logic, nullptr);
  // Checked with ASSERT because the two index accesses below would run past the end of a shorter
  // list.
  ASSERT_EQ(logic->members().size(), 2u);
  const auto* cidr = dynamic_cast<const IpCidrRule*>(logic->members()[0].get());
  ASSERT_NE(cidr, nullptr);
  // A member's third field is read as an option, not as a target, because members have no adapter
  // of their own.
  EXPECT_TRUE(cidr->no_resolve());
  // Members carry a fixed inner target; the line's adapter "x" belongs to the outer rule alone.
  EXPECT_EQ(*cidr->target(), kLogicInnerTarget);
  const auto* inner_not = dynamic_cast<const NotRule*>(logic->members()[1].get());
  ASSERT_NE(inner_not, nullptr);
  EXPECT_EQ(*inner_not->target(), kLogicInnerTarget);
  // The NOT itself is not dead: it is its member that never matches, which the outer rule takes
  // into account when asked about resolving.
  EXPECT_TRUE(inner_not->member()->never_matches());
  // The no-resolve member asks for nothing and the NOT's member is dead, so
  // the whole rule needs no resolution.
  EXPECT_FALSE(r->should_resolve_ip());
  EXPECT_EQ(r->payload(), "10.0.0.0/8 AND NOT ZZ");
}

// `levels` NOT rules around `innermost`, as a group text without adapter.
std::string nested_not(std::size_t levels, std::string_view innermost) {
  std::string group(innermost);
  // Wraps from the inside out: two levels around DST-PORT,443 give NOT,((NOT,((DST-PORT,443)))).
  // Zero levels return the innermost text unchanged.
  for (std::size_t i = 0; i < levels; ++i) group = "NOT,((" + group + "))";
  return group;
}

TEST(ParseRule, NestingLimit) {
  // The limit is inclusive: 64 nested rules still parse. DST-PORT needs no geodata, so empty
  // indexes are enough.
  const auto at_limit = parse_rule(nested_not(64, "DST-PORT,443") + ",x", {});
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  std::string payload;
  // Each level adds one "NOT " to the payload, so its text also proves that no level was dropped.
  for (int i = 0; i < 64; ++i) payload += "NOT ";
  EXPECT_EQ((*at_limit)->payload(), payload + "443");
  EXPECT_EQ(parse_err(nested_not(65, "DST-PORT,443") + ",x"),
            "NOT rule: nesting exceeds 64 levels");
  // Every logic kind counts, and an over-deep line fails before its
  // innermost member is looked at.
  EXPECT_EQ(parse_err("AND,((OR,((" + nested_not(63, "FOO,bar") + ")))),x"),
            "NOT rule: nesting exceeds 64 levels");
  // One AND, 62 NOTs and one OR make exactly 64, so the parser gets as far as the innermost line
  // and reports its unknown type.
  EXPECT_EQ(parse_err("and,((" + nested_not(62, "OR,((FOO,bar))") + ")),x"),
            "unknown rule type: FOO");
  // One more NOT makes the OR the 65th level, and the message names the rule that crosses the
  // limit, not the outermost one.
  EXPECT_EQ(parse_err("and,((" + nested_not(63, "OR,((FOO,bar))") + ")),x"),
            "OR rule: nesting exceeds 64 levels");
}

TEST(ParseRule, LineLimitAtEveryLevel) {
  const std::string head = "DOMAIN-KEYWORD,";
  const std::string tail = ",x";
  // Pads the line to exactly the limit: 65536 less 15 bytes of head and 2 of tail leaves 65519
  // bytes of fill.
  const std::string fill(kMaxRuleLineBytes - head.size() - tail.size(), 'a');
  EXPECT_TRUE(parse_rule(head + fill + tail, {}).has_value());
  // A single byte more is rejected, so a line of exactly 65536 bytes is the longest accepted.
  EXPECT_EQ(parse_err(head + fill + "a" + tail, {}), "rule line exceeds 65536 bytes");
  // Within the limit as a whole, but the member's rewritten line (with the
  // inner target) is longer.
  const std::string nested = "NOT,((" + head + fill.substr(10) + ")),x";
  // Both failures have the same text, so this guard is needed to show that the error comes from
  // the member. The whole line has 6 + 15 + 65509 + 4 = 65534 bytes and the member 65524, so the
  // comma and the inner target must add more than 12. A much shorter kLogicInnerTarget would break
  // this test.
  ASSERT_LE(nested.size(), kMaxRuleLineBytes);
  EXPECT_EQ(parse_err(nested, {}), "rule line exceeds 65536 bytes");
}

TEST(ParseRule, RegexMemoryIsCapped) {
  // About 100,000 instructions: within the engine's default budget, not
  // within the rules' one.
  std::string big;
  // Counted repeats are expanded when compiled, so a pattern of only 700 characters becomes a very
  // large program.
  for (int i = 0; i < 100; ++i) big += "a{1000}";
  // This control compile uses the default budget; its success shows that the pattern is
  // well-formed and that the failure below is a matter of size.
  ASSERT_TRUE(compile_regex(big).has_value());
  EXPECT_EQ(parse_err("DOMAIN-REGEX," + big + ",x"),
            "invalid regex: pattern too large - compile failed");
}

TEST(ParseRule, UidLogsNothingHere) {
  // Created before the parse so that anything logged while the rule is built would be caught.
  test::LogCapture log;
  const RulePtr r = parse_ok("UID,1000,x");
  EXPECT_FALSE(r->never_matches());
  // A UID rule needs the process lookup, since the user id is not part of the line's network data.
  EXPECT_TRUE(r->should_find_process());
  EXPECT_TRUE(log.lines().empty());
}

TEST(RuleTargetField, FollowsTheGrammar) {
  struct Row {
    const char* line;
    // No value means that the line has no target field, while an empty string means that the field
    // is there but blank, as in "DOMAIN,a.com, ,no-resolve".
    std::optional<std::string_view> target;
  };
  // Rows need not be valid rules: the field is located without a check of the payload, and
  // RULE-SET is covered too, although parse_rule rejects it. SUB-RULE lines and commented lines
  // have no target.
  const Row rows[] = {
      {"MATCH,Proxy", "Proxy"},
      {"  MATCH , Proxy ", "Proxy"},
      {"DOMAIN-KEYWORD,video, Proxy", "Proxy"},
      {"IP-CIDR,10.0.0.0/8,G,no-resolve", "G"},
      {"IP-CIDR,10.0.0.0/8, G ,no-resolve,src", "G"},
      {"RULE-SET,ads,G,src", "G"},
      {"AND,((NETWORK,udp),(DST-PORT,443)),G", "G"},
      {"or,((DOMAIN,a.com),(NOT,((DOMAIN,b.com)))), G ,no-resolve", "G"},
      // A comma inside the payload is the grammar's business, not the last
      // comma's.
      {"NOT,((DOMAIN,x,y)),G", "G"},
      {"SUB-RULE,(NETWORK,tcp),G", std::nullopt},
      {"sub-rule,G", std::nullopt},
      {"# MATCH,G", std::nullopt},
      {"DOMAIN,a.com", std::nullopt},
      {"MATCH", std::nullopt},
      {"AND,((NETWORK,udp),G", std::nullopt},
      {"AND,(NETWORK,udp) G", std::nullopt},
      {"DOMAIN,a.com, ,no-resolve", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(rule_target_field(row.line), row.target) << row.line;
  // Wherever the parser builds a rule, the field is the rule's target.
  const GeodataIndexes indexes = full_indexes();
  // Rows that the parser rejects are passed over here; for them only the table's own expectation
  // counts.
  for (const Row& row : rows)
    if (auto rule = parse_rule(row.line, indexes)) {
      // A built rule always has a target, so a row without one would be a disagreement. The
      // assertion also keeps the next line from dereferencing an empty optional.
      ASSERT_TRUE(row.target) << row.line;
      EXPECT_EQ(*(*rule)->target(), *row.target) << row.line;
    }
}

}  // namespace
}  // namespace vesk::rules
