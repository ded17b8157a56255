// The user's choice of a selectable group: a name slot behind its own
// read-write lock (held only to copy or replace the name), and the store
// binding through which choices are persisted.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/short_text.hpp"
#include "proxy/group/selector_store.hpp"

namespace vesk::proxy {

// GroupStore: the selector store and the executor whose blocking pool
// writes it.
struct GroupStore {
  SelectorStorePtr store;
  boost::asio::any_io_executor executor;
};

class ChoiceSlot {
 public:
  std::optional<common::ShortText> get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(std::optional<common::ShortText> v) {
    std::unique_lock lock(mutex_);
    value_ = std::move(v);
  }
  // clear_if clears the slot only while it still holds `v`, so that a
  // choice made meanwhile is not lost.
  void clear_if(const common::ShortText& v) {
    std::unique_lock lock(mutex_);
    if (value_ == v) value_.reset();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<common::ShortText> value_;
};

// persist_choice writes `member` (empty for a cleared choice) for `group`
// when there is a store; the write runs on the blocking pool.
inline void persist_choice(const std::optional<GroupStore>& store, std::string_view group, std::string_view member) {
  if (store && store->store) (void)selector_store_set(store->store, store->executor, group, member);
}

// stored_choice: what the store holds for `group`, if there is a store.
inline std::optional<std::string> stored_choice(const std::optional<GroupStore>& store, std::string_view group) {
  if (!store || !store->store) return std::nullopt;
  return selector_store_get(*store->store, group);
}

}  // namespace vesk::proxy
