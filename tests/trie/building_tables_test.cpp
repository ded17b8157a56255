// LabelTable::ranks against a plain sort of the label texts.
#include "trie/building_tables.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::trie::detail {
namespace {

// The rank of every label when the texts are sorted as strings (unsigned
// bytes, a prefix before its extensions).
std::vector<uint32_t> sorted_ranks(const std::vector<std::string>& labels) {
  std::vector<uint32_t> ids(labels.size());
  for (uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
  std::sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) { return labels[a] < labels[b]; });
  std::vector<uint32_t> rank(labels.size());
  for (uint32_t r = 0; r < ids.size(); ++r) rank[ids[r]] = r;
  return rank;
}

std::vector<uint32_t> table_ranks(const std::vector<std::string>& labels) {
  LabelTable table;
  for (uint32_t id = 0; id < labels.size(); ++id) EXPECT_EQ(table.intern(labels[id]), id);
  return table.ranks();
}

TEST(LabelTableRanks, AgreeWithSortedTexts) {
  // Keys tie on their first 8 bytes, a NUL byte meets the zero padding,
  // bytes above 0x7f sort above ASCII, and a byte that every key shares
  // in one position moves nothing.
  const std::vector<std::string> fixed = {
      "",          "a",          "ab",         "abcdefgh",  "abcdefghi",  "abcdefgh0", "abcdefg",
      "abcdefgi",  "b",          "\xff",       "\xff\xff",  "\x80z",      "z\x80",     std::string("a\0", 2),
      std::string("a\0b", 3),    std::string("abcdefgh\0", 9), "numbered1", "numbered10", "numbered2",
      "ads0",      "ads10",      "ads9",       "ads100",    "-",          "0",          "A",
  };
  std::vector<std::string> numbered;  // as a generated block list names them
  for (int i = 0; i < 3000; ++i) numbered.push_back("ads" + std::to_string(i));
  std::vector<std::string> random_labels;
  std::mt19937 rng(11);
  const std::string alphabet("abz09-\0\x7f\x80\xff", 10);
  for (int i = 0; i < 3000; ++i) {
    std::string l = rng() % 3 == 0 ? "commonprefix" : "";
    for (std::size_t k = rng() % 12; k > 0; --k) l += alphabet[rng() % alphabet.size()];
    if (std::find(random_labels.begin(), random_labels.end(), l) == random_labels.end()) random_labels.push_back(l);
  }
  const std::vector<std::string> same_head = {"prefixed", "prefixedz", "prefixeda", "prefixed-"};
  for (const auto& [name, labels] : {std::pair{"fixed", fixed}, std::pair{"numbered", numbered},
                                     std::pair{"random", random_labels}, std::pair{"one head", same_head},
                                     std::pair{"one label", std::vector<std::string>{"x"}},
                                     std::pair{"none", std::vector<std::string>{}}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(table_ranks(labels), sorted_ranks(labels));
  }
}

}  // namespace
}  // namespace vesk::trie::detail
