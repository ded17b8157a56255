/*
 * Classifies a rule's target by name: looks it up in the routing snapshot, then searches the
 * outbound's unwrapped chain for a pass type before asking about UDP support.
 */
#include "tunnel/target_check.hpp"

#include "tunnel/tunnel.hpp"

namespace vesk::tunnel {

rules::TargetStatus RoutingTargetCheck::check_target(std::string_view name) const noexcept {
  // Answered before the lookup, so DIRECT is usable even when the registry has no such entry.
  if (name == "DIRECT") return rules::TargetStatus::Usable;
  const auto outbound = registry_find(routing_, name);
  if (!outbound) return rules::TargetStatus::Unavailable;
  if (unwrap_chain_has_type(metadata_, outbound, common::AdapterType::Pass)) return rules::TargetStatus::Pass;
  if (metadata_.network == common::Network::Tcp || outbound->support_udp(common::DialContext{})) return rules::TargetStatus::Usable;
  return rules::TargetStatus::Unavailable;
}

bool RoutingTargetCheck::is_pass_rule(std::string_view name) const noexcept {
  const auto outbound = registry_find(routing_, name);
  return outbound && unwrap_chain_has_type(metadata_, outbound, common::AdapterType::PassRule);
}

}  // namespace vesk::tunnel
