// NaiveDomainMatcher: a reference model of DomainTrie written from the rules
// alone: a flat list of stored patterns, each name compared against every
// pattern as text. Slow on purpose; the trie's tests and fuzz target compare
// both forms of the trie against it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unicode_text.hpp"
#include "trie/domain_trie.hpp"

namespace vesk::test {

class NaiveDomainMatcher {
 public:
  using Kind = trie::DomainEntryKind;

  void insert(std::string_view domain, uint32_t value, Kind kind) {
    add(std::string(domain), value, kind);
  }

  bool insert_pattern(std::string_view pattern, uint32_t value) {
    std::string text(common::trim_white_space(pattern));
    const bool lower = std::any_of(text.begin(), text.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b >= 0x80 || (b >= 'A' && b <= 'Z');
    });
    if (lower) text = common::to_lower_full(text);
    if (text.empty()) return false;
    if (text.starts_with("+.")) {
      if (text.size() == 2) return false;
      add(text.substr(2), value, Kind::OneLevel);
      add(text.substr(2), value, Kind::AnyDepth);
      entry_count_ += 2;
    } else if (text.starts_with("*.")) {
      if (text.size() == 2) return false;
      add(text.substr(2), value, Kind::OneLevel);
      ++entry_count_;
    } else if (text.starts_with(".")) {
      if (text.size() == 1) return false;
      add(text.substr(1), value, Kind::AnyDepth);
      ++entry_count_;
    } else {
      add(text, value, Kind::Exact);
      ++entry_count_;
    }
    return true;
  }

  uint64_t entry_count() const { return entry_count_; }

  // search: an exact entry equal to the name wins; otherwise the matching
  // wildcard with the most labels, one-level before any-depth.
  std::optional<uint32_t> search(std::string_view name) const {
    if (entry_count_ == 0) return std::nullopt;
    const std::string n = prepare(common::trim_white_space(name));
    if (n.empty()) return std::nullopt;
    const Entry* best = nullptr;
    for (const Entry& e : entries_) {
      if (!matches(e, n)) continue;
      if (e.kind == Kind::Exact) return e.value;
      if (best == nullptr || rank(e) > rank(*best)) best = &e;
    }
    if (best == nullptr) return std::nullopt;
    return best->value;
  }

  // lookup_min: the smallest value of every matching entry.
  std::optional<uint32_t> lookup_min(std::string_view name) const {
    if (entry_count_ == 0) return std::nullopt;
    const std::string n = prepare(name);
    if (n.empty()) return std::nullopt;
    std::optional<uint32_t> best;
    for (const Entry& e : entries_)
      if (matches(e, n) && (!best || e.value < *best)) best = e.value;
    return best;
  }

 private:
  struct Entry {
    std::string domain;
    uint32_t value;
    Kind kind;
  };

  // Only the first value of a (domain, kind) pair is kept.
  void add(std::string domain, uint32_t value, Kind kind) {
    for (const Entry& e : entries_)
      if (e.kind == kind && e.domain == domain) return;
    entries_.push_back({std::move(domain), value, kind});
  }

  static std::string prepare(std::string_view name) {
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::string n(name);
    for (char& c : n)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return n;
  }

  // A wildcard entry for domain D matches X + "." + D; one-level wants X
  // without a dot (X may be empty: an empty label is a label).
  static bool matches(const Entry& e, const std::string& n) {
    if (e.kind == Kind::Exact) return n == e.domain;
    const std::string tail = "." + e.domain;
    if (!n.ends_with(tail)) return false;
    if (e.kind == Kind::AnyDepth) return true;
    return n.find('.') == n.size() - tail.size();
  }

  static size_t rank(const Entry& e) {
    const size_t labels = static_cast<size_t>(std::count(e.domain.begin(), e.domain.end(), '.')) + 1;
    return labels * 2 + (e.kind == Kind::OneLevel ? 1 : 0);
  }

  std::vector<Entry> entries_;
  uint64_t entry_count_ = 0;
};

}  // namespace vesk::test
