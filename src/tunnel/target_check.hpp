// RoutingTargetCheck: the tunnel's answer to rule evaluation's question
// whether a rule's target can serve the connection, read from one routing
// snapshot and the connection's metadata (both borrowed for the call).
#pragma once

#include <string_view>

#include "common/metadata.hpp"
#include "rules/target_check.hpp"
#include "tunnel/routing_state.hpp"

namespace vesk::tunnel {

class RoutingTargetCheck final : public rules::TargetCheck {
 public:
  RoutingTargetCheck(const RoutingState& routing, const common::Metadata& metadata) noexcept
      : routing_(routing), metadata_(metadata) {}

  // "DIRECT" is Usable; a name missing from the registry is Unavailable; a
  // chain that reaches PASS is Pass; else Usable, except a UDP connection to
  // an outbound without UDP, which is Unavailable.
  rules::TargetStatus check_target(std::string_view name) const noexcept override;
  // Whether `name`'s chain reaches PASS-RULE.
  bool is_pass_rule(std::string_view name) const noexcept override;

 private:
  const RoutingState& routing_;
  const common::Metadata& metadata_;
};

}  // namespace vesk::tunnel
