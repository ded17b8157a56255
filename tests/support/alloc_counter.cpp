#include "support/alloc_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The standard library's temporary buffers (stable_sort) come from the
// nothrow form; left to the sanitizer, they would be freed by ours below.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
// Out of line: inlined into a delete expression, the free() of memory from
// operator new would look mismatched to the compiler.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }

namespace vesk::test {

void start_counting_allocations() noexcept {
  g_allocations = 0;
  g_counting = true;
}

std::size_t stop_counting_allocations() noexcept {
  g_counting = false;
  return g_allocations.load();
}

}  // namespace vesk::test
