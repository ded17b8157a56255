/*
 * A one-way flag plus a queue of coroutines that set() empties after raising it.
 */
#include "common/async/event.hpp"

namespace asio = boost::asio;

namespace vesk::common {

Event::Event() : waiters_(mutex_) {}

Event::~Event() = default;

void Event::set() {
  // Declared before the lock, so destroyed after the mutex is released.
  detail::WakeList wake;
  std::lock_guard lock(mutex_);
  set_.store(true, std::memory_order_release);
  waiters_.pop_all(wake, detail::Wake::Ready);
}

asio::awaitable<void> Event::wait() {
  auto wait = wait_unless_cancelled();
  const bool set = co_await std::move(wait);
  if (!set) detail::throw_cancelled();
}

asio::awaitable<bool> Event::wait_unless_cancelled() {
  if (is_set()) co_return true;
  detail::Waiter w;
  // Checks again: set() may have run since the test above, when this waiter was not yet queued.
  auto ready = [&] { return set_.load(std::memory_order_relaxed) ? detail::Wake::Ready : detail::Wake::Pending; };
  // Cancelled, or Closed: the Event is gone.
  const detail::Wake woke = co_await detail::park(waiters_, w, ready);
  co_return woke == detail::Wake::Ready;
}

}  // namespace vesk::common
