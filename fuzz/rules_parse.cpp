// Rule lines from the fuzzer through parse_rule, as downloaded rule sets
// deliver them: no crash, logic nesting never deeper than the limit, payload
// texts in proportion to the line, and every built rule matched against a
// few connections.
//
// Input: the first byte wraps each line in that many NOT levels (modulo 72,
// so both sides of the limit are reached with fuzzer-built members); the
// rest is split into lines at '\n', each parsed alone and wrapped.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "rules/geosite.hpp"
#include "rules/kinds/logic_rules.hpp"
#include "rules/rule_parser.hpp"

using namespace vesk;
using namespace vesk::rules;

namespace {

constexpr std::size_t kMaxLines = 64;
constexpr std::size_t kWrapModulo = 72;

IpSetPtr set_of(const char* net) {
  IpSetBuilder b;
  ip_set_add(b, *common::parse_ip_net(net));
  return std::make_shared<const IpSet>(ip_set_finish(b));
}

const GeodataIndexes& indexes() {
  static const GeodataIndexes idx = [] {
    auto country = std::make_shared<CountryIndex>();
    (*country)["CN"] = set_of("1.0.1.0/24");
    auto asn = std::make_shared<AsnIndex>();
    (*asn)[13335] = set_of("2606:4700::/32");
    auto db = std::make_shared<GeositeDb>();
    geosite_add_domain(*db, "google", "+.google.com");
    geosite_add_keyword(*db, "google@ads", "ads");
    RegexBudget budget(geosite_regex_owner("cn"));
    geosite_add_regex(*db, "cn", "\\.cn$", budget);
    geosite_seal(*db);
    return GeodataIndexes{.country = country, .asn = asn, .geosite = db};
  }();
  return idx;
}

// Logic levels from `rule` down, counting it.
std::size_t logic_depth(const Rule& rule) {
  if (const auto* n = dynamic_cast<const NotRule*>(&rule)) return 1 + logic_depth(*n->member());
  if (const auto* l = dynamic_cast<const LogicRule*>(&rule)) {
    std::size_t d = 0;
    for (const RulePtr& m : l->members()) d = std::max(d, logic_depth(*m));
    return 1 + d;
  }
  return 0;
}

void probe(const Rule& rule) {
  common::Metadata m;
  (void)rule.matches(m);
  m.network = common::Network::Udp;
  m.type = common::InboundType::Socks5;
  m.host = "ads.google.com";
  m.sniffHost = "x.cn";
  m.destinationIP = *common::parse_ip_addr("1.0.1.7");
  m.sourceIP = *common::parse_ip_addr("2606:4700::1");
  m.destinationPort = 443;
  m.sourcePort = 50000;
  m.inboundPort = 7890;
  m.process = "curl";
  m.processPath = "/usr/bin/curl";
  m.uid = 1000;
  m.dscp = 46;
  m.inboundName = "mixed";
  m.inboundUser = "alice";
  (void)rule.matches(m);
  (void)rule.match_target(m, [](std::string_view) { return false; });
  (void)rule.should_resolve_ip();
  (void)rule.should_find_process();
  (void)rule.never_matches();
}

void check(std::string_view line) {
  auto r = parse_rule(line, indexes());
  if (!r) {
    if (r.error().empty()) std::abort();
    return;
  }
  const Rule& rule = **r;
  if (rule.target() == nullptr) std::abort();
  if (static_cast<std::size_t>(rule.rule_type()) >= kRuleTypeCount) std::abort();
  if (logic_depth(rule) > kMaxLogicDepth) std::abort();
  // Case mapping grows a text at most threefold; joints are shorter than
  // the group syntax they replace.
  if (rule.payload().size() > 3 * line.size() + 16) std::abort();
  probe(rule);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t levels = data[0] % kWrapModulo;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (std::size_t n = 0; n < kMaxLines; ++n) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    check(line);
    if (levels > 0) {
      std::string group(line);
      for (std::size_t i = 1; i < levels; ++i) group = "NOT,((" + group + "))";
      const std::string wrapped = "NOT,((" + group + ")),T";
      check(wrapped);
      if (levels > kMaxLogicDepth && parse_rule(wrapped, indexes())) std::abort();
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return 0;
}
