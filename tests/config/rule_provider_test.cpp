#include "config/rule_provider.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rules/rule_list.hpp"

namespace vesk::config {
namespace {

using rules::RuleSetBehavior;

const rules::GeodataIndexes kNoIndexes{};

rules::RuleSetMatcherPtr cidr_set(std::vector<std::string> nets) {
  return rules::build_rule_set(RuleSetBehavior::IpCidr, nets, kNoIndexes);
}

common::Metadata to(const char* ip) {
  common::Metadata m;
  m.destinationIP = *common::parse_ip_addr(ip);
  return m;
}

TEST(RuleProvider, ForwardsToTheCurrentSet) {
  auto provider = std::make_shared<RuleProvider>(
      "c", RuleSetBehavior::Classical,
      rules::build_rule_set(RuleSetBehavior::Classical, std::vector<std::string>{"PROCESS-NAME,x", "DOMAIN-KEYWORD,ads"},
                            kNoIndexes));
  EXPECT_EQ(provider->name(), "c");
  EXPECT_EQ(provider->behavior(), RuleSetBehavior::Classical);
  EXPECT_EQ(provider->rule_count(), 2u);
  EXPECT_FALSE(provider->is_empty());
  EXPECT_TRUE(provider->needs_process_lookup());
  EXPECT_FALSE(provider->needs_ip_resolution());
  EXPECT_TRUE(provider->matches_domain("ads.test"));

  // No set yet: empty, of the configured behaviour.
  const RuleProvider fresh("f", RuleSetBehavior::IpCidr);
  EXPECT_TRUE(fresh.is_empty());
  EXPECT_EQ(fresh.current()->behavior(), RuleSetBehavior::IpCidr);
  EXPECT_GT(fresh.updated_at(), 1700000000u);  // stamped at creation
}

TEST(RuleProvider, SwapIsSeenByAnExistingRuleSetRule) {
  auto provider = std::make_shared<RuleProvider>("ips", RuleSetBehavior::IpCidr,
                                                 cidr_set({"10.0.0.0/8"}));
  const rules::ProviderMap providers{{"ips", provider}};
  rules::RegexBudget regexes("rules");
  const auto rule = rules::parse_rule_set_or_sub_rule("RULE-SET,ips,DIRECT", providers, {}, {kNoIndexes, regexes});
  ASSERT_TRUE(rule.has_value()) << rule.error();
  EXPECT_TRUE((*rule)->matches(to("10.1.1.1")));
  EXPECT_FALSE((*rule)->matches(to("192.168.1.1")));

  const auto before = provider->current();
  provider->set_current(cidr_set({"192.168.0.0/16"}));
  provider->touch_updated_at();
  EXPECT_FALSE((*rule)->matches(to("10.1.1.1")));
  EXPECT_TRUE((*rule)->matches(to("192.168.1.1")));
  EXPECT_TRUE(before->matches(to("10.1.1.1")));  // a snapshot keeps the old set
  EXPECT_GT(provider->updated_at(), 1700000000u);

  provider->set_current(nullptr);
  EXPECT_TRUE(provider->is_empty());
  EXPECT_FALSE((*rule)->matches(to("192.168.1.1")));
}

// Readers on several threads while a writer keeps swapping sets: every
// answer comes from one whole set.
TEST(RuleProviderStress, SwapUnderConcurrentReads) {
  auto provider = std::make_shared<RuleProvider>("ips", RuleSetBehavior::IpCidr,
                                                 cidr_set({"10.0.0.0/8"}));
  const auto a = cidr_set({"10.0.0.0/8"});
  const auto b = cidr_set({"10.0.0.0/8", "11.0.0.0/8"});
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      const auto m = to("10.2.3.4");
      while (!stop.load()) {
        if (!provider->matches(m)) ++bad;
        const auto n = provider->rule_count();
        if (n != 1 && n != 2) ++bad;
      }
    });
  }
  for (int i = 0; i < 20000; ++i) provider->set_current(i % 2 ? a : b);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vesk::config
