// NameserverPolicy: which upstream list serves a name, by exact name, domain
// pattern or a caller-built matcher (rule sets and geosite categories come in
// as plain predicates, so nothing here depends on the rule engine).
// Built once by the configuration stage, then only read, from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dns/lru_map.hpp"
#include "dns/upstream_client.hpp"
#include "trie/domain_trie.hpp"

namespace vesk::dns {

using UpstreamList = std::vector<UpstreamClientPtr>;
// NameMatcher: a shared predicate over a domain name as asked.
using NameMatcher = std::shared_ptr<const std::function<bool(std::string_view)>>;

struct NameserverPolicy {
  // Matcher entries in insertion order.
  std::vector<std::pair<UpstreamList, NameMatcher>> entries;
  // Every client named by any entry, once each by identity, first seen first.
  std::vector<UpstreamClientPtr> all_clients;
  trie::DomainTrie<UpstreamList> patterns;
  std::uint64_t pattern_count = 0;
  std::unordered_map<std::string, UpstreamList, StringHash, std::equal_to<>> plain;
};

// nameserver_policy_insert_name maps `name`, byte for byte, to `list`; the
// last insertion for a name wins.
void nameserver_policy_insert_name(NameserverPolicy& policy, std::string name, UpstreamList list);

// nameserver_policy_insert_pattern inserts a domain pattern ("+.", "*.", "."
// or exact; trimmed and lower-cased) into the trie, where the first insertion
// for a slot wins. A "+." pattern also maps its rest, exactly as written, in
// the plain map unless that name is already there, so the name itself is
// served even where a later plain key would not override it.
void nameserver_policy_insert_pattern(NameserverPolicy& policy, std::string_view pattern, UpstreamList list);

// nameserver_policy_push_entry appends a matcher entry.
void nameserver_policy_push_entry(NameserverPolicy& policy, UpstreamList list, NameMatcher matcher);

// nameserver_policy_match: the plain map (byte for byte), then the pattern
// trie (trimmed, one trailing dot dropped, lower-cased), then the first
// matcher that accepts the name as asked; null when none serves it. The
// pointer lives as long as the policy is unchanged.
const UpstreamList* nameserver_policy_match(const NameserverPolicy& policy, std::string_view name);

}  // namespace vesk::dns
