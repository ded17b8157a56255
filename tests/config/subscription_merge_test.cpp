/*
 * Exercises merging a subscription's YAML into a RawConfig, taking that content out again, and
 * pruning the ownership records after the config was edited. Each test parses a config with
 * parse_ok, passes it through one or more merge, remove or prune calls, and reads the outcome back
 * through the small accessors defined first. The applied-proxies, applied-groups and applied-rules
 * lists of a subscription are the state that links the calls: they tell a later call which entries
 * belong to that subscription. Calls within a test therefore build on each other, and reordering
 * them changes the expected lists.
 */
#include "config/subscription_merge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/merge_filters.hpp"
#include "config/raw_config_fixture.hpp"
#include "support/log_capture.hpp"

namespace vesk::config {
namespace {

using Names = std::vector<std::string>;

// A hand-written proxy and group, subscription "s"'s earlier node, group and
// rule, a nameless node, and subscription "t" that owns nothing yet.
constexpr std::string_view kConfig = R"(
proxies:
  - {name: hand, type: http, server: local, port: 1}
  - {name: old, type: http, server: s, port: 1}
  - {type: http}
proxy-groups:
  - {name: hand-group, type: select, proxies: [hand]}
  - {name: old-group, type: select, proxies: [old]}
rules:
  - DOMAIN,old.example,old
  - MATCH,DIRECT
subscriptions:
  - {name: s, url: 'http://127.0.0.1/s', applied-proxies: [old], applied-groups: [old-group],
     applied-rules: ['DOMAIN,old.example,old']}
  - {name: t, url: 'http://127.0.0.1/t'}
)";

// Parses in strict mode. A parse failure is recorded as a test failure and yields empty content,
// so the caller carries on without dereferencing an error.
SubscriptionContent content(std::string_view yaml) {
  auto c = parse_subscription(yaml, /*strict=*/true);
  EXPECT_TRUE(c) << c.error();
  return c ? *c : SubscriptionContent{};
}

// Lists proxies in config order, writing "-" for a node without a name so that its position still
// shows in comparisons. An absent list reads as empty.
Names subscription_merge_proxy_names(const RawConfig& c) {
  Names out;
  for (const auto& p : c.proxies.value_or(std::vector<yaml::Value>{})) out.push_back(node_name(p).value_or("-"));
  return out;
}

Names subscription_merge_group_names(const RawConfig& c) {
  Names out;
  for (const auto& g : c.proxy_groups.value_or(std::vector<RawProxyGroup>{})) out.push_back(g.name);
  return out;
}

// Needs the subscriptions list to be present; at() throws if the index is out of range. The result
// refers into the config, so it lasts no longer than the config's own entry.
const RawSubscription& subscription_merge_entry(const RawConfig& c, std::size_t i) { return c.subscriptions->at(i); }

// Returns the server of the first node with this name, or "" when there is none. The proxies list
// must be present and a matching node must have a "server" key, since both are dereferenced
// unchecked.
std::string server_of(const RawConfig& c, std::string_view name) {
  for (const auto& p : *c.proxies)
    if (node_name(p) == name) return p.find("server")->as_string();
  return "";
}

TEST(SubscriptionMergeTest, ReplacesTheEarlierContent) {
  RawConfig c = parse_ok(kConfig);
  const std::string doc = R"(
proxies: [{name: b, type: http}, {name: B, type: http}, {name: a, type: http}]
proxy-groups: [{name: new-group, type: select}]
rules: ['DOMAIN,new.example,a', 'MATCH,a']
)";
  auto counts = merge_subscription(c, "s", content(doc));
  ASSERT_TRUE(counts);
  // The counts cover the whole merged config, not just what arrived: the document brings 3
  // proxies, 1 group and 2 rules, while the totals 5, 2 and 3 include the hand-written and
  // nameless nodes, hand-group and MATCH,DIRECT.
  EXPECT_EQ(*counts, (SubscriptionMergeCounts{.proxies = 5, .proxy_groups = 2, .rules = 3}));
  // "old" goes because "s" had it in applied-proxies; the nameless node belongs to nobody and
  // stays. New nodes follow the remaining ones in document order, and "b" and "B" count as
  // different names.
  EXPECT_EQ(subscription_merge_proxy_names(c), (Names{"hand", "-", "b", "B", "a"}));
  EXPECT_EQ(subscription_merge_group_names(c), (Names{"hand-group", "new-group"}));
  // New rules go in front of the remaining ones, so "MATCH,a" comes before the local
  // "MATCH,DIRECT". The line listed in applied-rules is gone.
  EXPECT_EQ(*c.rules, (Names{"DOMAIN,new.example,a", "MATCH,a", "MATCH,DIRECT"}));
  // The ownership list is sorted although the proxies themselves keep the order b, B, a: 'B' is
  // 0x42, 'a' 0x61 and 'b' 0x62.
  EXPECT_EQ(subscription_merge_entry(c, 0).applied_proxies, (Names{"B", "a", "b"}));  // bytewise
  EXPECT_EQ(subscription_merge_entry(c, 0).applied_groups, Names{"new-group"});
  EXPECT_EQ(subscription_merge_entry(c, 0).applied_rules, (Names{"DOMAIN,new.example,a", "MATCH,a"}));
  EXPECT_TRUE(subscription_merge_entry(c, 1).applied_proxies.empty());

  // The same content again changes nothing.
  const RawConfig once = c;
  // Capture starts after the first merge, so the check below concerns the repeat alone. Replacing
  // the subscription's own nodes must not be reported as replacing local ones.
  test::LogCapture log("warn");
  EXPECT_EQ(merge_subscription(c, "s", content(doc)), counts);
  EXPECT_EQ(c, once);
  EXPECT_TRUE(log.events().empty());
}

TEST(SubscriptionMergeTest, ContestedNamesGoToTheLastMerger) {
  RawConfig c = parse_ok(kConfig);
  merge_subscription(c, "s",
                     content("proxies: [{name: x, type: http, server: s}]\nproxy-groups: [{name: g, type: select}]"));
  merge_subscription(c, "t",
                     content("proxies: [{name: x, type: http, server: t}]\nproxy-groups: [{name: g, type: fallback}]"));
  // One "x" remains, not two: the merge for "t" replaces the node that "s" brought in.
  EXPECT_EQ(subscription_merge_proxy_names(c), (Names{"hand", "-", "x"}));
  EXPECT_EQ(server_of(c, "x"), "t");
  EXPECT_EQ(c.proxy_groups->back().type, "fallback");
  // Ownership moves with the name, so "s" loses "x" and "g" as "t" gains them. If both kept the
  // claim, a later merge of "s" would take out a node that now belongs to "t".
  EXPECT_TRUE(subscription_merge_entry(c, 0).applied_proxies.empty());
  EXPECT_TRUE(subscription_merge_entry(c, 0).applied_groups.empty());
  EXPECT_EQ(subscription_merge_entry(c, 1).applied_proxies, Names{"x"});
  EXPECT_EQ(subscription_merge_entry(c, 1).applied_groups, Names{"g"});
  // "s" no longer owns "x": its next content leaves it alone.
  merge_subscription(c, "s", content("proxies: []"));
  EXPECT_EQ(server_of(c, "x"), "t");
}

TEST(SubscriptionMergeTest, ALocalDefinitionReplacedIsNotRestored) {
  RawConfig c = parse_ok(kConfig);
  {
    // The inner scope limits the capture to the first merge, where the hand-written node and group
    // are overwritten. Each replacement gives one warning, the proxy's before the group's.
    test::LogCapture log("warn");
    merge_subscription(c, "s",
                       content("proxies: [{name: hand, type: http, server: remote}]\n"
                               "proxy-groups: [{name: hand-group, type: select}]"));
    EXPECT_EQ(log.events(),
              (Names{"WARN vesk_config::subscription: subscription 's': remote node 'hand' replaces a local proxy of "
                     "the same name \xE2\x80\x94 the local definition is not restored when the remote drops it",
                     "WARN vesk_config::subscription: subscription 's': remote group 'hand-group' replaces a local "
                     "proxy-group of the same name \xE2\x80\x94 the local definition is not restored when the remote "
                     "drops it"}));
  }
  EXPECT_EQ(server_of(c, "hand"), "remote");
  merge_subscription(c, "s", content("proxies: []"));
  // "old" went in the first merge as earlier content of "s". "hand" became owned by "s" in that
  // same merge, so empty content now removes it too, and just the nameless node is left.
  EXPECT_EQ(subscription_merge_proxy_names(c), Names{"-"});
  // Groups follow the same path: old-group left with the first merge, and hand-group, by then
  // owned by "s", with the second.
  EXPECT_TRUE(subscription_merge_group_names(c).empty());
}

TEST(SubscriptionMergeTest, Rules) {
  // A line twice in "rules" and once applied loses its first copy only.
  RawConfig c = parse_ok(R"(
rules: [R, A, R]
subscriptions: [{name: s, url: u, applied-rules: [R]}, {name: t, url: u}]
)");
  merge_subscription(c, "s", content("proxies: []"));
  EXPECT_EQ(*c.rules, (Names{"A", "R"}));

  // The last merger's rules stand first, ahead of earlier subscriptions'.
  merge_subscription(c, "t", content("proxies: []\nrules: [T1, T2]"));
  merge_subscription(c, "s", content("proxies: []\nrules: [S, A]"));
  // After "t" the list was T1, T2, A, R. Merging "s" puts S and A in front, so "A" now stands
  // twice: once owned by "s" and once from the config itself.
  EXPECT_EQ(*c.rules, (Names{"S", "A", "T1", "T2", "A", "R"}));
  // Taking "s" out again takes one "A", its first.
  merge_subscription(c, "s", content("proxies: []"));
  EXPECT_EQ(*c.rules, (Names{"T1", "T2", "A", "R"}));
}

TEST(SubscriptionMergeTest, NoSuchSubscription) {
  // One config has subscriptions but none called "nope", the other has no subscriptions list at
  // all. Both must report failure and stay equal to the copy taken beforehand.
  for (std::string_view yaml : {kConfig, std::string_view("proxies: []")}) {
    RawConfig c = parse_ok(yaml);
    const RawConfig before = c;
    EXPECT_FALSE(merge_subscription(c, "nope", content("proxies: [{name: n}]\nrules: [X]")));
    EXPECT_EQ(c, before);
  }
  // Absent lists become present.
  RawConfig c = parse_ok("subscriptions: [{name: s, url: u}]");
  EXPECT_EQ(merge_subscription(c, "s", content("proxies: []")), (SubscriptionMergeCounts{}));
  EXPECT_TRUE(c.proxies && c.proxy_groups && c.rules);
}

TEST(SubscriptionMergeTest, Remove) {
  // Covers three awkward inputs: "s" claims a proxy "gone" that does not exist, its rule "R"
  // stands twice in the rules, and two subscriptions share the name "s".
  RawConfig c = parse_ok(R"(
proxies: [{name: a}, {name: b}, {type: http}]
proxy-groups: [{name: g, type: select}, {name: h, type: select}]
rules: [R, X, R]
subscriptions:
  - {name: s, url: u, applied-proxies: [a, gone], applied-groups: [g], applied-rules: [R]}
  - {name: t, url: u, applied-proxies: [b]}
  - {name: s, url: other}
)");
  const RawConfig before = c;
  remove_subscription_content(c, "nope");
  EXPECT_EQ(c, before);

  remove_subscription_content(c, "s");
  EXPECT_EQ(subscription_merge_proxy_names(c), (Names{"b", "-"}));
  EXPECT_EQ(subscription_merge_group_names(c), Names{"h"});
  // One applied "R" takes out one copy, the first, so R, X, R becomes X, R.
  EXPECT_EQ(*c.rules, (Names{"X", "R"}));
  // Both entries named "s" are removed, leaving "t" at index 0.
  ASSERT_EQ(c.subscriptions->size(), 1u);
  EXPECT_EQ(subscription_merge_entry(c, 0).name, "t");

  remove_subscription_content(c, "t");
  // Removing the last subscription leaves the list absent, not present and empty.
  EXPECT_FALSE(c.subscriptions);
  EXPECT_EQ(subscription_merge_proxy_names(c), Names{"-"});
}

TEST(SubscriptionMergeTest, PruneAfterHandEdits) {
  RawConfig c = parse_ok(R"(
proxies: [{name: a}]
proxy-groups: [{name: g, type: select}]
rules: [R, X]
subscriptions:
  - {name: s, url: u, applied-proxies: [a, deleted], applied-groups: [g, gone], applied-rules: [R, R, Y]}
  - {name: t, url: u, applied-proxies: [a], applied-rules: [X, R]}
)");
  prune_subscription_applied(c);
  // "deleted" is dropped because no proxy has that name any more.
  EXPECT_EQ(subscription_merge_entry(c, 0).applied_proxies, Names{"a"});
  EXPECT_EQ(subscription_merge_entry(c, 0).applied_groups, Names{"g"});
  // "R" is in the rules once: the earlier entry claims it.
  EXPECT_EQ(subscription_merge_entry(c, 0).applied_rules, Names{"R"});
  // Names are not used up the way rules are: "a" exists once, yet both "s" and "t" keep it after
  // pruning.
  EXPECT_EQ(subscription_merge_entry(c, 1).applied_proxies, Names{"a"});
  // "X" is still in the rules and unclaimed, so "t" keeps it; its "R" is dropped because the
  // single copy already went to "s".
  EXPECT_EQ(subscription_merge_entry(c, 1).applied_rules, Names{"X"});

  // A rule deleted by hand leaves its entry's applied list.
  c.rules->erase_if([](std::string_view r) { return r == "R"; });
  prune_subscription_applied(c);
  EXPECT_TRUE(subscription_merge_entry(c, 0).applied_rules.empty());

  // Without "proxies", "proxy-groups" and "rules" nothing is claimed.
  RawConfig bare = parse_ok("subscriptions: [{name: s, url: u, applied-proxies: [a], applied-rules: [R]}]");
  prune_subscription_applied(bare);
  EXPECT_TRUE(subscription_merge_entry(bare, 0).applied_proxies.empty());
  EXPECT_TRUE(subscription_merge_entry(bare, 0).applied_rules.empty());
}

}  // namespace
}  // namespace vesk::config
