// FakeIpFilter: the names exempt from fake addresses (blacklist mode) or the
// only names that get them (whitelist mode).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "trie/domain_trie.hpp"

namespace vesk::dns {

struct FakeIpFilter {
  // The accepted patterns, lower-cased.
  trie::DomainTrie<std::monostate> trie;
  bool whitelist = false;
  // True when no configured pattern was accepted; such a filter exempts no
  // name in either mode.
  bool empty = true;

  // matches: the trie has an entry for `name` (case and a trailing dot
  // ignored).
  bool matches(std::string_view name) const noexcept { return trie.search(name) != nullptr; }
};

// build_fake_ip_filter inserts each pattern, trimmed: "+.name" matches the
// name and everything below it; a bare label without a dot ("lan") matches
// like "+.lan"; "*.name" one label below the name; ".name" any depth below
// it, not the name; anything else the exact name. Unusable patterns are
// warned about and skipped; never fails.
FakeIpFilter build_fake_ip_filter(std::span<const std::string> patterns, bool whitelist);

}  // namespace vesk::dns
