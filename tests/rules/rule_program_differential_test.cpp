// The compiled program against the in-order walk: random rule lists of
// every kind and random connections must get the same decision. The one
// difference allowed: with the domain index, a rule host ending in '.'.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rules/rule_program_fixture.hpp"
#include "support/log_capture.hpp"

namespace vesk::rules {
namespace {

using common::Metadata;

// Runs 400 random rule lists, each with 150 random connections, through the compiled program and
// the plain walk, and stops at the first connection where rule or target differ. Generator writes
// rules as text, which is parsed and built into one RuleIr per list; domains_of then hands the
// parsed domains back to Generator so that hosts often meet the rules. Pre-evaluation is held
// against the same result wherever it reports a decision. Counters kept across the lists check at
// the end that the random input reached the routes under test. The fixed seed makes a rerun of the
// same build repeat its input.
constexpr std::uint32_t kSeed = 1216;
constexpr int kLists = 400;
constexpr int kConnectionsPerList = 150;

// Draws rule text and connections from the same small pools of labels, ports, names and networks.
// With independent wide ranges nearly every rule would miss and the comparison would prove little.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // n must not be zero, as it is the divisor. The slight bias of the remainder does not matter
  // here.
  std::size_t below(std::size_t n) { return rng_() % n; }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class T, std::size_t N>
  const T& pick(const T (&a)[N]) {
    return a[below(N)];
  }

  // Labels from a small set so that rules and hosts meet; 'k' and 's'
  // appear beside the non-ASCII letters the wildcard expression folds
  // them with.
  std::string label() {
    static const char* const kLabels[] = {"a", "b", "k", "s", "ex", "cdn", "Foo", "img-cdn", "x1",
                                          "\xe2\x84\xaa", "\xc5\xbf", "b\xc3\xa4r"};
    // The nine ASCII labels must stay first: 90% of draws stop there and the rest range over all
    // twelve, so a non-ASCII label comes up in about 2.5% of draws.
    return kLabels[below(chance(90) ? 9 : std::size(kLabels))];
  }
  std::string domain() {
    static const char* const kTlds[] = {"com", "test", "org"};
    std::string d = label();
    // Adds zero to two labels, so a domain has two to four parts with its ending.
    for (std::size_t i = below(3); i > 0; --i) d += "." + label();
    return d + "." + pick(kTlds);
  }

  std::string wildcard() {
    switch (below(7)) {
      case 0: return "*." + domain();
      case 1: return label() + "*." + domain();
      case 2: return "*";
      case 3: return "*." + label() + ".*";
      case 4: return label() + "**" + label() + ".com";
      case 5: return "*.*." + domain();
      default: return "*-cdn.*.com";
    }
  }

  std::string ip_net() {
    if (chance(75)) {
      const unsigned prefix = 8 + below(25);
      return fmt::format("10.{}.{}.{}/{}", below(3), below(4) * 64, below(256), prefix);
    }
    // Prefixes run from 30 to 128. The third group is 0 to 3, so /46 and shorter cover all four
    // values, /47 covers a pair and /48 tells them apart; nets therefore overlap and rule order
    // matters.
    return fmt::format("2001:db8:{:x}::/{}", below(4), 30 + below(99));
  }

  std::string ports() {
    std::string out;
    for (std::size_t i = 1 + below(3); i > 0; --i) {
      if (!out.empty()) out += "/";
      const std::size_t a = pick(kPorts);
      // The upper end is clamped to stay a valid port: 7890 with 110 drawn gives 7890-8000, while
      // 65535 gives 65535-65535 whatever is drawn.
      if (chance(40))
        out += fmt::format("{}-{}", a, std::min<std::size_t>(a + below(500), 65535));
      else
        out += std::to_string(a);
    }
    return out;
  }

  std::string target() {
    // GONE, PASSOUT and PASS-RULE are given statuses other than Usable by the test, so a rule that
    // matches with one of them must not end the walk.
    static const char* const kTargets[] = {"DIRECT", "P", "Q", "R", "GONE", "PASSOUT", "PASS-RULE"};
    return pick(kTargets);
  }

  // A condition without a target, usable inside AND, OR and NOT.
  std::string condition(int depth) {
    // Options follow the target at the top level (rule_line adds them).
    const std::string opt = depth > 0 && chance(30) ? ",no-resolve" : "";
    // Below depth 2 the draws 25 to 27 reach the logical case, a 3 in 28 chance. From depth 2 on
    // only plain conditions remain, which bounds the recursion at two nested operators.
    switch (below(depth > 1 ? 25 : 28)) {
      case 0: return "DOMAIN," + domain();
      case 1: return "DOMAIN-SUFFIX," + domain();
      case 2: return "DOMAIN-KEYWORD," + label();
      case 3: return std::string("DOMAIN-REGEX,") + pick(kRegexes);
      case 4: return "DOMAIN-WILDCARD," + wildcard();
      case 5: return "IP-CIDR," + ip_net() + opt;
      case 6: return "SRC-IP-CIDR," + ip_net();
      case 7: return "SRC-PORT," + ports();
      case 8: return "DST-PORT," + ports();
      case 9: return "IN-PORT," + ports();
      case 10: return "DSCP," + std::to_string(below(3) * 23);
      case 11: return std::string("PROCESS-NAME,") + pick(kProcessNames);
      case 12: return std::string("PROCESS-PATH,") + pick(kProcessPaths);
      case 13: return std::string("NETWORK,") + (chance(50) ? "tcp" : "UDP");
      case 14: return "UID," + std::to_string(999 + below(3));
      case 15: return std::string("IN-NAME,") + (chance(50) ? "mixed" : "tun");
      case 16: return std::string("IN-TYPE,") + pick(kInTypes);
      case 17: return std::string("IN-USER,") + (chance(50) ? "bob" : "eve");
      case 18: return "GEOSITE,google";
      case 19: return std::string("GEOIP,") + pick(kCountries) + opt;
      case 20: return "SRC-GEOIP,CN";
      case 21: return "IP-ASN,13335" + opt;
      case 22: return fmt::format("IP-SUFFIX,0.0.{}.{}/{}", below(2), below(4), 8 + below(9));
      case 23: return fmt::format("SRC-IP-ASN,13335");
      case 24: return "DOMAIN-SUFFIX," + domain();
      default: {
        // One member in a third of the draws, otherwise two or three, so AND and OR are also tried
        // with a single member. NOT ignores this count and takes exactly one.
        const int n = below(3) == 0 ? 1 : 2 + static_cast<int>(below(2));
        const char* op = below(3) == 0 ? "NOT" : (chance(50) ? "AND" : "OR");
        if (std::string_view(op) == "NOT") return "NOT,((" + condition(depth + 1) + "))";
        std::string members;
        // Each member gets its own parentheses and the return adds the outer pair, as in
        // AND,((DOMAIN,a.com),(DST-PORT,80)).
        for (int i = 0; i < n; ++i) members += (i ? ",(" : "(") + condition(depth + 1) + ")";
        return std::string(op) + ",(" + members + ")";
      }
    }
  }

  // SUB-RULE carries no target because the rules of its block bring their own. The other forms get
  // one here, and no-resolve may follow any condition, including those that involve no address.
  std::string rule_line() {
    switch (below(20)) {
      case 0: return "MATCH," + target();
      case 1: return "SUB-RULE,blk";
      case 2:
        if (chance(50)) return "RULE-SET,ads," + target();
        return "RULE-SET,nets," + target() + (chance(50) ? ",src" : "");
      default: return condition(0) + "," + target() + (chance(20) ? ",no-resolve" : "");
    }
  }

  // A section of address rules of one side, as real lists have them.
  std::vector<std::string> cidr_section() {
    std::vector<std::string> out;
    // Chosen once, outside the loop, so the 8 to 23 rules of a section share one side and stand as
    // an unbroken run; targets and no-resolve still vary within it.
    const char* kind = chance(80) ? "IP-CIDR," : "SRC-IP-CIDR,";
    for (std::size_t i = 8 + below(16); i > 0; --i)
      out.push_back(kind + ip_net() + "," + target() + (chance(50) ? ",no-resolve" : ""));
    return out;
  }

  // A run of keyword rules, as real lists start with; one-byte keywords
  // and mixed case among them.
  std::vector<std::string> keyword_section() {
    // The last entry is the first byte of one of the labels, so a keyword can match in the middle
    // of a multi-byte letter.
    static const char* const kShort[] = {"k", "S", "-", "1", "\xc5"};
    std::vector<std::string> out;
    for (std::size_t i = 8 + below(8); i > 0; --i)
      out.push_back("DOMAIN-KEYWORD," + (chance(15) ? std::string(pick(kShort)) : label()) + "," + target());
    return out;
  }

  // Most fields are left unset or zero in part of the draws, so rules also meet connections that
  // lack what they test. The DSCP values 0, 23 and 46 and the UIDs 999 to 1001 are the ones
  // condition() writes.
  Metadata metadata(const std::vector<std::string>& seen_domains) {
    Metadata m;
    m.network = chance(70) ? common::Network::Tcp : common::Network::Udp;
    m.type = static_cast<common::InboundType>(below(15));
    if (chance(75)) m.host = host(seen_domains);
    if (chance(15)) m.sniffHost = host(seen_domains);
    if (chance(50)) m.destinationIP = address();
    if (chance(50)) m.sourceIP = address();
    m.sourcePort = chance(20) ? 0 : static_cast<std::uint16_t>(pick(kPorts) + below(3));
    // The offset steps past the listed ports to land inside or just outside ranges. The cast wraps
    // at the top: 65535 + 299 becomes 298.
    m.destinationPort = chance(10) ? 0 : static_cast<std::uint16_t>(pick(kPorts) + below(300));
    m.inboundPort = chance(30) ? 0 : static_cast<std::uint16_t>(pick(kPorts));
    if (chance(50)) m.inboundName = chance(50) ? "mixed" : "tun";
    if (chance(50)) m.inboundUser = common::ShortText(chance(50) ? "bob" : "");
    if (chance(50)) m.dscp = static_cast<std::uint8_t>(below(3) * 23);
    if (chance(50)) m.uid = static_cast<std::uint32_t>(999 + below(3));
    if (chance(50)) {
      // Name and path are drawn separately and need not belong together, so a rule on one cannot
      // pass by looking at the other.
      m.process = pick(kProcessNames);
      m.processPath = pick(kProcessPaths);
    }
    return m;
  }

 private:
  static constexpr std::size_t kPorts[] = {0, 22, 53, 80, 443, 7890, 8080, 65535};
  static constexpr const char* kRegexes[] = {"google", "^ex\\.", "cdn", "(?i)FOO", "k$"};
  static constexpr const char* kProcessNames[] = {"curl", "Curl", "firefox"};
  static constexpr const char* kProcessPaths[] = {"/usr/bin/curl", "/usr/*/curl", "/usr/bin", "curl",
                                                  "/opt/firefox/firefox"};
  static constexpr const char* kInTypes[] = {"HTTP", "https", "SOCKS5", "tproxy", "Inner"};
  static constexpr const char* kCountries[] = {"CN", "US", "XX"};

  // Takes a domain from the list in 60% of draws if there is one, then distorts it step by step.
  // An added label tests suffixes against exact names, and mixed case tests folding.
  std::string host(const std::vector<std::string>& seen) {
    std::string h = !seen.empty() && chance(60) ? seen[below(seen.size())] : domain();
    if (chance(30) && !h.empty()) h = label() + "." + h;
    if (chance(25))
      for (char& c : h)
        if (chance(50) && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (chance(8)) h += ".";
    if (chance(8)) h = "." + h;
    // Doubles the first dot to make an empty label inside the name, a.com becoming a..com; a host
    // without a dot gets one in front.
    if (chance(6)) h.insert(h.find('.') == std::string::npos ? 0 : h.find('.'), ".");
    if (chance(3)) h.clear();
    return h;
  }

  common::IpAddr address() {
    // Network 10 with a second octet of 0 to 2, the same space ip_net() draws from. Cases 2 and 4
    // fall in the fixture's CN and case 3 in its AS13335, while no address falls in US.
    const std::uint32_t v4 = (10u << 24) | static_cast<std::uint32_t>(below(3) << 16) |
                             static_cast<std::uint32_t>(below(1 << 16));
    switch (below(8)) {
      case 0: return *common::parse_ip_addr(fmt::format("2001:db8:{:x}::{:x}", below(4), below(65536)));
      case 1: return *common::parse_ip_addr(fmt::format("::ffff:10.{}.{}.{}", below(3), below(256), below(256)));
      case 2: return common::IpAddr::v4({1, 0, 1, static_cast<std::uint8_t>(below(256))});
      case 3: return common::IpAddr::v4({104, 16, static_cast<std::uint8_t>(below(256)), 1});
      case 4: return *common::parse_ip_addr("240e::1");
      default: return common::IpAddr::v4(v4);
    }
  }

  // Every draw advances this one state, so adding, removing or reordering a draw changes all the
  // lists and connections after it.
  std::mt19937 rng_;
};

// Domain payloads of a list, for hosts that meet its rules.
std::vector<std::string> domains_of(std::span<const RulePtr> rules) {
  std::vector<std::string> out;
  for (const RulePtr& r : rules) {
    const RuleType t = r->rule_type();
    if (t == RuleType::Domain || t == RuleType::DomainSuffix) out.emplace_back(r->payload());
    if (t == RuleType::DomainWildcard && r->payload().starts_with("*.")) {
      // For *.a.com this gives w.a.com, which has a label where the star stands, and the next line
      // gives the bare a.com. Only top-level rules are looked at, not conditions inside AND, OR or
      // NOT.
      out.push_back("w" + std::string(r->payload().substr(1)));
      out.emplace_back(r->payload().substr(2));  // and, with a leading dot, an empty first label
    }
  }
  return out;
}

TEST(RuleProgramDifferential, AgreesWithInOrderWalk) {
  const test::RuleListFixture f;
  test::FakeTargetCheck check;
  check.status["GONE"] = TargetStatus::Unavailable;
  // Needed besides pass_rules: check_target reports any name missing from this table as Usable,
  // and the walk would then stop at a pass target.
  check.status["PASSOUT"] = TargetStatus::Pass;
  check.status["PASS-RULE"] = TargetStatus::Pass;
  check.pass_rules.push_back("PASSOUT");
  Generator g(kSeed);
  std::size_t compared = 0, with_index = 0, with_runs = 0, with_keyword_runs = 0, decided = 0;
  const test::LogCapture quiet("off");
  for (int list = 0; list < kLists; ++list) {
    // Half of the lists have 1 to 64 rules and half 65 to 264, before sections are added. At least
    // one line is needed, as below(lines.size()) divides by the count.
    const std::size_t size = g.chance(50) ? 1 + g.below(64) : 65 + g.below(200);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < size; ++i) lines.push_back(g.rule_line());
    if (g.chance(40)) {
      const auto section = g.cidr_section();
      lines.insert(lines.begin() + static_cast<long>(g.below(lines.size())), section.begin(), section.end());
    }
    if (g.chance(40)) {
      const auto section = g.keyword_section();
      lines.insert(lines.begin() + static_cast<long>(g.below(lines.size())), section.begin(), section.end());
    }
    std::vector<RulePtr> rules;
    // A new budget for each list; the fixture's own would be shared by all 400.
    RegexBudget regexes("rules");
    for (const auto& l : lines) {
      auto r = parse_rule_set_or_sub_rule(l, f.providers, f.blocks, {f.indexes, regexes});
      ASSERT_TRUE(r.has_value()) << l << ": " << r.error();
      // One rule per line in the same order, so rules[i] comes from lines[i]; the failure text
      // relies on this.
      rules.push_back(*r);
    }
    const RuleIr ir = test::build_ok(rules);
    with_index += ir.use_domain_index;
    with_runs += !ir.cidr_runs.empty();
    with_keyword_runs += !ir.keyword_runs.empty();
    const std::vector<std::string> seen = domains_of(rules);
    for (int c = 0; c < kConnectionsPerList; ++c) {
      const Metadata m = g.metadata(seen);
      const auto want = test::naive_walk(rules, m, check);
      const auto got = match_rules(ir, rules, m, check);
      const PreEvaluation pre = pre_evaluate_rules(ir, rules, m, check);
      const std::string_view host = common::rule_host(m).view();
      // The one allowed difference. Skipping before the count keeps these connections out of both
      // compared and decided.
      if (ir.use_domain_index && host.ends_with('.')) continue;
      ++compared;
      // Called only when an assertion fails, since gtest evaluates the streamed message only then;
      // formatting the whole list for each of up to 60,000 connections would be slow.
      const auto describe = [&] {
        std::string s = fmt::format("host='{}' sniff='{}' dst={} src={} sport={} dport={} net={} type={}\n",
                                    m.host.view(), m.sniffHost.view(),
                                    m.destinationIP ? m.destinationIP->to_string() : "-",
                                    m.sourceIP ? m.sourceIP->to_string() : "-", m.sourcePort,
                                    m.destinationPort, m.network, m.type);
        for (std::size_t i = 0; i < rules.size(); ++i)
          s += fmt::format("  [{}] {}\n", i, lines[i]);
        return s;
      };
      // Must come first: once both sides agree on having a match, testing want alone makes it
      // right to dereference got.
      ASSERT_EQ(want.has_value(), got.has_value()) << describe();
      if (want) {
        ASSERT_EQ(want->rule_index, got->rule_index) << describe();
        ASSERT_EQ(want->target, got->target) << describe();
        EXPECT_EQ(got->payload, rules[got->rule_index]->payload());
      }
      // An undecided result claims nothing and is not checked. A decided one without a match
      // claims that no rule applies, so the presence of a match is compared before the index.
      if (pre.decided) {
        ++decided;
        ASSERT_EQ(pre.match.has_value(), got.has_value()) << describe();
        if (got) {
          ASSERT_EQ(pre.match->rule_index, got->rule_index) << describe();
        }
      }
    }
  }
  // The generator reaches both routes and both pre-evaluation outcomes.
  EXPECT_GT(with_index, static_cast<std::size_t>(kLists / 4));
  // Sections go into about 40% of the lists, some 160 of 400, which leaves room above the bound of
  // 80 here and for keyword runs.
  EXPECT_GT(with_runs, static_cast<std::size_t>(kLists / 5));
  EXPECT_GT(with_keyword_runs, static_cast<std::size_t>(kLists / 5));
  // Without this bound a pre-evaluation that never decides would pass, as the loop checks only
  // decided ones. The next line requires at least one undecided connection.
  EXPECT_GT(decided, compared / 4);
  EXPECT_LT(decided, compared);
}

}  // namespace
}  // namespace vesk::rules
