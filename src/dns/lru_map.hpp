// LruMap: a hash map that keeps its entries in recency order, for bounded
// tables that drop their least recently used entry. Every operation is
// constant time on average. Not thread-safe; the owner locks.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vesk::dns {

// Hash and KeyEqual may be transparent, so that a std::string-keyed map is
// searched with a std::string_view.
template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class LruMap {
 public:
  using Entry = std::pair<K, V>;

  std::size_t size() const noexcept { return index_.size(); }
  bool empty() const noexcept { return index_.empty(); }
  void clear() noexcept {
    index_.clear();
    order_.clear();
  }

  // get: the value, marked most recently used; null when absent. The pointer
  // lives until the entry is removed.
  template <class Q>
  V* get(const Q& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  // peek: the value without touching the recency order.
  template <class Q>
  const V* peek(const Q& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  template <class Q>
  bool contains(const Q& key) const {
    return index_.find(key) != index_.end();
  }

  // put inserts or replaces the entry and makes it the most recently used.
  void put(K key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(std::move(key), std::move(value));
    try {
      index_.emplace(order_.front().first, order_.begin());
    } catch (...) {
      order_.pop_front();
      throw;
    }
  }

  // remove takes the entry out and returns its value.
  template <class Q>
  std::optional<V> remove(const Q& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    auto node = it->second;
    index_.erase(it);
    std::optional<V> value(std::move(node->second));
    order_.erase(node);
    return value;
  }

  // pop_lru takes out the least recently used entry.
  std::optional<Entry> pop_lru() {
    if (order_.empty()) return std::nullopt;
    index_.erase(order_.back().first);
    std::optional<Entry> e(std::move(order_.back()));
    order_.pop_back();
    return e;
  }

  // erase_if removes every entry for which pred(key, value) holds, keeping
  // the order of the rest; returns how many went.
  template <class F>
  std::size_t erase_if(F&& pred) {
    std::size_t removed = 0;
    for (auto it = order_.begin(); it != order_.end();) {
      if (pred(std::as_const(it->first), std::as_const(it->second))) {
        index_.erase(it->first);
        it = order_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return removed;
  }

  // for_each_entry visits (key, value) from most to least recently used.
  template <class F>
  void for_each_entry(F&& f) const {
    for (const auto& [k, v] : order_) f(k, v);
  }

 private:
  using Order = std::list<Entry>;
  Order order_;  // front = most recently used
  std::unordered_map<K, typename Order::iterator, Hash, KeyEqual> index_;
};

// Transparent hashing for std::string keys.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace vesk::dns
