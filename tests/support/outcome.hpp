// The values of children run by race/all, for tests that expect each one to
// complete.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "common/async/race.hpp"

namespace vesk::test {

// take: the child's value, or the exception that ended it, rethrown.
template <class T>
T take(common::Outcome<T>& outcome) {
  if (!outcome) std::rethrow_exception(outcome.error());
  if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

}  // namespace vesk::test
