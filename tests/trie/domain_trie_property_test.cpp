// Random patterns and names go to the building form, the sealed form and the
// naive reference matcher; all three must agree on search and lookup_min.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/domain_trie_oracle.hpp"
#include "trie/domain_trie.hpp"

namespace vesk::trie {
namespace {

// Labels chosen to collide often: shared prefixes ('a', 'ab', 'a-b', where
// '-' sorts below '.'), capitals, empty labels, non-ASCII letters with and
// without capitals, bytes around '.', white space and a long label.
const std::vector<std::string> kLabels = {
    "a", "ab", "a-b", "b", "A", "Ab", "B", "", "com", "COM", "x0", "ä", "Ä", "İ",
    "i\xCC\x87", "\xE2\x80\x80", " ", "-", "*", "+", "\xFF", std::string(1, '\0'),
    std::string(40, 'l'), std::string(40, 'L'),
};
const std::vector<std::string> kPrefixes = {"", "", "", "*.", ".", "+.", "+", "*", " ", "\xC2\xA0"};
const std::vector<std::string> kSuffixes = {"", "", "", ".", "..", " ", "\t"};

template <class Rng>
std::string random_domain(Rng& rng) {
  std::uniform_int_distribution<size_t> count(1, 4);
  std::uniform_int_distribution<size_t> pick(0, kLabels.size() - 1);
  std::string out;
  const size_t n = count(rng);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '.';
    out += kLabels[pick(rng)];
  }
  return out;
}

template <class Rng>
const std::string& pick_of(Rng& rng, const std::vector<std::string>& v) {
  return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
}

std::optional<uint32_t> found(const DomainTrie<uint32_t>& t, std::string_view name) {
  const uint32_t* v = t.search(name);
  return v ? std::optional<uint32_t>(*v) : std::nullopt;
}

TEST(DomainTrieProperty, BuildingSealedAndNaiveAgree) {
  size_t matched = 0;
  size_t asked = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    DomainTrie<uint32_t> trie;
    test::NaiveDomainMatcher naive;
    std::vector<std::string> domains;
    const size_t inserts = std::uniform_int_distribution<size_t>(0, 60)(rng);
    // A reserve, short of or beyond what follows, changes no answer.
    if (seed % 2 == 0) trie.reserve(inserts * (seed % 4 == 0 ? 2 : 1) / 2);
    struct Insert {
      std::string domain;
      std::string pattern;  // empty: a raw insert of `domain` as `kind`
      DomainEntryKind kind;
      uint32_t value;
    };
    std::vector<Insert> batch;
    for (size_t i = 0; i < inserts; ++i) {
      Insert in{random_domain(rng), {}, DomainEntryKind::Exact, 0};
      // Values are drawn at random so that insertion order and value order differ.
      in.value = static_cast<uint32_t>(rng() % 1000);
      if (rng() % 8 == 0)
        in.kind = static_cast<DomainEntryKind>(rng() % 3);
      else
        in.pattern = pick_of(rng, kPrefixes) + in.domain + pick_of(rng, kSuffixes);
      batch.push_back(std::move(in));
    }
    // Some builds take the names ordered from their right ends, as sorted
    // lists are, so that each shares long runs of labels with the one before.
    if (seed % 3 == 0)
      std::sort(batch.begin(), batch.end(), [](const Insert& a, const Insert& b) {
        return std::lexicographical_compare(a.domain.rbegin(), a.domain.rend(), b.domain.rbegin(),
                                            b.domain.rend());
      });
    for (const Insert& in : batch) {
      domains.push_back(in.domain);
      if (in.pattern.empty()) {
        trie.insert(in.domain, in.value, in.kind);
        naive.insert(in.domain, in.value, in.kind);
      } else {
        ASSERT_EQ(trie.insert_pattern(in.pattern, in.value), naive.insert_pattern(in.pattern, in.value))
            << in.pattern;
      }
    }
    ASSERT_EQ(trie.entry_count(), naive.entry_count());
    DomainTrie<uint32_t> sealed = trie;
    sealed.seal();

    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) {
      // Most names are or extend stored domains, so that matches are common.
      std::string base = (!domains.empty() && rng() % 4 != 0) ? pick_of(rng, domains) : random_domain(rng);
      if (rng() % 2) base = random_domain(rng) + "." + base;
      names.push_back(pick_of(rng, kPrefixes) + base + pick_of(rng, kSuffixes));
    }
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const std::optional<uint32_t> want = naive.search(name);
      ++asked;
      matched += want.has_value();
      EXPECT_EQ(found(trie, name), want);
      EXPECT_EQ(found(sealed, name), want);
      const std::optional<uint32_t> want_min = naive.lookup_min(name);
      EXPECT_EQ(trie.lookup_min(name), want_min);
      EXPECT_EQ(sealed.lookup_min(name), want_min);
    }
  }
  // The generator must give a fair share of both answers.
  EXPECT_GT(matched * 5, asked);
  EXPECT_LT(matched * 5, asked * 4);
}

}  // namespace
}  // namespace vesk::trie

namespace vesk::trie {
namespace {

// Thousands of children under one node: the sealed search cuts wide child
// ranges many ways per round, and must still find exactly what halving finds.
// Half the labels share their first 8 bytes, which sealing sorts as one
// number, and NUL bytes meet that number's zero padding.
TEST(DomainTrieProperty, WideChildRangesAgree) {
  std::mt19937 rng(7);
  DomainTrie<uint32_t> trie;
  test::NaiveDomainMatcher naive;
  std::vector<std::string> labels;
  const std::string alphabet("ab-z0\0.", 7);
  for (uint32_t i = 0; i < 3000; ++i) {
    std::string label = rng() % 2 ? "abababab" : "";
    const size_t len = (label.empty() ? 1 : 0) + rng() % 6;
    for (size_t k = 0; k < len; ++k) label += alphabet[rng() % (alphabet.size() - 1)];
    labels.push_back(label);
    const std::string pattern = (i % 4 == 0 ? "*." : "") + label + ".com";
    ASSERT_EQ(trie.insert_pattern(pattern, i), naive.insert_pattern(pattern, i));
  }
  DomainTrie<uint32_t> sealed = trie;
  sealed.seal();
  // The same trie with a hash table at its wide nodes.
  DomainTrie<uint32_t> hashed = trie;
  hashed.seal(SealMode::WideIndex);
  ASSERT_GT(hashed.stats().structure_bytes, sealed.stats().structure_bytes);
  size_t hits = 0;
  for (const std::string& label : labels) {
    // The label itself and its neighbours in byte order.
    std::string upper = label;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    for (const std::string& probe : {label, label + "a", label + "-", label.substr(1),
                                     label.substr(0, label.size() - 1), "x." + label, upper}) {
      const std::string name = probe + ".com";
      SCOPED_TRACE(name);
      const std::optional<uint32_t> want = naive.search(name);
      hits += want.has_value();
      EXPECT_EQ(found(trie, name), want);
      EXPECT_EQ(found(sealed, name), want);
      EXPECT_EQ(found(hashed, name), want);
      const std::optional<uint32_t> want_min = naive.lookup_min(name);
      EXPECT_EQ(sealed.lookup_min(name), want_min);
      EXPECT_EQ(hashed.lookup_min(name), want_min);
    }
  }

  EXPECT_GT(hits, labels.size());
}

}  // namespace
}  // namespace vesk::trie
