#include "dns/nameserver_policy.hpp"

#include <algorithm>

namespace vesk::dns {

namespace {

void register_clients(NameserverPolicy& policy, const UpstreamList& list) {
  for (const auto& c : list)
    if (std::find(policy.all_clients.begin(), policy.all_clients.end(), c) == policy.all_clients.end())
      policy.all_clients.push_back(c);
}

}  // namespace

void nameserver_policy_insert_name(NameserverPolicy& policy, std::string name, UpstreamList list) {
  register_clients(policy, list);
  policy.plain.insert_or_assign(std::move(name), std::move(list));
}

void nameserver_policy_insert_pattern(NameserverPolicy& policy, std::string_view pattern, UpstreamList list) {
  register_clients(policy, list);
  if (pattern.starts_with("+.")) {
    const std::string_view rest = pattern.substr(2);
    if (policy.plain.find(rest) == policy.plain.end()) policy.plain.emplace(std::string(rest), list);
  }
  // The trie trims, lower-cases and parses the prefix; its entry count grows
  // as the pattern count does (2 for "+.", else 1; nothing for a bare prefix).
  const auto before = policy.patterns.entry_count();
  policy.patterns.insert_pattern(pattern, std::move(list));
  policy.pattern_count += policy.patterns.entry_count() - before;
}

void nameserver_policy_push_entry(NameserverPolicy& policy, UpstreamList list, NameMatcher matcher) {
  register_clients(policy, list);
  policy.entries.emplace_back(std::move(list), std::move(matcher));
}

const UpstreamList* nameserver_policy_match(const NameserverPolicy& policy, std::string_view name) {
  if (auto it = policy.plain.find(name); it != policy.plain.end()) return &it->second;
  if (policy.pattern_count != 0) {
    // The trie search trims, drops trailing dots and folds case itself.
    if (const UpstreamList* l = policy.patterns.search(name)) return l;
  }
  for (const auto& [list, matcher] : policy.entries)
    if (matcher && (*matcher)(name)) return &list;
  return nullptr;
}

}  // namespace vesk::dns
