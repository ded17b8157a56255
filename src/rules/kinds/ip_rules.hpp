// IP-CIDR / SRC-IP-CIDR and IP-SUFFIX / SRC-IP-SUFFIX. The address tested is
// the source with src, else the destination; families never mix (an IPv4
// network does not match an IPv4-mapped IPv6 address).
#pragma once

#include <cstdint>

#include "common/ip_addr.hpp"
#include "rules/kinds/basic_rule.hpp"

namespace vesk::rules {

class IpCidrRule final : public BasicRule {
 public:
  IpCidrRule(SharedTarget target, std::string payload, common::IpNet net, bool src, bool no_resolve)
      : BasicRule(std::move(payload), std::move(target)), net_(net), src_(src), no_resolve_(no_resolve) {}
  RuleType rule_type() const noexcept override { return src_ ? RuleType::SrcIpCidr : RuleType::IpCidr; }
  bool matches(const common::Metadata& m) const noexcept override;
  bool should_resolve_ip() const noexcept override { return !no_resolve_ && !src_; }
  const common::IpNet& net() const noexcept { return net_; }
  bool src() const noexcept { return src_; }
  bool no_resolve() const noexcept { return no_resolve_; }

 private:
  common::IpNet net_;
  bool src_;
  bool no_resolve_;
};

// ip_suffix_matches: (ip AND mask) equals value, for an address of `family`;
// IPv4 keeps value and mask in the low 32 bits of the `lo` halves.
bool ip_suffix_matches(common::IpFamily family, std::uint64_t value_hi, std::uint64_t value_lo,
                       std::uint64_t mask_hi, std::uint64_t mask_lo,
                       const common::IpAddr& ip) noexcept;

// IP-SUFFIX: the lowest prefix_len bits of the address equal those of the
// rule's address ("0.0.0.1/8" matches every IPv4 address ending in .1).
class IpSuffixRule final : public BasicRule {
 public:
  // Precondition: prefix_len <= 32 for IPv4, <= 128 for IPv6 (larger values
  // are taken as the maximum).
  IpSuffixRule(const common::IpAddr& addr, std::uint8_t prefix_len, SharedTarget target,
               std::string payload, bool src, bool no_resolve);
  RuleType rule_type() const noexcept override {
    return src_ ? RuleType::SrcIpSuffix : RuleType::IpSuffix;
  }
  bool matches(const common::Metadata& m) const noexcept override;
  bool should_resolve_ip() const noexcept override { return !no_resolve_ && !src_; }
  const Rule* as_any() const noexcept override { return this; }

  common::IpFamily family() const noexcept { return family_; }
  // IPv4: the value and mask in the low 32 bits of `lo`; IPv6: two halves.
  std::uint64_t value_hi() const noexcept { return value_hi_; }
  std::uint64_t value_lo() const noexcept { return value_lo_; }
  std::uint64_t mask_hi() const noexcept { return mask_hi_; }
  std::uint64_t mask_lo() const noexcept { return mask_lo_; }
  bool src() const noexcept { return src_; }
  bool no_resolve() const noexcept { return no_resolve_; }

 private:
  common::IpFamily family_;
  std::uint64_t value_hi_ = 0, value_lo_ = 0, mask_hi_ = 0, mask_lo_ = 0;
  bool src_;
  bool no_resolve_;
};

}  // namespace vesk::rules
