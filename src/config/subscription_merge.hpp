// Putting a subscription's content into the configuration and taking it out
// again. Each "subscriptions" entry records what it contributed last
// ("applied-proxies", "applied-groups", "applied-rules"), so that the next
// merge, or the subscription's removal, takes out exactly that and leaves
// hand-written entries alone. The caller owns the RawConfig exclusively and
// rebuilds the running configuration from it afterwards; nothing here does
// I/O or fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "config/raw_config.hpp"
#include "config/subscription_document.hpp"

namespace vesk::config {

// The lengths of "proxies", "proxy-groups" and "rules" after a merge.
struct SubscriptionMergeCounts {
  std::size_t proxies = 0;
  std::size_t proxy_groups = 0;
  std::size_t rules = 0;
  bool operator==(const SubscriptionMergeCounts&) const = default;
};

// merge_subscription replaces what the first entry named `name` contributed
// before by `content`:
//  - nodes and groups: the entry's earlier ones and any of a name `content`
//    brings go (a hand-written one with a warning, as nothing brings it back
//    when the remote drops that name again); the new ones are appended; other
//    subscriptions no longer own the names `content` brings;
//  - rules: one copy per earlier applied line goes; `content`'s rules come
//    first, ahead of every other rule;
//  - the entry records the new names (sorted bytewise) and rule lines.
// Absent lists become present. Nothing, and no change, when no entry has
// that name.
std::optional<SubscriptionMergeCounts> merge_subscription(RawConfig& config, std::string_view name,
                                                          SubscriptionContent content);

// remove_subscription_content takes out what the first entry named `name`
// contributed (nodes and groups by name, one rule line per applied line),
// then every entry of that name; "subscriptions" becomes absent with its
// last entry. No change when no entry has that name.
void remove_subscription_content(RawConfig& config, std::string_view name);

// prune_subscription_applied forgets applied names that "proxies" and
// "proxy-groups" no longer hold and applied rule lines that "rules" no longer
// holds, after hand edits. A rule line held once is claimed by one applied
// list only: the earliest entry's.
void prune_subscription_applied(RawConfig& config);

}  // namespace vesk::config
