// Allocation counting for hot paths that must not allocate. A binary that
// uses it gets alloc_counter.cpp's global operator new, which counts while
// switched on.
#pragma once

#include <cstddef>
#include <utility>

namespace vesk::test {

void start_counting_allocations() noexcept;
// Stops counting; the allocations made since the start.
std::size_t stop_counting_allocations() noexcept;

// Allocations made while `f` runs.
template <class F>
std::size_t allocations_during(F&& f) {
  start_counting_allocations();
  std::forward<F>(f)();
  return stop_counting_allocations();
}

}  // namespace vesk::test
