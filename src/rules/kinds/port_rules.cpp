/*
 * Looks up the source, destination or inbound port in a rule's list of ranges.
 */
#include "rules/kinds/port_rules.hpp"

#include <algorithm>

namespace vesk::rules {
namespace {
bool in_ranges(const std::vector<PortRange>& ranges, std::uint16_t port) noexcept {
  // Both ends count, so {80, 80} is the single port 80. An empty list matches nothing.
  return std::any_of(ranges.begin(), ranges.end(),
                     [port](const PortRange& r) { return r.first <= port && port <= r.second; });
}
}  // namespace

bool PortRule::matches(const common::Metadata& m) const noexcept {
  return in_ranges(ranges_, src_ ? m.sourcePort : m.destinationPort);
}

bool InPortRule::matches(const common::Metadata& m) const noexcept {
  // Zero is rejected first, even when a range includes it.
  return m.inboundPort != 0 && in_ranges(ranges_, m.inboundPort);
}

}  // namespace vesk::rules
