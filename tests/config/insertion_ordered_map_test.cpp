/*
 * Checks a map that is walked in the order its keys were first inserted yet finds values by key.
 * One test takes it through inserting, replacing, erasing and copying; the other pins down
 * equality, which compares keys and values but not their order.
 */
#include "config/insertion_ordered_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::config {
namespace {

using Map = InsertionOrderedMap<int>;

std::string walk(const Map& m) {
  std::string out;
  for (const auto& [k, v] : m) out += k + "=" + std::to_string(v) + " ";
  return out;
}

TEST(InsertionOrderedMapTest, KeepsFirstInsertionOrder) {
  Map m;
  EXPECT_TRUE(m.try_emplace("z", 1).second);
  EXPECT_TRUE(m.try_emplace("a", 2).second);
  EXPECT_FALSE(m.try_emplace("z", 9).second);  // present: unchanged
  m.insert_or_assign("m", 3);
  m.insert_or_assign("a", 4);  // replaced in place
  m["q"] = 5;
  EXPECT_EQ(walk(m), "z=1 a=4 m=3 q=5 ");
  EXPECT_EQ(m.at("m"), 3);
  EXPECT_EQ(m.count("m"), 1u);
  EXPECT_EQ(m.count("x"), 0u);
  EXPECT_THROW((void)m.at("x"), std::out_of_range);

  // Erasing keeps the rest in order and every lookup still right.
  EXPECT_EQ(m.erase("a"), 1u);
  EXPECT_EQ(m.erase("a"), 0u);
  EXPECT_EQ(walk(m), "z=1 m=3 q=5 ");
  // Erasing a moved q from fourth to third place, so a lookup that kept the old position would
  // miss it.
  EXPECT_EQ(m.at("q"), 5);
  EXPECT_EQ(m.find("z")->second, 1);
  // An erased key comes back as a new one: it goes to the end, not to its old place before m.
  m["a"] = 6;
  EXPECT_EQ(walk(m), "z=1 m=3 q=5 a=6 ");
  EXPECT_EQ(m.at("a"), 6);

  Map copy = m;
  copy.at("z") = 7;
  EXPECT_EQ(m.at("z"), 1);
  // When a list repeats a key the last value wins, here 3 for a.
  EXPECT_EQ((Map{{"a", 1}, {"b", 2}, {"a", 3}}), (Map{{"a", 3}, {"b", 2}}));
}

TEST(InsertionOrderedMapTest, EqualityIgnoresOrder) {
  EXPECT_EQ((Map{{"a", 1}, {"b", 2}}), (Map{{"b", 2}, {"a", 1}}));
  EXPECT_NE((Map{{"a", 1}, {"b", 2}}), (Map{{"b", 1}, {"a", 2}}));
  EXPECT_NE((Map{{"a", 1}}), (Map{{"a", 1}, {"b", 2}}));
  EXPECT_NE((Map{{"a", 1}, {"c", 2}}), (Map{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(Map{}, Map{});
}

}  // namespace
}  // namespace vesk::config
