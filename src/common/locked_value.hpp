// LockedValue: one value replaced whole, shared between readers that copy it
// out (for a pointer, one more reference) and a writer that swaps in the
// next. The lock is held only for the copy or the swap.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vesk::common {

template <class T>
class LockedValue {
 public:
  LockedValue() = default;
  explicit LockedValue(T value) : value_(std::move(value)) {}

  T load() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  // store installs `value` and returns the previous one, for the caller to
  // release outside the lock.
  T store(T value) {
    std::unique_lock lock(mutex_);
    std::swap(value_, value);
    return value;
  }
  // with calls f(const T&) under the read lock.
  template <class F>
  decltype(auto) with(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace vesk::common
