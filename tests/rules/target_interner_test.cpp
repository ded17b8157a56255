/*
 * Checks that rules naming the same target hold one string object, that the object goes away with
 * its last holder, and that both stay true while threads intern and release names at once. Handles
 * are compared as pointers, so equality means the same object and not just equal text. The
 * interner is reached through a free function and its names are visible to all callers, so each
 * test uses names of its own.
 */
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
  // A logic rule and a MATCH with spaces around its target must reach the same string as the plain
  // rule above.
  const RulePtr b = *parse_rule("AND,((DST-PORT,1)),intern-shared", {});
  const RulePtr c = *parse_rule("MATCH, intern-shared ", {});
  EXPECT_EQ(a->target(), b->target());
  EXPECT_EQ(a->target(), c->target());
  EXPECT_EQ(intern_target("intern-shared"), a->target());
  // Names are case-sensitive.
  EXPECT_NE(intern_target("intern-Shared"), a->target());
}

TEST(InternTarget, NamesLeaveWithTheirLastHolder) {
  RulePtr dropped = *parse_rule("DOMAIN,a.com,intern-dropped", {});
  RulePtr also = *parse_rule("DOMAIN,b.com,intern-dropped", {});
  const RulePtr kept = *parse_rule("DOMAIN,c.com,intern-kept", {});
  // Weak handles and the raw address below observe the strings without keeping them alive.
  const std::weak_ptr<const std::string> dropped_name = dropped->target();
  const std::weak_ptr<const std::string> kept_name = kept->target();
  const std::string* const first = dropped->target().get();

  dropped.reset();
  EXPECT_FALSE(dropped_name.expired());
  // `also` still holds the name, so the lookup finds the old string. The handle returned here dies
  // with the statement and cannot delay the release tested next.
  EXPECT_EQ(intern_target("intern-dropped").get(), first);
  // The set keeps no reference: the last rule's drop frees the name.
  also.reset();
  EXPECT_TRUE(dropped_name.expired());
  EXPECT_FALSE(kept_name.expired());
  EXPECT_EQ(intern_target("intern-kept"), kept->target());

  // Interned again, the name is a new string, shared again.
  const RulePtr again = *parse_rule("DOMAIN,a.com,intern-dropped", {});
  // Comparing with `first` would prove nothing, as a new string may land at the freed address.
  EXPECT_EQ(*again->target(), "intern-dropped");
  EXPECT_EQ(intern_target("intern-dropped"), again->target());
}

TEST(InternTarget, StressInternWhileLastHoldersDrop) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  // Held for the whole run, so these four names must resolve to the same strings in all threads.
  std::vector<SharedTarget> anchors;
  for (int k = 0; k < 4; ++k) anchors.push_back(intern_target("stress-anchor-" + std::to_string(k)));
  std::vector<std::thread> threads;
  // One counter per thread, so no lock is needed. They are read only after the joins.
  std::vector<int> faults(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &anchors, &faults] {
      for (int i = 0; i < kRounds; ++i) {
        if (intern_target("stress-anchor-" + std::to_string(i % 4)) != anchors[i % 4]) ++faults[t];
        // Names that other threads release and re-create all the time:
        // while one handle lives, every lookup must give the same string.
        const std::string name = "stress-churn-" + std::to_string(i % 3);
        const SharedTarget held = intern_target(name);
        if (*held != name || intern_target(name) != held) ++faults[t];
        // Nobody keeps this handle, so the name is added and released within one statement, which
        // keeps the set changing under the other lookups.
        intern_target("stress-unique-" + std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0) << t;
}

}  // namespace
}  // namespace vesk::rules
