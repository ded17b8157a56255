#include "common/async/event.hpp"

#include <cassert>

namespace asio = boost::asio;

namespace vesk::common {

Event::Event() : waiters_(mutex_) {}

Event::~Event() { assert(waiters_.empty()); }

void Event::set() {
  detail::WakeList wake;
  std::lock_guard lock(mutex_);
  set_.store(true, std::memory_order_release);
  waiters_.pop_all(wake, detail::Wake::Ready);
}

asio::awaitable<void> Event::wait() {
  if (is_set()) co_return;
  detail::Waiter w;
  auto ready = [&] { return set_.load(std::memory_order_relaxed) ? detail::Wake::Ready : detail::Wake::Pending; };
  detail::Wake wake = co_await detail::park(waiters_, w, ready);
  if (wake == detail::Wake::Cancelled) detail::throw_cancelled();
}

}  // namespace vesk::common
