/*
 * Swaps or withdraws what one subscription put into a RawConfig. The functions are tied together
 * by the applied lists on each subscription entry: merge_subscription writes them, and both it and
 * remove_subscription_content read them to know what to take out. prune_subscription_applied trims
 * those lists to what the configuration still holds, so it belongs after edits made elsewhere.
 * Names are matched as sets, rule lines by count.
 */
#include "config/subscription_merge.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "config/merge_filters.hpp"

namespace vesk::config {
namespace {

std::vector<RawSubscription>::iterator find_entry(std::vector<RawSubscription>& subs, std::string_view name) {
  return std::ranges::find_if(subs, [&](const RawSubscription& s) { return s.name == name; });
}

std::vector<std::string> sorted(const NameSet& names) {
  std::vector<std::string> out(names.begin(), names.end());
  std::ranges::sort(out);
  return out;
}

template <class List>
List& present(std::optional<List>& list) {
  return list ? *list : list.emplace();
}

}  // namespace

std::optional<SubscriptionMergeCounts> merge_subscription(RawConfig& config, std::string_view name,
                                                          SubscriptionContent content) {
  // Collected first, because the nodes and groups are moved out of content further down while
  // their names are still needed for the filters and the applied lists.
  NameSet incoming_proxies, incoming_groups;
  incoming_proxies.reserve(content.proxies.size());
  incoming_groups.reserve(content.proxy_groups.size());
  for (const yaml::Value& node : content.proxies)
    if (auto n = node_name(node)) incoming_proxies.insert(std::move(*n));
  for (const RawProxyGroup& g : content.proxy_groups) incoming_groups.insert(g.name);

  if (!config.subscriptions) return std::nullopt;
  std::vector<RawSubscription>& subs = *config.subscriptions;
  const auto own = find_entry(subs, name);
  if (own == subs.end()) return std::nullopt;

  // What any subscription owned before this merge changes anything.
  NameSet owned_proxies, owned_groups;
  for (const RawSubscription& s : subs) {
    owned_proxies.insert(s.applied_proxies.begin(), s.applied_proxies.end());
    owned_groups.insert(s.applied_groups.begin(), s.applied_groups.end());
  }
  // Takes the incoming names away from the other entries: one that applied x and y keeps only y
  // when content brings x, so its later removal leaves the new x in place. The owned sets are
  // filled before this, or x would no longer show as owned.
  for (auto it = subs.begin(); it != subs.end(); ++it) {
    if (it == own) continue;
    std::erase_if(it->applied_proxies, [&](const std::string& n) { return !keep_name_not_in(incoming_proxies, n); });
    std::erase_if(it->applied_groups, [&](const std::string& n) { return !keep_name_not_in(incoming_groups, n); });
  }

  const NameSet previous_proxies(own->applied_proxies.begin(), own->applied_proxies.end());
  const NameSet previous_groups(own->applied_groups.begin(), own->applied_groups.end());
  CountedLines previous_rules = count_lines(own->applied_rules);

  std::vector<yaml::Value>& proxies = present(config.proxies);
  const MergeNames proxy_names{incoming_proxies, owned_proxies, name, previous_proxies};
  // Old nodes go before the new ones are appended; the other way round, the new ones would be
  // filtered out too, as their names are incoming by definition.
  std::erase_if(proxies, [&](const yaml::Value& p) { return !retain_local_proxy(proxy_names, p); });
  std::ranges::move(content.proxies, std::back_inserter(proxies));

  std::vector<RawProxyGroup>& groups = present(config.proxy_groups);
  const MergeNames group_names{incoming_groups, owned_groups, name, previous_groups};
  std::erase_if(groups, [&](const RawProxyGroup& g) { return !retain_local_group(group_names, g); });
  std::ranges::move(content.proxy_groups, std::back_inserter(groups));

  CompactLines& rules = present(config.rules);
  // Each match uses up one count: if the entry applied A once and the rules hold A, A, B, then A,
  // B remain. Erasing must precede the insertion, or fresh lines equal to old ones would use up
  // the counts.
  rules.erase_if([&](std::string_view r) { return !drop_counted(previous_rules, r); });
  rules.insert(rules.begin(), content.rules.begin(), content.rules.end());

  own->applied_rules = std::move(content.rules);
  own->applied_proxies = sorted(incoming_proxies);
  own->applied_groups = sorted(incoming_groups);
  return SubscriptionMergeCounts{.proxies = proxies.size(), .proxy_groups = groups.size(), .rules = rules.size()};
}

void remove_subscription_content(RawConfig& config, std::string_view name) {
  if (!config.subscriptions) return;
  std::vector<RawSubscription>& subs = *config.subscriptions;
  const auto own = find_entry(subs, name);
  if (own == subs.end()) return;

  const NameSet proxies(own->applied_proxies.begin(), own->applied_proxies.end());
  const NameSet groups(own->applied_groups.begin(), own->applied_groups.end());
  CountedLines rules = count_lines(own->applied_rules);
  if (config.proxies)
    std::erase_if(*config.proxies, [&](const yaml::Value& p) { return !keep_proxy_not_named(proxies, p); });
  if (config.proxy_groups)
    std::erase_if(*config.proxy_groups, [&](const RawProxyGroup& g) { return !keep_group_not_named(groups, g); });
  if (config.rules) config.rules->erase_if([&](std::string_view r) { return !drop_counted(rules, r); });

  // Erasing invalidates own, so whatever is needed from that entry has been copied and used before
  // this.
  std::erase_if(subs, [&](const RawSubscription& s) { return s.name == name; });
  if (subs.empty()) config.subscriptions.reset();
}

void prune_subscription_applied(RawConfig& config) {
  if (!config.subscriptions || config.subscriptions->empty()) return;
  NameSet proxies, groups;
  if (config.proxies)
    for (const yaml::Value& p : *config.proxies)
      if (auto n = node_name(p)) proxies.insert(std::move(*n));
  if (config.proxy_groups)
    for (const RawProxyGroup& g : *config.proxy_groups) groups.insert(g.name);
  // One pool of counts serves the entries in order: with A present twice and applied by three
  // entries, the first two keep it and the third forgets it. An absent rules list gives an empty
  // pool. Names are not counted, so several entries may keep the same one.
  CountedLines rules = config.rules ? count_lines(*config.rules) : CountedLines{};

  for (RawSubscription& s : *config.subscriptions) {
    std::erase_if(s.applied_proxies, [&](const std::string& n) { return !proxies.contains(n); });
    std::erase_if(s.applied_groups, [&](const std::string& n) { return !groups.contains(n); });
    std::erase_if(s.applied_rules, [&](const std::string& r) { return !keep_counted(rules, r); });
  }
}

}  // namespace vesk::config
