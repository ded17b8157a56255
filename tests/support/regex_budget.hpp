// What a list's regex budget holds, for tests that fill one to the brim.
// Header-only: the test binaries that use it link the rules module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

#include "rules/regex.hpp"

namespace vesk::test {

// regex_cost: what a budget is charged for `pattern`.
inline std::int64_t regex_cost(std::string_view pattern) {
  rules::RegexBudget probe("probe");
  EXPECT_TRUE(probe.compile(pattern).has_value()) << pattern;
  return probe.used();
}

// regex_list_fit: how many copies of `pattern` one list's budget holds.
inline std::size_t regex_list_fit(std::string_view pattern) {
  return static_cast<std::size_t>(rules::kRegexListMaxMem / regex_cost(pattern));
}

}  // namespace vesk::test
