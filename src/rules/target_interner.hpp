// The process-wide set of rule target names. Every rule that names the same
// outbound or group holds the same string, however many configuration
// builds ran.
#pragma once

#include <string_view>

#include "rules/rule.hpp"

namespace vesk::rules {

// intern_target returns the shared string for `name`: the one every live
// holder of that name already shares, or a new one. A name leaves the set
// when its last holder (a rule) drops it, so names of rules dropped by a
// reload do not accumulate. Thread-safe (one mutex).
SharedTarget intern_target(std::string_view name);

}  // namespace vesk::rules
