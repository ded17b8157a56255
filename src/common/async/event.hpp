// Event: a flag that is set once and then stays set, with coroutines that
// wait for it. Connection close signals and teardown reports use it.
#pragma once

#include <atomic>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "common/async/wait_queue.hpp"

namespace vesk::common {

// set wakes every waiter and makes every later wait() complete at once.
// Thread-safe. A wait() cancelled before the flag was set throws
// boost::system::system_error(operation_aborted); one already woken returns
// normally. Destroying an Event wakes the coroutines still waiting with that
// error too.
class Event {
 public:
  Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  void set();
  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }
  boost::asio::awaitable<void> wait();
  // wait_unless_cancelled is wait() for a waiter that is cancelled as a rule
  // (the loser of a race): true once the flag is set; false, rather than
  // the error, when the wait was cancelled first or the Event destroyed.
  boost::asio::awaitable<bool> wait_unless_cancelled();

 private:
  std::mutex mutex_;
  std::atomic<bool> set_{false};
  detail::WaitQueue waiters_;
};

}  // namespace vesk::common
