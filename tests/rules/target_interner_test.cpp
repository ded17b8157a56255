#include "rules/target_interner.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rules/rule_parser.hpp"

namespace vesk::rules {
namespace {

TEST(InternTarget, RulesShareOneString) {
  const RulePtr a = *parse_rule("DOMAIN,a.com,intern-shared", {});
  const RulePtr b = *parse_rule("AND,((DST-PORT,1)),intern-shared", {});
  const RulePtr c = *parse_rule("MATCH, intern-shared ", {});
  EXPECT_EQ(a->target(), b->target());
  EXPECT_EQ(a->target(), c->target());
  EXPECT_EQ(intern_target("intern-shared"), a->target());
  EXPECT_NE(intern_target("intern-Shared"), a->target());
}

TEST(InternTarget, SweepsNamesOfDroppedRulesOnTheNextMiss) {
  RulePtr dropped = *parse_rule("DOMAIN,a.com,intern-dropped", {});
  RulePtr kept = *parse_rule("DOMAIN,b.com,intern-kept", {});
  const std::weak_ptr<const std::string> dropped_name = dropped->target();
  const std::weak_ptr<const std::string> kept_name = kept->target();
  dropped.reset();
  // Still stored: nothing swept it yet, and a hit does not sweep.
  EXPECT_FALSE(dropped_name.expired());
  EXPECT_EQ(intern_target("intern-kept"), kept->target());
  EXPECT_FALSE(dropped_name.expired());

  const SharedTarget fresh = intern_target("intern-fresh-name");
  EXPECT_TRUE(dropped_name.expired());
  EXPECT_FALSE(kept_name.expired());
  EXPECT_EQ(intern_target("intern-kept"), kept->target());
  // A name interned again after its sweep is a new string, shared again.
  const RulePtr again = *parse_rule("DOMAIN,a.com,intern-dropped", {});
  EXPECT_EQ(*again->target(), "intern-dropped");
  EXPECT_EQ(intern_target("intern-dropped"), again->target());
}

TEST(InternTarget, StressConcurrentInternAndDrop) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::vector<std::vector<SharedTarget>> seen(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < kRounds; ++i) {
        // Shared names collide across threads; unique ones force sweeps.
        seen[t].push_back(intern_target("stress-shared-" + std::to_string(i % 7)));
        intern_target("stress-" + std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kRounds; ++i)
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][i], seen[0][i]) << i;
}

}  // namespace
}  // namespace vesk::rules
