// RoutingState: the immutable snapshot every routing decision reads (rules,
// their compiled program, the outbound registry the targets name), built
// whole and swapped whole into the tunnel.
#pragma once

#include <memory>
#include <vector>

#include "common/outbound/dialer_registry.hpp"
#include "rules/rule.hpp"
#include "rules/rule_ir.hpp"

namespace vesk::tunnel {

using RuleList = std::vector<rules::RulePtr>;

struct RoutingState {
  std::shared_ptr<const RuleList> rules;
  // Compiled from `rules`; what match_rules runs.
  std::shared_ptr<const rules::RuleIr> compiled_rules;
  common::OutboundRegistryPtr registry;
  // The slot the caller handed in, kept with the snapshot.
  common::DialerRegistryCellPtr registry_slot;
};
using RoutingStatePtr = std::shared_ptr<const RoutingState>;

// build_routing_state compiles `rules` and wraps everything into a snapshot.
// A null registry stands for an empty one. Throws std::length_error with the
// compiler's text when the list exceeds the program's limits.
RoutingStatePtr build_routing_state(common::OutboundRegistryPtr registry, RuleList rules,
                                    common::DialerRegistryCellPtr registry_slot);

// routing_needs_ip: some rule of the snapshot needs the destination IP
// (the compiled program's flag).
bool routing_needs_ip(const RoutingState& routing) noexcept;

// registry_find: the snapshot's entry named `name`, or null.
common::OutboundProxyPtr registry_find(const RoutingState& routing, std::string_view name);

}  // namespace vesk::tunnel
