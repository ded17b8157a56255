// Subscription documents: the YAML a subscription's URL serves, read into
// the proxies, proxy groups and rules it contributes to the configuration
// (subscription_merge.hpp puts them in).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/yaml/value.hpp"
#include "config/raw_sections.hpp"

namespace vesk::config {

struct SubscriptionContent {
  // Node mappings with string keys only (the node's tag and tags on keys
  // dropped, the first of two keys that then read alike kept), each with a
  // string "name".
  std::vector<yaml::Value> proxies;
  std::vector<RawProxyGroup> proxy_groups;
  // Rule lines as written, not trimmed.
  std::vector<std::string> rules;
};

// parse_subscription reads `document`: a mapping with a "proxies" sequence
// and optional "proxy-groups" and "rules" sequences; other keys are ignored.
// Errors, the first that applies:
//   "subscription YAML exceeds the nesting-depth limit"
//   "YAML parse error: {}", "YAML merge expand error: {}"
//   "subscription root is not a mapping"
//   "subscription missing 'proxies' key; found keys: {}" (the root's string
//     keys as a list: ["rules"])
//   "'proxies' is not a sequence", "subscription 'proxy-groups' is not a
//   sequence", "subscription 'rules' is not a sequence"
// A bad entry (a node that is not a mapping or has no string "name", a group
// the record reader refuses, a rule that is not a string) fails the call
// with its "(strict mode)" text under `strict`, and is skipped with a
// warning otherwise. Entries show in those texts in the debug notation of
// debug_notation.hpp, credentials hidden. An "ss" node whose plugin is an
// external program (is_external_plugin) is dropped with a warning in both
// modes: a download must not choose what runs on this machine.
// Warnings go to `vesk_config::subscription`. Pure: no I/O.
std::expected<SubscriptionContent, std::string> parse_subscription(std::string_view document, bool strict);

}  // namespace vesk::config
