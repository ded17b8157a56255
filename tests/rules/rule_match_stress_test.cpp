// Shared rules are matched by many connection tasks at once; the regex
// kinds share one compiled expression. Run under TSan in CI.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rules/geosite.hpp"
#include "rules/kinds/domain_rules.hpp"
#include "rules/kinds/geo_rules.hpp"
#include "rules/kinds/logic_rules.hpp"
#include "rules/kinds/process_rules.hpp"

namespace vesk::rules {
namespace {

// Eight threads match through one LogicRule and so share its members and their compiled regexes;
// each thread writes only to its own Metadata.
TEST(RuleMatchStress, SharedRulesFromManyThreads) {
  const SharedTarget target = std::make_shared<const std::string>("PROXY");
  auto db = std::make_shared<GeositeDb>();
  geosite_add_domain(*db, "cn", "+.example.cn");
  RegexBudget budget(geosite_regex_owner("cn"));
  geosite_add_regex(*db, "cn", "^cdn[0-9]+\\.", budget);
  // Sealing comes after the last addition and before a rule gets the database, so the threads only
  // read it.
  geosite_seal(*db);
  const RulePtr regex =
      std::make_shared<DomainRegexRule>(*compile_regex("(a|b)+\\.test$"), "(a|b)+\\.test$", target);
  const RulePtr wildcard = std::make_shared<DomainWildcardRule>(
      *compile_regex(domain_wildcard_regex("*.example.com")), "*.example.com", target);
  const RulePtr geosite = std::make_shared<GeoSiteRule>("cn", "cn", target, db);
  const RulePtr glob = std::make_shared<ProcessPathRule>(
      ProcessPathMode::Glob, *compile_regex(process_path_glob_regex("/usr/*/curl")), "/usr/*/curl", target);
  // With `false` a single matching member is enough, which the rounds rely on: each fills one
  // field, meant for one member.
  const RulePtr any = std::make_shared<LogicRule>(
      false, std::vector<RulePtr>{regex, wildcard, geosite, glob}, "any", target);

  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        common::Metadata m;
        // Adding `t` puts neighbouring threads on different kinds in the same round: at i = 7,
        // thread 0 takes kind 2 and thread 1 kind 3.
        const int kind = (i + t) % 5;
        switch (kind) {
          case 0: m.host = std::string(1 + i % 7, 'a') + "b.test"; break;
          case 1: m.host = "n" + std::to_string(i) + ".EXAMPLE.com"; break;
          case 2: m.host = "cdn" + std::to_string(i) + ".other.net"; break;
          case 3: m.processPath = "/usr/bin/curl"; break;
          default: m.host = "x" + std::to_string(i) + ".nomatch.org"; break;
        }
        // Only kind 4 must not match. Mismatches are counted atomically and asserted once after
        // the joins.
        if (any->matches(m) != (kind != 4)) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vesk::rules
