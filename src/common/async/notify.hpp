// Notify: wakes coroutines waiting for an event that carries no value.
#pragma once

#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "common/async/wait_queue.hpp"

namespace vesk::common {

// Notify follows the usual two-call contract:
// - notify_one wakes the longest waiting coroutine, or, when none waits,
//   stores one permit that the next notified() consumes at once (permits do
//   not accumulate);
// - notify_waiters wakes every coroutine waiting now and stores nothing.
// Thread-safe. A notified() cancelled before its wake-up leaves the queue and
// consumes nothing; one already woken returns normally (the notification is
// not lost) and the caller sees the cancellation at its next suspension. A
// cancelled notified() throws boost::system::system_error(operation_aborted).
//
// Destroying a Notify wakes the coroutines still waiting with that error too.
class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  boost::asio::awaitable<void> notified();
  void notify_one();
  void notify_waiters();

 private:
  std::mutex mutex_;
  bool permit_ = false;
  detail::WaitQueue waiters_;
};

}  // namespace vesk::common
