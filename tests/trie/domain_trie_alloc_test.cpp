// Searches run for every connection: they must not allocate. This binary
// replaces the global operator new to count allocations while switched on.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "trie/domain_trie.hpp"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Out of line: inlined into a delete expression, the free() of memory from
// operator new would look mismatched to the compiler.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }

namespace vesk::trie {
namespace {

// Allocations made while `f` runs.
template <class F>
size_t allocations_during(F&& f) {
  g_allocations = 0;
  g_counting = true;
  f();
  g_counting = false;
  return g_allocations.load();
}

TEST(DomainTrieAllocation, SearchesOfLabelsUpTo256BytesAllocateNothing) {
  const std::string label256(256, 'k');
  const std::string shouted256(256, 'K');
  DomainTrie<uint32_t> building;
  DomainTrie<std::monostate> set;
  for (const std::string& p : {std::string("+.example.com"), std::string("a.example.com"),
                               std::string("*.cdn.net"), "+." + label256 + ".org"}) {
    ASSERT_TRUE(building.insert_pattern(p, 1));
    ASSERT_TRUE(set.insert_pattern(p, {}));
  }
  DomainTrie<uint32_t> sealed = building;
  sealed.seal();
  const std::string names[] = {
      "a.example.com", "A.EXAMPLE.COM", " x.y.Example.com. ", "missing.test", "x.cdn.net",
      "X.CDN.NET", "a.b.cdn.net", "q." + shouted256 + ".ORG", shouted256 + "." + shouted256,
      "\xE3\x80\x80" "a.example.com\xC2\xA0", "", "...",
  };
  size_t hits = 0;
  const size_t n = allocations_during([&] {
    for (const std::string& name : names) {
      hits += building.search(name) != nullptr;
      hits += sealed.search(name) != nullptr;
      hits += set.search(name) != nullptr;
      hits += building.lookup_min(name).has_value();
      hits += sealed.lookup_min(name).has_value();
    }
  });
  EXPECT_EQ(n, 0u);
  EXPECT_GT(hits, 0u);
}

}  // namespace
}  // namespace vesk::trie
