// TargetCheck: how rule evaluation asks the caller whether a rule's target
// can serve the connection at hand. The tunnel implements it over its
// routing snapshot and the connection's metadata.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk::rules {

// TargetStatus: the answer of check_target.
enum class TargetStatus : std::uint8_t {
  Usable,       // the rule decides the connection
  Unavailable,  // absent from the registry, or no UDP for a UDP connection
  Pass,         // a PASS outbound, or a group whose current member leads to one
};

class TargetCheck {
 public:
  virtual ~TargetCheck() = default;
  // check_target: whether the outbound or group `name` can serve the
  // connection. Must answer Usable for "DIRECT": the compiler ends a program
  // at "MATCH,DIRECT" on that promise. Called on the connection's task for
  // every matching rule; must not block or throw.
  virtual TargetStatus check_target(std::string_view name) const noexcept = 0;
  // is_pass_rule: whether `name` is (or leads to) a PASS-RULE outbound; the
  // test SUB-RULE uses to hand a connection back. Must not block or throw.
  virtual bool is_pass_rule(std::string_view name) const noexcept = 0;
};

}  // namespace vesk::rules
