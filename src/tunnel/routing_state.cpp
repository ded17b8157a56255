/*
 * Compiles a rule list into a program and bundles both with the outbound registry in one shared
 * snapshot, which the two query functions read without a lock.
 */
#include "tunnel/routing_state.hpp"

#include <stdexcept>

namespace vesk::tunnel {

RoutingStatePtr build_routing_state(common::OutboundRegistryPtr registry, RuleList rules,
                                    common::DialerRegistryCellPtr registry_slot) {
  // Compile before the move below empties `rules`; a failure throws before any snapshot is
  // allocated.
  auto compiled = rules::build_rule_ir(rules);
  if (!compiled) throw std::length_error("rule compilation failed: " + compiled.error());
  auto state = std::make_shared<RoutingState>();
  state->rules = std::make_shared<const RuleList>(std::move(rules));
  state->compiled_rules = std::make_shared<const rules::RuleIr>(std::move(*compiled));
  // Substituting an empty registry lets registry_find dereference it without a null check.
  state->registry = registry ? std::move(registry) : std::make_shared<const common::OutboundRegistry>();
  state->registry_slot = std::move(registry_slot);
  return state;
}

bool routing_needs_ip(const RoutingState& routing) noexcept {
  return routing.compiled_rules->needs_ip_resolution;
}

common::OutboundProxyPtr registry_find(const RoutingState& routing, std::string_view name) {
  auto it = routing.registry->find(name);
  return it == routing.registry->end() ? nullptr : it->second;
}

}  // namespace vesk::tunnel
