// Searches run for every connection: they must not allocate.
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "support/alloc_counter.hpp"
#include "trie/domain_trie.hpp"

namespace vesk::trie {
namespace {

using test::allocations_during;

// Runs the same names through an unsealed trie, its sealed copy and a trie without values, and
// requires that lookups take no heap memory, even for capitals, outer white space and 256-byte
// labels. Patterns, copy, sealing and names are all prepared before counting starts.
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
    // By reference, since copying a long name would itself allocate and be counted.
    for (const std::string& name : names) {
      hits += building.search(name) != nullptr;
      hits += sealed.search(name) != nullptr;
      hits += set.search(name) != nullptr;
      hits += building.lookup_min(name).has_value();
      hits += sealed.lookup_min(name).has_value();
    }
  });
  EXPECT_EQ(n, 0u);
  // Without matches, a zero count would cover only failed lookups.
  EXPECT_GT(hits, 0u);
}

}  // namespace
}  // namespace vesk::trie
