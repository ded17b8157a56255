#include "rules/rule_eval.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "platform/rule_platform.hpp"
#include "rules/kinds/basic_rule.hpp"
#include "rules/kinds/domain_rules.hpp"
#include "rules/kinds/ip_rules.hpp"

namespace vesk::rules {
namespace {

constexpr std::string_view kRuleEvalLogTarget = "vesk_tunnel::rule_ir";

using common::is_ascii;

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `needle` is ASCII lower-cased; `hay` in any case.
bool has_at(std::string_view hay, std::size_t at, std::string_view needle) noexcept {
  if (at > hay.size() || hay.size() - at < needle.size()) return false;
  for (std::size_t i = 0; i < needle.size(); ++i)
    if (lower(hay[at + i]) != needle[i]) return false;
  return true;
}

// contains_lower: `needle` (ASCII lower-cased, not empty) occurs in `hay`
// ignoring ASCII case. Scans for the first byte before comparing the rest,
// which keeps keyword rules cheap on the walk every connection takes.
bool contains_lower(std::string_view hay, std::string_view needle) noexcept {
  if (needle.empty()) return true;
  if (needle.size() > hay.size()) return false;
  const char first = needle.front();
  const std::size_t last_start = hay.size() - needle.size();
  for (std::size_t i = 0; i <= last_start; ++i)
    if (lower(hay[i]) == first && has_at(hay, i + 1, needle.substr(1))) return true;
  return false;
}

// Segment wildcard: each '*' between the pieces stands for one or more bytes
// other than '.'. Every piece is placed at its earliest position; with
// dot-free gaps an earlier placement never rules out a later match.
bool segments_match(const std::vector<std::string>& segs, std::string_view host) noexcept {
  if (segs.size() == 1) return equals_ignore_ascii_case(host, segs.front());
  const std::string_view first = segs.front();
  if (host.size() < first.size() || !equals_ignore_ascii_case(host.substr(0, first.size()), first))
    return false;
  std::size_t p = first.size();
  for (std::size_t i = 1; i + 1 < segs.size(); ++i) {
    const std::string_view piece = segs[i];
    for (std::size_t pos = p;; ++pos) {
      if (pos >= host.size() || host[pos] == '.') return false;
      const std::size_t start = pos + 1;
      if (host.size() - start >= piece.size() &&
          equals_ignore_ascii_case(host.substr(start, piece.size()), piece)) {
        p = start + piece.size();
        break;
      }
    }
  }
  const std::string_view last = segs.back();
  if (host.size() < p + 1 + last.size()) return false;
  const std::size_t start = host.size() - last.size();
  if (host.substr(p, start - p).find('.') != std::string_view::npos) return false;
  return equals_ignore_ascii_case(host.substr(start), last);
}

const std::optional<common::IpAddr>& address(const common::Metadata& m, IpSide side) noexcept {
  return side == IpSide::Source ? m.sourceIP : m.destinationIP;
}

// ---- The walks -------------------------------------------------------------

// HeldWarning: an unavailable target whose warning pre-evaluation writes
// only once it is decided.
struct HeldWarning {
  RuleType rule_type;
  std::string_view target;
};

// A few inline slots keep the common case free of allocation.
class HeldWarnings {
 public:
  void push(HeldWarning w) {
    if (count_ < inline_.size())
      inline_[count_] = w;
    else
      overflow_.push_back(w);
    ++count_;
  }
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < count_; ++i) f(i < inline_.size() ? inline_[i] : overflow_[i - inline_.size()]);
  }

 private:
  std::array<HeldWarning, 8> inline_{};
  std::vector<HeldWarning> overflow_;
  std::size_t count_ = 0;
};

void warn_unavailable(RuleType rule_type, std::string_view target) {
  VESK_WARN(kRuleEvalLogTarget,
            "rule {} matched target '{}' which is unavailable for this connection (absent from the "
            "registry, or no UDP support); skipping it",
            rule_type, target);
}

enum class Outcome : std::uint8_t { Continue, Decided, Undecided };

// Positions: entry positions found in a run; a few inline slots keep the
// common case free of allocation.
class Positions {
 public:
  void push(std::uint32_t pos) {
    if (count_ < inline_.size())
      inline_[count_] = pos;
    else
      overflow_.push_back(pos);
    ++count_;
  }
  std::span<const std::uint32_t> sorted() {
    if (count_ <= inline_.size()) {
      std::sort(inline_.begin(), inline_.begin() + count_);
      return {inline_.data(), count_};
    }
    overflow_.insert(overflow_.end(), inline_.begin(), inline_.end());
    std::sort(overflow_.begin(), overflow_.end());
    return overflow_;
  }

 private:
  std::array<std::uint32_t, 16> inline_{};
  std::vector<std::uint32_t> overflow_;
  std::size_t count_ = 0;
};

U128 mask_to(U128 value, std::uint8_t prefix_len, unsigned bits) noexcept {
  if (prefix_len == 0) return 0;
  const U128 ones = bits == 32 ? U128{0xffffffffu} : ~U128{0};
  return value & (ones << (bits - prefix_len)) & ones;
}

// collect_cidr_matches: the positions in [from, to) of the run's networks
// that hold `ip`.
void collect_cidr_matches(const CidrRun& run, const common::IpAddr& ip, std::size_t from,
                          std::size_t to, Positions& out) {
  const bool v4 = ip.is_v4();
  const unsigned bits = v4 ? 32 : 128;
  const U128 value = v4 ? U128{ip.to_u32()} : ipv6_to_u128(ip);
  const CidrNetTable& table = v4 ? run.v4 : run.v6;
  for (const std::uint8_t len : table.lens)
    for (const CidrNetTable::Net& net : table.find(len, mask_to(value, len, bits)))
      if (net.pos >= from && net.pos < to) out.push(net.pos);
}

class Walker {
 public:
  Walker(const RuleIr& ir, std::span<const RulePtr> rules, const common::Metadata& m,
         const TargetCheck& check, HeldWarnings* held)
      : ir_(ir), rules_(rules), m_(m), check_(check), held_(held),
        host_(common::rule_host(m).view()) {
    if (held_ != nullptr) {
      gain_ip_ = !m.destinationIP && !m.host.empty();
      gain_process_ = m.process.empty() && m.sourceIP && m.sourcePort != 0;
    }
  }

  std::optional<IrMatch> result;
  bool need_ip = false;
  bool need_process = false;

  // run evaluates the whole program by the route match_rules describes.
  Outcome run() {
    const std::size_t n = ir_.entries.size();
    if (!ir_.use_domain_index) return full_walk(0, n);
    if (host_.empty()) return skip_walk(0, n);
    if (!index_applies()) return full_walk(0, n);
    const auto hit = trie::domain_trie_lookup_min(ir_.domain_index, host_);
    if (!hit) return skip_walk(0, n);
    // The index holds entry positions. The hit's entry and payload are
    // fetched while the entries before it are walked; reading them any
    // earlier would wait for them.
    const std::size_t k = *hit;
    __builtin_prefetch(&ir_.entries[k]);
    __builtin_prefetch(&ir_.payloads[k]);
    if (const Outcome o = skip_walk(0, k); o != Outcome::Continue) return o;
    // The index has shown that the condition holds.
    if (decide(entry_match(k))) return Outcome::Decided;
    return full_walk(k + 1, n);
  }

 private:
  // The index treats a host the way the domain rules do, except that it
  // ignores trailing dots. It also finds "*." entries for an empty label
  // (".a.com", "x..a.com"), and the wildcard rules fold case beyond ASCII;
  // such hosts take the full walk.
  bool index_applies() const noexcept {
    std::string_view h = host_;
    while (!h.empty() && h.back() == '.') h.remove_suffix(1);
    if (h.starts_with('.') || h.find("..") != std::string_view::npos) return false;
    return is_ascii(h);
  }

  IrMatch entry_match(std::size_t pos) const noexcept {
    const RuleIrEntry& e = ir_.entries[pos];
    IrMatch out;
    out.adapter_index = e.adapter_index;
    out.target = ir_.adapters[e.adapter_index];
    if (e.rule_index < rules_.size()) out.payload = ir_.payloads[pos];
    out.rule_index = e.rule_index;
    out.rule_type = e.rule_type;
    return out;
  }

  // decide tests a matching entry's target; true when it is the answer.
  bool decide(const IrMatch& match) {
    switch (check_.check_target(match.target)) {
      case TargetStatus::Usable:
        result = match;
        return true;
      case TargetStatus::Unavailable:
        if (held_ != nullptr)
          held_->push({match.rule_type, match.target});
        else
          warn_unavailable(match.rule_type, match.target);
        return false;
      case TargetStatus::Pass:
        VESK_DEBUG(kRuleEvalLogTarget, "{} match Pass rule", match.target);
        return false;
    }
    return false;
  }

  // blocks: pre-evaluation must stop before entry `pos`.
  bool blocks(std::size_t pos) const noexcept {
    const RuleIrEntry& e = ir_.entries[pos];
    return (e.needs_ip && gain_ip_) || (e.needs_process && gain_process_);
  }

  // stop_before: the walk ends undecided before entry `pos`.
  Outcome stop_before(std::size_t pos) {
    const std::uint8_t after = ir_.needs_after.empty() ? 3 : ir_.needs_after[pos];
    need_ip = gain_ip_ && (after & 1) != 0;
    need_process = gain_process_ && (after & 2) != 0;
    return Outcome::Undecided;
  }

  // cidr_segment walks the entries [from, to) of a run at once.
  Outcome cidr_segment(const CidrRun& run, std::size_t from, std::size_t to) {
    std::size_t block = to;
    if (held_ != nullptr) {
      for (auto it = std::lower_bound(run.needs_pos.begin(), run.needs_pos.end(), from);
           it != run.needs_pos.end() && *it < to; ++it)
        if (blocks(*it)) {
          block = *it;
          break;
        }
    }
    if (const auto& ip = address(m_, run.side)) {
      Positions found;
      collect_cidr_matches(run, *ip, from, block, found);
      for (const std::uint32_t pos : found.sorted())
        if (decide(entry_match(pos))) return Outcome::Decided;
    }
    return block < to ? stop_before(block) : Outcome::Continue;
  }

  // walk_at: the end of the stretch that entry `pos` starts, walked at once
  // when it lies in a run; pos + 1 otherwise.
  Outcome walk_at(std::size_t pos, std::size_t to, bool skip, std::size_t& next) {
    if (const std::uint32_t r = ir_.cidr_run_of.empty() ? 0 : ir_.cidr_run_of[pos]; r != 0) {
      const CidrRun& run = ir_.cidr_runs[r - 1];
      next = std::min<std::size_t>(run.end, to);
      return cidr_segment(run, pos, next);
    }
    if (const std::uint32_t r = ir_.keyword_run_of.empty() ? 0 : ir_.keyword_run_of[pos]; r != 0) {
      const KeywordRun& run = ir_.keyword_runs[r - 1];
      next = std::min<std::size_t>(run.end, to);
      // The run's entries never block pre-evaluation, so ruling them all
      // out at once passes over nothing the walk must stop for.
      if (!run.may_match(host_)) return Outcome::Continue;
      for (std::size_t p = pos; p < next; ++p)
        if (const Outcome o = step(p, skip); o != Outcome::Continue) return o;
      return Outcome::Continue;
    }
    next = pos + 1;
    return step(pos, skip);
  }

  // step tests entry `pos`; `skip` passes over Indexed entries.
  Outcome step(std::size_t pos, bool skip) {
    const RuleIrEntry& e = ir_.entries[pos];
    const IrNodeKind kind = e.kind;
    if (skip && kind == IrNodeKind::Indexed) return Outcome::Continue;
    if (held_ != nullptr && blocks(pos)) return stop_before(pos);
    const Rule* rule = e.rule_index < rules_.size() ? rules_[e.rule_index].get() : nullptr;
    if (kind == IrNodeKind::Opaque && e.is_sub_rule) {
      if (rule == nullptr) return Outcome::Continue;
      const auto is_pass = [this](std::string_view name) { return check_.is_pass_rule(name); };
      const SharedTarget* t = rule->match_target(m_, is_pass);
      if (t == nullptr || *t == nullptr) return Outcome::Continue;
      IrMatch match;
      if (const auto it = ir_.adapter_lookup.find(std::string_view(**t)); it != ir_.adapter_lookup.end())
        match.adapter_index = it->second;
      match.target = **t;
      match.payload = rule->payload();
      match.rule_index = e.rule_index;
      match.rule_type = e.rule_type;
      return decide(match) ? Outcome::Decided : Outcome::Continue;
    }
    bool holds = false;
    if (kind == IrNodeKind::Opaque || kind == IrNodeKind::Indexed)
      holds = rule != nullptr && rule->matches(m_);
    else
      holds = eval_node(ir_.node(e), m_, host_);
    if (!holds) return Outcome::Continue;
    return decide(entry_match(pos)) ? Outcome::Decided : Outcome::Continue;
  }

  Outcome full_walk(std::size_t from, std::size_t to) {
    for (std::size_t pos = from, next = 0; pos < to; pos = next)
      if (const Outcome o = walk_at(pos, to, /*skip=*/false, next); o != Outcome::Continue) return o;
    return Outcome::Continue;
  }

  // skip_walk visits only the entries that are not Indexed.
  Outcome skip_walk(std::size_t from, std::size_t to) {
    const std::vector<std::uint32_t>& u = ir_.unindexed;
    for (auto it = std::lower_bound(u.begin(), u.end(), from); it != u.end() && *it < to;) {
      std::size_t next = 0;
      if (const Outcome o = walk_at(*it, to, /*skip=*/true, next); o != Outcome::Continue) return o;
      // Most steps move to the next unindexed entry; only a CIDR run jumps.
      ++it;
      if (it != u.end() && *it < next) it = std::lower_bound(it, u.end(), next);
    }
    return Outcome::Continue;
  }

  const RuleIr& ir_;
  std::span<const RulePtr> rules_;
  const common::Metadata& m_;
  const TargetCheck& check_;
  HeldWarnings* held_;
  std::string_view host_;
  bool gain_ip_ = false;
  bool gain_process_ = false;
};

}  // namespace

bool eval_node(const IrNode& node, const common::Metadata& m, std::string_view host) noexcept {
  switch (node.kind()) {
    case IrNodeKind::DomainExact:
      return equals_ignore_ascii_case(host, std::get<ir::DomainExact>(node.value).text);
    case IrNodeKind::DomainSuffix:
      return domain_suffix_matches(host, std::get<ir::DomainSuffix>(node.value).text);
    case IrNodeKind::DomainKeyword:
      return contains_lower(host, std::get<ir::DomainKeyword>(node.value).text);
    case IrNodeKind::DomainRegex: {
      const auto& n = *std::get<ir::Boxed<ir::DomainRegex>>(node.value);
      if (n.literal && !contains_lower(host, *n.literal)) return false;
      return regex_search(*n.regex, host);
    }
    case IrNodeKind::DomainWildcard: {
      const auto& n = *std::get<ir::Boxed<ir::DomainWildcard>>(node.value);
      if (host.empty()) return false;
      const bool ascii = is_ascii(host);
      if (!n.segments.empty() && ascii) return segments_match(n.segments, host);
      // The expression folds case beyond ASCII ('k' with the Kelvin sign, 's'
      // with the long s), so the literal, compared by ASCII case, may only
      // reject when both texts are ASCII.
      if (n.literal && ascii && is_ascii(*n.literal) && !contains_lower(host, *n.literal)) return false;
      return regex_search(*n.regex, host);
    }
    case IrNodeKind::IpCidr: {
      const auto& n = std::get<ir::IpCidr>(node.value);
      const auto& ip = address(m, n.side);
      return ip && n.net.contains(*ip);
    }
    case IrNodeKind::SrcPort:
      return std::get<ir::SrcPort>(node.value).ports.contains(m.sourcePort);
    case IrNodeKind::DstPort:
      return std::get<ir::DstPort>(node.value).ports.contains(m.destinationPort);
    case IrNodeKind::InPort:
      return m.inboundPort != 0 && std::get<ir::InPort>(node.value).ports.contains(m.inboundPort);
    case IrNodeKind::Dscp:
      return m.dscp && *m.dscp == std::get<ir::Dscp>(node.value).value;
    case IrNodeKind::ProcessName:
      return process_name_matches(m.process.view(), std::get<ir::ProcessName>(node.value).name);
    case IrNodeKind::ProcessPath: {
      const auto& n = *std::get<ir::Boxed<ir::ProcessPath>>(node.value);
      const std::string_view path = m.processPath.view();
      return !path.empty() && process_path_matches(n.mode, n.regex.get(), n.payload, path);
    }
    case IrNodeKind::NetworkKind:
      return m.network == std::get<ir::NetworkKind>(node.value).network;
    case IrNodeKind::Uid:
      return platform::kRuleUidKnown && m.uid && *m.uid == std::get<ir::Uid>(node.value).uid;
    case IrNodeKind::InName: {
      const std::string_view name = m.inboundName.view();
      return !name.empty() && name == std::get<ir::InName>(node.value).name;
    }
    case IrNodeKind::InType:
      return in_type_matches(std::get<ir::InType>(node.value).flags, m.type);
    case IrNodeKind::InUser:
      return m.inboundUser && m.inboundUser->view() == std::get<ir::InUser>(node.value).user;
    case IrNodeKind::Match:
      return true;
    case IrNodeKind::GeoSite: {
      const auto& n = *std::get<ir::Boxed<ir::GeoSite>>(node.value);
      if (host.empty() || n.categories.empty()) return false;
      return std::all_of(n.categories.begin(), n.categories.end(),
                         [&](const GeositeCategory& c) { return geosite_category_matches(c, host); });
    }
    case IrNodeKind::RuleSet:
      return std::get<ir::RuleSet>(node.value).matcher->matches(m);
    case IrNodeKind::IpRangeSet: {
      const auto& n = std::get<ir::IpRangeSet>(node.value);
      const auto& ip = address(m, n.side);
      return ip && ip_set_contains(*n.set, *ip);
    }
    case IrNodeKind::IpSuffix: {
      const auto& n = *std::get<ir::Boxed<ir::IpSuffix>>(node.value);
      const auto& ip = address(m, n.side);
      return ip && ip_suffix_matches(n.family, n.value_hi, n.value_lo, n.mask_hi, n.mask_lo, *ip);
    }
    case IrNodeKind::And: {
      const auto& ms = std::get<ir::And>(node.value).members;
      return std::all_of(ms.begin(), ms.end(), [&](const IrNode& x) { return eval_node(x, m, host); });
    }
    case IrNodeKind::Or: {
      const auto& ms = std::get<ir::Or>(node.value).members;
      return std::any_of(ms.begin(), ms.end(), [&](const IrNode& x) { return eval_node(x, m, host); });
    }
    case IrNodeKind::Not:
      return !eval_node(std::get<ir::Not>(node.value).member.front(), m, host);
    case IrNodeKind::Indexed:
    case IrNodeKind::Opaque:
      return false;
  }
  return false;
}

std::optional<IrMatch> match_rules(const RuleIr& ir, std::span<const RulePtr> rules,
                                   const common::Metadata& metadata, const TargetCheck& check) {
  Walker w(ir, rules, metadata, check, nullptr);
  w.run();
  return w.result;
}

PreEvaluation pre_evaluate_rules(const RuleIr& ir, std::span<const RulePtr> rules,
                                 const common::Metadata& metadata, const TargetCheck& check) {
  HeldWarnings held;
  Walker w(ir, rules, metadata, check, &held);
  PreEvaluation out;
  if (w.run() == Outcome::Undecided) {
    out.need_ip = w.need_ip;
    out.need_process = w.need_process;
    return out;
  }
  held.for_each([](const HeldWarning& h) { warn_unavailable(h.rule_type, h.target); });
  out.decided = true;
  out.match = w.result;
  return out;
}

}  // namespace vesk::rules
