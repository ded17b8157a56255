// Patterns and names from the fuzzer go into the building form, the sealed
// form and the naive reference matcher; any disagreement on search or
// lookup_min aborts. Rule-set patterns are downloaded, so every byte counts.
//
// Input: lines separated by '\n'. Lines up to the first empty line are
// patterns, the rest names. A pattern line's first byte chooses the operation:
// 0-2 a raw insert of the rest with that kind, anything else insert_pattern.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "../tests/support/domain_trie_oracle.hpp"
#include "trie/domain_trie.hpp"

namespace {
constexpr size_t kMaxLines = 128;  // keeps the naive matcher's quadratic cost small
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vesk::trie::DomainEntryKind;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (!input.empty() && lines.size() < kMaxLines) {
    const size_t nl = input.find('\n');
    lines.push_back(input.substr(0, nl));
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  }

  vesk::trie::DomainTrie<uint32_t> trie;
  vesk::test::NaiveDomainMatcher naive;
  size_t i = 0;
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    const std::string_view line = lines[i];
    // Values run against insertion order, so that lookup_min's minimum and the
    // first-value rule are told apart.
    const auto value = static_cast<uint32_t>(kMaxLines - i);
    const auto op = static_cast<uint8_t>(line[0]);
    if (op <= 2) {
      trie.insert(line.substr(1), value, static_cast<DomainEntryKind>(op));
      naive.insert(line.substr(1), value, static_cast<DomainEntryKind>(op));
    } else if (trie.insert_pattern(line.substr(1), value) !=
               naive.insert_pattern(line.substr(1), value)) {
      std::abort();
    }
  }
  if (trie.entry_count() != naive.entry_count()) std::abort();
  vesk::trie::DomainTrie<uint32_t> sealed = trie;
  sealed.seal();

  auto same = [](const uint32_t* v, std::optional<uint32_t> want) {
    return v ? want && *v == *want : !want;
  };
  for (; i < lines.size(); ++i) {
    const std::string_view name = lines[i];
    const std::optional<uint32_t> want = naive.search(name);
    if (!same(trie.search(name), want) || !same(sealed.search(name), want)) std::abort();
    const std::optional<uint32_t> want_min = naive.lookup_min(name);
    if (trie.lookup_min(name) != want_min || sealed.lookup_min(name) != want_min) std::abort();
  }
  return 0;
}
