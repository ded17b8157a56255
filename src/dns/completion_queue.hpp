// CompletionQueue: the results of concurrently run exchanges in the order
// they complete, for the coroutine that races them.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "common/async/notify.hpp"

namespace vesk::dns {

template <class T>
class CompletionQueue {
 public:
  // push records the result of exchange `index` and wakes the waiter.
  void push(std::size_t index, T result) {
    {
      std::lock_guard lock(mu_);
      done_.emplace_back(index, std::move(result));
    }
    ready_.notify_one();
  }
  // take: every result pushed since the last take, oldest first.
  std::deque<std::pair<std::size_t, T>> take() {
    std::lock_guard lock(mu_);
    return std::exchange(done_, {});
  }
  // ready: notified once per push (a push before the wait is not lost).
  common::Notify& ready() noexcept { return ready_; }

 private:
  std::mutex mu_;
  std::deque<std::pair<std::size_t, T>> done_;
  common::Notify ready_;
};

}  // namespace vesk::dns
