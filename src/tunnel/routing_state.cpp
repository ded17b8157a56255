#include "tunnel/routing_state.hpp"

namespace vesk::tunnel {

RoutingStatePtr build_routing_state(common::OutboundRegistryPtr registry, RuleList rules,
                                    common::DialerRegistryCellPtr registry_slot) {
  auto state = std::make_shared<RoutingState>();
  state->rules = std::make_shared<const RuleList>(std::move(rules));
  state->registry = registry ? std::move(registry) : std::make_shared<const common::OutboundRegistry>();
  state->registry_slot = std::move(registry_slot);
  return state;
}

bool routing_needs_ip(const RoutingState&) noexcept { return false; }

common::OutboundProxyPtr registry_find(const RoutingState& routing, std::string_view name) {
  auto it = routing.registry->find(name);
  return it == routing.registry->end() ? nullptr : it->second;
}

}  // namespace vesk::tunnel
