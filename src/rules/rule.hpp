// Rule: the interface of one parsed rule, and RuleType, the kinds of rules.
//
// A rule is immutable once built and shared (RulePtr); any number of
// connection tasks call its operations at once. `matches` and
// `match_target` allocate nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/metadata.hpp"

namespace vesk::rules {

enum class RuleType : std::uint8_t {
  Domain = 0,
  DomainSuffix = 1,
  DomainKeyword = 2,
  DomainRegex = 3,
  GeoSite = 4,
  GeoIp = 5,
  SrcGeoIp = 6,
  IpCidr = 7,
  SrcIpCidr = 8,
  SrcPort = 9,
  DstPort = 10,
  InPort = 11,
  Dscp = 12,
  ProcessName = 13,
  ProcessPath = 14,
  Network = 15,
  Uid = 16,
  Match = 17,
  RuleSet = 18,
  And = 19,
  Or = 20,
  Not = 21,
  DomainWildcard = 22,
  IpSuffix = 23,
  SrcIpSuffix = 24,
  IpAsn = 25,
  SrcIpAsn = 26,
  SubRule = 27,
  InName = 28,
  InType = 29,
  InUser = 30,
};
inline constexpr std::size_t kRuleTypeCount = 31;

// The keyword of the kind ("DOMAIN", "IP-CIDR", ...), its display text.
std::string_view fmt_rule_type(RuleType t) noexcept;

// SharedTarget: an interned target name; rules naming the same target share
// one string.
using SharedTarget = std::shared_ptr<const std::string>;

// IsPassTarget: a borrowed test "is this target name a PASS outbound",
// callable without allocation. The callable must outlive the call.
class IsPassTarget {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, IsPassTarget>)
  IsPassTarget(const F& f) noexcept  // NOLINT(google-explicit-constructor)
      : object_(&f), call_([](const void* o, std::string_view name) {
          return static_cast<bool>((*static_cast<const F*>(o))(name));
        }) {}
  bool operator()(std::string_view name) const { return call_(object_, name); }

 private:
  const void* object_;
  bool (*call_)(const void*, std::string_view);
};

class Rule {
 public:
  virtual ~Rule() = default;

  // rule_type: the kind's tag; pairs sharing one record answer by their src
  // flag (IP-CIDR or SRC-IP-CIDR, and so on).
  virtual RuleType rule_type() const noexcept = 0;
  // matches: whether the connection meets the rule. A rule that needs a
  // field the metadata lacks does not match.
  virtual bool matches(const common::Metadata& metadata) const noexcept = 0;
  // target: the outbound or group the rule names.
  virtual const SharedTarget& target() const noexcept = 0;
  // payload: the text shown by the control API's rule listing and in logs.
  virtual std::string_view payload() const noexcept = 0;
  // should_resolve_ip: the rule needs the destination address, so a
  // connection known only by name is resolved before matching.
  virtual bool should_resolve_ip() const noexcept { return false; }
  // should_find_process: the rule needs the owning process (name, path or
  // user), so it is looked up before matching.
  virtual bool should_find_process() const noexcept { return false; }
  // never_matches: the rule can never match; composite rules and rule sets
  // ignore such members.
  virtual bool never_matches() const noexcept { return false; }
  // as_any: the concrete record for the rule compiler to inspect with
  // dynamic_cast, or null for kinds that offer none.
  virtual const Rule* as_any() const noexcept { return nullptr; }
  // match_target: the target when the rule matches, else null. The pointer
  // lives as long as the rule. Only SUB-RULE consults `is_pass`.
  virtual const SharedTarget* match_target(const common::Metadata& metadata,
                                           IsPassTarget is_pass) const noexcept {
    (void)is_pass;
    return matches(metadata) ? &target() : nullptr;
  }
};

using RulePtr = std::shared_ptr<const Rule>;

}  // namespace vesk::rules

template <>
struct fmt::formatter<vesk::rules::RuleType> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(vesk::rules::RuleType t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vesk::rules::fmt_rule_type(t), ctx);
  }
};
