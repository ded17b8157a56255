// SRC-PORT / DST-PORT and IN-PORT: a port inside one of the inclusive
// ranges, tried in order.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "rules/kinds/basic_rule.hpp"

namespace vesk::rules {

using PortRange = std::pair<std::uint16_t, std::uint16_t>;

class PortRule final : public BasicRule {
 public:
  PortRule(std::string payload, std::vector<PortRange> ranges, SharedTarget target, bool src)
      : BasicRule(std::move(payload), std::move(target)), ranges_(std::move(ranges)), src_(src) {}
  RuleType rule_type() const noexcept override { return src_ ? RuleType::SrcPort : RuleType::DstPort; }
  bool matches(const common::Metadata& m) const noexcept override;
  const std::vector<PortRange>& ranges() const noexcept { return ranges_; }
  bool src() const noexcept { return src_; }

 private:
  std::vector<PortRange> ranges_;
  bool src_;
};

// IN-PORT: the inbound port is known (non-zero) and in a range.
class InPortRule final : public BasicRule {
 public:
  InPortRule(std::string payload, std::vector<PortRange> ranges, SharedTarget target)
      : BasicRule(std::move(payload), std::move(target)), ranges_(std::move(ranges)) {}
  RuleType rule_type() const noexcept override { return RuleType::InPort; }
  bool matches(const common::Metadata& m) const noexcept override;
  const std::vector<PortRange>& ranges() const noexcept { return ranges_; }

 private:
  std::vector<PortRange> ranges_;
};

}  // namespace vesk::rules
