// The process-wide set of rule target names. Every rule that names the same
// outbound or group holds the same string, however many configuration
// builds ran.
#pragma once

#include <string_view>

#include "rules/rule.hpp"

namespace vesk::rules {

// intern_target returns the shared string for `name`: the stored one when
// the set has it. On a miss, every name that no holder outside the set
// still references is removed before `name` is stored, so names of dropped
// rules leave the set the next time a new name arrives. Thread-safe (one
// mutex over lookup, sweep and insert).
SharedTarget intern_target(std::string_view name);

}  // namespace vesk::rules
