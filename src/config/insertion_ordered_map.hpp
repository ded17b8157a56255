// InsertionOrderedMap: a map from text keys to values that walks its entries
// in the order they were first inserted, and compares equal to another map
// holding the same entries in any order.
//
// The configuration keeps its maps in file order so that everything built
// from them (and the file written back) comes out in a fixed, reproducible
// order, while two configurations that differ only in the order of a map's
// entries still compare equal (the reload decides from that comparison).
//
// Lookups are hashed. Iteration yields std::pair<std::string, T>; changing a
// key through an iterator is a programming error. erase keeps the order of
// the remaining entries and is linear in the map's size.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk::config {

template <class T>
class InsertionOrderedMap {
 public:
  using key_type = std::string;
  using mapped_type = T;
  using value_type = std::pair<std::string, T>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  InsertionOrderedMap() = default;
  // A later entry for a key already given replaces the earlier value and
  // keeps its position.
  InsertionOrderedMap(std::initializer_list<value_type> init) {
    for (const value_type& e : init) insert_or_assign(e.first, e.second);
  }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }

  iterator find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(it->second);
  }
  const_iterator find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(it->second);
  }
  bool contains(std::string_view key) const { return index_.find(key) != index_.end(); }
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }

  // at throws std::out_of_range for a missing key.
  T& at(std::string_view key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("InsertionOrderedMap::at");
    return it->second;
  }
  const T& at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("InsertionOrderedMap::at");
    return it->second;
  }

  // try_emplace appends (key, T(args...)) unless the key is present; the
  // bool tells whether it appended.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string key, Args&&... args) {
    if (auto it = find(key); it != end()) return {it, false};
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    return {entries_.end() - 1, true};
  }

  // insert_or_assign replaces the value of a present key in place, or
  // appends a new entry.
  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string key, V&& value) {
    auto [it, added] = try_emplace(std::move(key), std::forward<V>(value));
    if (!added) it->second = std::forward<V>(value);
    return {it, added};
  }

  T& operator[](std::string key) { return try_emplace(std::move(key)).first->second; }

  // erase removes the key's entry; the others keep their order.
  std::size_t erase(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return 0;
    std::size_t at = it->second;
    index_.erase(it);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    for (auto& [k, i] : index_)
      if (i > at) --i;
    return 1;
  }

  void clear() noexcept {
    entries_.clear();
    index_.clear();
  }

  // Equal when both hold the same keys with equal values, in any order.
  friend bool operator==(const InsertionOrderedMap& a, const InsertionOrderedMap& b) {
    if (a.size() != b.size()) return false;
    for (const value_type& e : a.entries_) {
      auto it = b.find(e.first);
      if (it == b.end() || !(it->second == e.second)) return false;
    }
    return true;
  }

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };

  std::vector<value_type> entries_;
  // key -> position in entries_
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

}  // namespace vesk::config
