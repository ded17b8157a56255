// compile_rule and fold_node: one rule to one condition tree.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/parse_int.hpp"
#include "common/short_text.hpp"
#include "common/unicode_text.hpp"
#include "common/utf8.hpp"
#include "platform/rule_platform.hpp"
#include "rules/kinds/domain_rules.hpp"
#include "rules/kinds/geo_rules.hpp"
#include "rules/kinds/ip_rules.hpp"
#include "rules/kinds/logic_rules.hpp"
#include "rules/kinds/set_rules.hpp"
#include "rules/rule_ir.hpp"
#include "rules/rule_keywords.hpp"

namespace vesk::rules {
namespace {

constexpr std::uint8_t kMaxDscp = 63;
// A DOMAIN-REGEX payload without these is a plain text the host must hold.
constexpr std::string_view kRegexSpecials = "$()*+.?[\\]^{|}";

IrNode node(IrNode::Value v) { return IrNode{std::move(v)}; }

std::string ascii_lower(std::string_view text) {
  std::string out;
  common::push_ascii_lowercase(out, text);
  return out;
}

using common::is_ascii;

// n stars give n + 1 pieces, empty ones included: `*.a` splits into an empty piece and `.a`, and a
// payload without stars comes back as one piece. The pieces point into the payload's text.
std::vector<std::string_view> split_at_stars(std::string_view payload) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t star = payload.find('*');
    pieces.push_back(payload.substr(0, star));
    if (star == std::string_view::npos) return pieces;
    payload.remove_prefix(star + 1);
  }
}

// The payload's ranges, sorted and merged where they overlap or touch.
std::optional<ir::PortSet> parse_port_set(std::string_view payload) {
  auto ranges = parse_port_list(payload, /*in_port=*/false);
  if (!ranges) return std::nullopt;
  // Sorting by start lets one pass compare with the last range alone. 80-90, 85-100 and 101 become
  // 80-101: 85 is inside the range so far, and 101 touches its end, 100.
  std::sort(ranges->begin(), ranges->end());
  ir::PortSet set;
  for (const PortRange& r : *ranges) {
    // The sum is done in 32 bits, so an end of 65535 gives 65536 instead of wrapping to 0.
    if (!set.ranges.empty() && std::uint32_t{r.first} <= std::uint32_t{set.ranges.back().second} + 1)
      set.ranges.back().second = std::max(set.ranges.back().second, r.second);
    else
      set.ranges.push_back(r);
  }
  return set;
}

// The listed kinds look at the source and the others fall to the destination. compile_rule calls
// this for the two CIDR kinds, while compile_record picks the side itself.
IpSide side_of(RuleType t) noexcept {
  switch (t) {
    case RuleType::SrcIpCidr:
    case RuleType::SrcGeoIp:
    case RuleType::SrcIpSuffix:
    case RuleType::SrcIpAsn:
      return IpSide::Source;
    default:
      return IpSide::Destination;
  }
}

std::optional<IrNode> compile_domain_regex(const Rule& rule) {
  const std::string_view payload = rule.payload();
  ir::DomainRegex n;
  // A rule that already holds its compiled expression passes it on to the node; another class
  // reporting this type has its payload compiled here, and gives no node if that fails.
  if (const auto* r = dynamic_cast<const DomainRegexRule*>(&rule)) {
    n.regex = r->regex();
  } else {
    auto re = compile_regex(payload, kRuleRegexMaxMem);
    if (!re) return std::nullopt;
    n.regex = std::move(*re);
  }
  // `Ads` has none of the special characters and gets the literal `ads`; `ads.example` has a dot
  // and is left to the expression alone.
  if (payload.find_first_of(kRegexSpecials) == std::string_view::npos)
    n.literal = ascii_lower(payload);
  return node(std::move(n));
}

// Yields a node with either segments or a literal beside the expression. The expression is stored
// in both forms, so a pattern that cannot be compiled is refused even when segments could be made.
std::optional<IrNode> compile_domain_wildcard(const Rule& rule) {
  const std::string_view payload = rule.payload();
  ir::DomainWildcard n;
  if (const auto* r = dynamic_cast<const DomainWildcardRule*>(&rule)) {
    n.regex = r->regex();
  } else {
    auto re = compile_regex(domain_wildcard_regex(payload), kRuleRegexMaxMem);
    if (!re) return std::nullopt;
    n.regex = std::move(*re);
  }
  const std::vector<std::string_view> pieces = split_at_stars(payload);
  // Empty pieces at the ends come from a leading or trailing star; an empty one in between means
  // two stars in a row, as in `a**b`. The size test comes first because with a single piece
  // begin() + 1 would lie past end() - 1.
  const bool adjacent_stars =
      pieces.size() > 2 &&
      std::any_of(pieces.begin() + 1, pieces.end() - 1, [](std::string_view p) { return p.empty(); });
  // The expression ignores case beyond ASCII (it folds the Kelvin sign with
  // 'k'), so a payload with other bytes keeps the expression form: the
  // segment matcher compares ASCII only.
  if (adjacent_stars || !is_ascii(payload)) {
    auto first = std::find_if(pieces.begin(), pieces.end(), [](std::string_view p) { return !p.empty(); });
    // Picks the longest piece, the later one on a tie: `ab**cd` gives `cd`. A payload of two or
    // more stars alone has only empty pieces and leaves the literal unset.
    std::string_view longest;
    for (auto it = first; it != pieces.end(); ++it)
      if (it->size() >= longest.size()) longest = *it;
    if (!longest.empty()) n.literal = ascii_lower(longest);
    return node(std::move(n));
  }
  // Segments keep the payload's case and its empty end pieces, so `*.a` and `.a` stay distinct.
  for (std::string_view p : pieces) n.segments.emplace_back(p);
  return node(std::move(n));
}

// The text is stored whatever the mode; the expression stays null unless the mode is Glob.
std::optional<IrNode> compile_process_path(std::string_view payload) {
  ir::ProcessPath n{process_path_mode(payload), nullptr, std::string(payload)};
  if (n.mode == ProcessPathMode::Glob) {
    auto re = compile_regex(process_path_glob_regex(payload), kRuleRegexMaxMem);
    if (!re) return std::nullopt;
    n.regex = std::move(*re);
  }
  return node(std::move(n));
}

std::optional<IrNode> compile_in_type(std::string_view payload) {
  InTypeFlags f;
  const auto is = [&](std::string_view name) { return equals_ignore_ascii_case(payload, name); };
  if (is("HTTP")) {
    f.http = f.https = true;
  } else if (is("HTTPS")) {
    f.https = true;
  } else if (is("SOCKS5")) {
    f.socks5 = true;
  } else if (is("TPROXY")) {
    f.tproxy = true;
  } else if (is("INNER")) {
    f.inner = true;
  } else {
    return std::nullopt;
  }
  return node(ir::InType{f});
}

// One member that cannot be compiled rejects the whole list, since a shortened AND would match
// more than the rule says and a shortened OR less. compile_rule, compile_record and this function
// call one another, so the recursion is as deep as the rules are nested.
std::optional<std::vector<IrNode>> compile_members(const std::vector<RulePtr>& members) {
  std::vector<IrNode> out;
  out.reserve(members.size());
  for (const RulePtr& m : members) {
    auto n = compile_rule(*m);
    if (!n) return std::nullopt;
    out.push_back(std::move(*n));
  }
  return out;
}

// The kinds whose record compile_rule reads through as_any.
std::optional<IrNode> compile_record(const Rule& rule) {
  const Rule* any = rule.as_any();
  if (any == nullptr) return std::nullopt;
  if (const auto* r = dynamic_cast<const GeoSiteRule*>(any)) {
    // Without a database there is no node at all, unlike the IP range kinds below, whose null set
    // is passed on for fold_node to turn into Never.
    if (r->db() == nullptr) return std::nullopt;
    auto names = geosite_resolve(*r->db(), r->key());
    if (!names) return std::nullopt;
    ir::GeoSite n{r->db(), std::move(*names), {}};
    // The loop reads n.names because `names` has been moved from. categories[i] belongs to
    // names[i].
    for (const std::string& name : n.names) n.categories.push_back(geosite_category(*n.db, name));
    return node(std::move(n));
  }
  if (const auto* r = dynamic_cast<const RuleSetRule*>(any)) {
    if (r->src()) return std::nullopt;
    return node(ir::RuleSet{r->provider()});
  }
  if (const auto* r = dynamic_cast<const GeoIpRule*>(any))
    return node(ir::IpRangeSet{r->set(), IpSide::Destination});
  if (const auto* r = dynamic_cast<const SrcGeoIpRule*>(any))
    return node(ir::IpRangeSet{r->set(), IpSide::Source});
  if (const auto* r = dynamic_cast<const IpAsnRule*>(any))
    return node(ir::IpRangeSet{r->set(), r->src() ? IpSide::Source : IpSide::Destination});
  if (const auto* r = dynamic_cast<const IpSuffixRule*>(any)) {
    return node(ir::IpSuffix{r->family(), r->value_hi(), r->value_lo(), r->mask_hi(), r->mask_lo(),
                             r->src() ? IpSide::Source : IpSide::Destination});
  }
  if (const auto* r = dynamic_cast<const LogicRule*>(any)) {
    auto members = compile_members(r->members());
    if (!members) return std::nullopt;
    if (r->rule_type() == RuleType::And) return node(ir::And{std::move(*members)});
    return node(ir::Or{std::move(*members)});
  }
  if (const auto* r = dynamic_cast<const NotRule*>(any)) {
    auto member = compile_rule(*r->member());
    if (!member) return std::nullopt;
    ir::Not n;
    // fold_node reads member.front(), so a Not must hold its one member from here on.
    n.member.push_back(std::move(*member));
    return node(std::move(n));
  }
  return std::nullopt;
}

}  // namespace

// Needs the ranges disjoint, as parse_port_set leaves them, since then their ends ascend too. With
// 80-90 and 100-110, port 95 lands on 100-110 and fails because 100 is above it.
bool ir::PortSet::contains(std::uint16_t port) const noexcept {
  // Ranges are sorted: the first one ending at or after `port` decides.
  const auto it = std::lower_bound(ranges.begin(), ranges.end(), port,
                                   [](const PortRange& r, std::uint16_t p) { return r.second < p; });
  return it != ranges.end() && it->first <= port;
}

// Domain payloads are lower-cased here, while process names, inbound names and users are kept as
// written. nullopt means that no tree could be made, from a malformed payload or a rule without a
// tree form.
std::optional<IrNode> compile_rule(const Rule& rule) {
  const std::string_view payload = rule.payload();
  switch (rule.rule_type()) {
    case RuleType::Domain:
      return node(ir::DomainExact{ascii_lower(payload)});
    case RuleType::DomainSuffix:
      return node(ir::DomainSuffix{ascii_lower(payload)});
    case RuleType::DomainKeyword:
      return node(ir::DomainKeyword{ascii_lower(payload)});
    case RuleType::DomainRegex:
      return compile_domain_regex(rule);
    case RuleType::DomainWildcard:
      return compile_domain_wildcard(rule);
    case RuleType::IpCidr:
    case RuleType::SrcIpCidr: {
      const auto net = common::parse_ip_net(payload);
      if (!net) return std::nullopt;
      return node(ir::IpCidr{net->trunc(), side_of(rule.rule_type())});
    }
    case RuleType::SrcPort:
    case RuleType::DstPort:
    case RuleType::InPort: {
      auto ports = parse_port_set(payload);
      if (!ports) return std::nullopt;
      if (rule.rule_type() == RuleType::SrcPort) return node(ir::SrcPort{std::move(*ports)});
      if (rule.rule_type() == RuleType::DstPort) return node(ir::DstPort{std::move(*ports)});
      return node(ir::InPort{std::move(*ports)});
    }
    case RuleType::Dscp: {
      const auto v = common::parse_u8(common::trim_white_space(payload));
      // parse_u8 already refuses values above 255; the second test refuses 64 to 255, which do not
      // fit the six bits of a DSCP.
      if (!v || *v > kMaxDscp) return std::nullopt;
      return node(ir::Dscp{*v});
    }
    case RuleType::ProcessName:
      return node(ir::ProcessName{std::string(payload)});
    case RuleType::ProcessPath:
      return compile_process_path(payload);
    case RuleType::Network: {
      const std::string lower = ascii_lower(payload);
      if (lower == "tcp") return node(ir::NetworkKind{common::Network::Tcp});
      if (lower == "udp") return node(ir::NetworkKind{common::Network::Udp});
      return std::nullopt;
    }
    case RuleType::Uid: {
      const auto v = common::parse_u32(common::trim_white_space(payload));
      if (!v) return std::nullopt;
      return node(ir::Uid{*v});
    }
    case RuleType::InName:
      return node(ir::InName{std::string(payload)});
    case RuleType::InUser:
      return node(ir::InUser{std::string(payload)});
    case RuleType::InType:
      return compile_in_type(payload);
    case RuleType::Match:
      return node(ir::Match{});
    default:
      // Kinds without a case of their own are read from their rule class instead of the payload.
      return compile_record(rule);
  }
}

// Simplifies from the leaves up and consumes `n`. The result's node has meaning just for
// FoldOutcome::Node; Never and Always come with an empty one.
FoldResult fold_node(IrNode n) {
  const auto never = [] { return FoldResult{FoldOutcome::Never, {}}; };
  const auto always = [] { return FoldResult{FoldOutcome::Always, {}}; };
  const auto keep = [](IrNode x) { return FoldResult{FoldOutcome::Node, std::move(x)}; };
  switch (n.kind()) {
    case IrNodeKind::Uid:
      // Platforms that cannot learn a connection's uid never match it.
      if constexpr (!platform::kRuleUidKnown) return never();
      return keep(std::move(n));
    case IrNodeKind::Match:
      return always();
    case IrNodeKind::IpRangeSet: {
      const auto& s = std::get<ir::IpRangeSet>(n.value);
      // A missing set and an empty one both contain no address, so the test is constant. Under a
      // Not this becomes Always.
      if (s.set == nullptr || s.set->empty()) return never();
      return keep(std::move(n));
    }
    case IrNodeKind::And:
    case IrNodeKind::Or: {
      const bool is_and = n.kind() == IrNodeKind::And;
      std::vector<IrNode>& members =
          is_and ? std::get<ir::And>(n.value).members : std::get<ir::Or>(n.value).members;
      // AND drops Always members and dies of a Never; OR the reverse.
      const FoldOutcome absorbing = is_and ? FoldOutcome::Never : FoldOutcome::Always;
      std::vector<IrNode> kept;
      for (IrNode& m : members) {
        FoldResult f = fold_node(std::move(m));
        if (f.outcome == absorbing) return is_and ? never() : always();
        if (f.outcome == FoldOutcome::Node) kept.push_back(std::move(f.node));
      }
      // The members dropped so far were neutral. An AND of two Match rules keeps none and is
      // Always; an OR of two empty IP sets is Never.
      if (kept.empty()) return is_and ? always() : never();
      // An AND of Match and a port test is just the port test. A nested group that survives is not
      // flattened into its parent.
      if (kept.size() == 1) return keep(std::move(kept.front()));
      if (is_and) return keep(node(ir::And{std::move(kept)}));
      return keep(node(ir::Or{std::move(kept)}));
    }
    case IrNodeKind::Not: {
      FoldResult f = fold_node(std::move(std::get<ir::Not>(n.value).member.front()));
      // Constants swap under a Not. A Not inside a Not is kept, not cancelled.
      if (f.outcome == FoldOutcome::Never) return always();
      if (f.outcome == FoldOutcome::Always) return never();
      ir::Not folded;
      folded.member.push_back(std::move(f.node));
      return keep(node(std::move(folded)));
    }
    default:
      return keep(std::move(n));
  }
}

}  // namespace vesk::rules
