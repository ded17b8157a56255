// DomainTrie<V>: the domain-pattern map of the system. Patterns ("a.com",
// "*.a.com", ".a.com", "+.a.com") map to values of one type V; a search for a
// host name answers the value of the winning pattern.
//
// A trie is filled in its building form and may then be sealed into a
// compact read-only form (the rule domain index, rule-set domain sets,
// geosite categories); the DNS users (hosts, nameserver policy, fake-IP and
// fallback filters) search the building form. Both forms answer every search
// alike, and searches never allocate (except for a lower-cased copy of a
// label longer than kFoldBufferBytes in the building form).
//
// Implementation: a thin typed layer over an untyped core
// (detail::DomainTrieCore) that holds the whole structure and hands out value
// ids; this layer keeps the values in a vector under those ids and reorders
// it when the trie is sealed. An empty, default-constructible V (membership
// only, e.g. std::monostate) stores no values at all. V must be copyable: a
// "+." pattern stores the value twice.
//
// Precedence of a search: an exact entry of the whole name wins; otherwise
// the wildcard of the longest matching suffix, a one-level entry before an
// any-depth entry of the same suffix.
//
// Patterns are stored label by label as written after trimming and
// lower-casing; a trailing dot is not normalised away, so "a.com." keeps an
// empty last label and, because searches strip trailing dots from names,
// matches no name.
//
// Threads: built by one thread, then read by any number at once.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "trie/domain_trie_core.hpp"

namespace vesk::trie {

template <class V>
class DomainTrie {
 public:
  using value_type = V;

  // insert adds `value` under `domain`, used unchanged (no trimming, no case
  // change), for one kind. The first value of a (domain, kind) pair stays;
  // a later one is dropped, as is any value given to a sealed trie. The
  // entry count does not change, and a trie whose entry count is 0 finds
  // nothing: fill tries through insert_pattern.
  void insert(std::string_view domain, V value, DomainEntryKind kind) {
    reserve_values(1);
    if (core_.insert(domain, kind) != 0) store(std::move(value));
  }

  // insert_pattern trims `pattern` of Unicode white space, replaces it by its
  // full Unicode lower-case form when it holds an ASCII capital or any
  // non-ASCII byte, and inserts it by its prefix: "+." the rest as one-level
  // and any-depth (entry count + 2), "*." one-level, "." any-depth, none the
  // whole text exact (entry count + 1). Returns true when the pattern named a
  // domain, also when earlier values kept their slots; false for an empty
  // pattern, a prefix with nothing after it, and on a sealed trie.
  bool insert_pattern(std::string_view pattern, V value) {
    reserve_values(2);
    const std::optional<uint32_t> fresh = core_.insert_pattern(pattern);
    if (!fresh) return false;
    if (*fresh == 2) store(value);
    if (*fresh != 0) store(std::move(value));
    return true;
  }

  // insert_suffix stores `value` as insert_pattern("+." + domain, value)
  // followed by insert_pattern(domain, value) would, walking the path once;
  // for a `domain` those would use unchanged (trimmed, lower-case, without a
  // "+.", "*." or "." prefix), which the caller ensures.
  void insert_suffix(std::string_view domain, V value) {
    reserve_values(3);
    for (uint32_t fresh = core_.insert_suffix(domain); fresh > 0; --fresh) store(value);
  }

  // reserve makes room for about `names` more names, for a builder that
  // knows how many it will insert; only a hint.
  void reserve(size_t names) {
    if (core_.is_sealed()) return;
    core_.reserve(names);
    if constexpr (kStoresValues) values_.reserve(values_.size() + names);
  }

  // seal turns the trie into its sealed form; nothing when already sealed.
  // Throws std::length_error past the limits of the sealed form (the trie
  // then stays in its building form).
  void seal(SealMode mode = SealMode::Compact) {
    if (core_.is_sealed()) return;
    const std::vector<uint32_t> order = core_.seal(mode);
    if constexpr (kStoresValues) {
      std::vector<V> sealed;
      sealed.reserve(order.size());
      for (uint32_t id : order) sealed.push_back(std::move(values_[id]));
      values_ = std::move(sealed);
    }
  }

  // search returns the value that applies to host `name` (white space
  // trimmed, trailing dots removed, ASCII letters compared ignoring case), or
  // null. The pointer stays valid until the trie is changed or sealed.
  const V* search(std::string_view name) const noexcept {
    const detail::DomainTrieCore::Hit hit = core_.search(name);
    if (!hit) return nullptr;
    if constexpr (kStoresValues)
      return &values_[core_.value_index(hit)];
    else
      return &kPresent;
  }

  // lookup_min returns the smallest value of all entries matching `name`
  // (trailing dots removed, no trimming, ASCII case ignored), for the rule
  // domain index, whose values are rule indexes.
  std::optional<uint32_t> lookup_min(std::string_view name) const noexcept
    requires std::same_as<V, uint32_t>
  {
    return core_.lookup_min(name, values_);
  }

  uint64_t entry_count() const noexcept { return core_.entry_count(); }
  bool is_sealed() const noexcept { return core_.is_sealed(); }
  detail::DomainTrieStats stats() const noexcept { return core_.stats(); }
  // core gives read access to the structure, for inspection and measurement.
  const detail::DomainTrieCore& core() const noexcept { return core_; }

 private:
  static constexpr bool kStoresValues =
      !(std::is_empty_v<V> && std::is_default_constructible_v<V>);
  static inline const V kPresent{};

  // reserve_values makes room before the core takes ids, so that storing
  // the values cannot fail half-way.
  void reserve_values(size_t extra) {
    if constexpr (kStoresValues) {
      if (values_.size() + extra > values_.capacity())
        values_.reserve(std::max(values_.capacity() * 2, values_.size() + extra));
    }
  }
  void store(V value) {
    if constexpr (kStoresValues) values_.push_back(std::move(value));
  }

  detail::DomainTrieCore core_;
  std::vector<V> values_;  // by value id; empty when !kStoresValues
};

// The operations under the system's names. The value parameter takes the
// trie's type, so `domain_trie_insert_pattern(rule_index, p, 7)` needs no cast.

template <class V>
void domain_trie_insert(DomainTrie<V>& trie, std::string_view domain, std::type_identity_t<V> value,
                        DomainEntryKind kind) {
  trie.insert(domain, std::move(value), kind);
}

template <class V>
bool domain_trie_insert_pattern(DomainTrie<V>& trie, std::string_view pattern,
                                std::type_identity_t<V> value) {
  return trie.insert_pattern(pattern, std::move(value));
}

template <class V>
void domain_trie_seal(DomainTrie<V>& trie, SealMode mode = SealMode::Compact) {
  trie.seal(mode);
}

template <class V>
const V* domain_trie_search(const DomainTrie<V>& trie, std::string_view name) noexcept {
  return trie.search(name);
}

inline std::optional<uint32_t> domain_trie_lookup_min(const DomainTrie<uint32_t>& trie,
                                                      std::string_view name) noexcept {
  return trie.lookup_min(name);
}

}  // namespace vesk::trie
