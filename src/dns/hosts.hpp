// HostsTable: the resolver's static names. Each entry maps a domain pattern
// to an address list or to an alias, another name that is looked up again.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/ip_addr.hpp"
#include "trie/domain_trie.hpp"

namespace vesk::dns {

// HostsEntry: the addresses of a name, or the name it is an alias of.
struct HostsEntry {
  std::variant<std::vector<common::IpAddr>, std::string> value;

  const std::vector<common::IpAddr>* addresses() const noexcept {
    return std::get_if<std::vector<common::IpAddr>>(&value);
  }
  const std::string* alias() const noexcept { return std::get_if<std::string>(&value); }
};

using HostsTable = trie::DomainTrie<HostsEntry>;

// insert_host_pattern inserts one key with one value by the trie's pattern
// rules ("+.", "*.", "." prefixes); false when the key yields nothing. The
// configuration's hosts build and the system hosts file fill tables with it.
inline bool insert_host_pattern(HostsTable& table, std::string_view key, HostsEntry value) {
  return trie::domain_trie_insert_pattern(table, key, std::move(value));
}

// kMaxHostsLookups: the look-ups one alias chain may take.
inline constexpr int kMaxHostsLookups = 64;

// HostsAnswer: what the table says of a name: nothing (monostate), the
// addresses of the name or of the end of its alias chain, or the last name of
// an alias chain that ends without an entry (left to DNS).
using HostsAnswer = std::variant<std::monostate, std::vector<common::IpAddr>, std::string>;

// resolve_hosts follows aliases for at most kMaxHostsLookups look-ups. A
// chain still going at the last look-up (too long, or a cycle) logs the error
// event "hosts alias chain exceeded 64 entries" with the name first asked and
// answers nothing, so that name goes to DNS as asked.
HostsAnswer resolve_hosts(const HostsTable& hosts, std::string_view host);

}  // namespace vesk::dns
