#include "common/async/event.hpp"

namespace asio = boost::asio;

namespace vesk::common {

Event::Event() : waiters_(mutex_) {}

Event::~Event() = default;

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
  // Cancelled, or Closed: the Event is gone.
  if (co_await detail::park(waiters_, w, ready) != detail::Wake::Ready) detail::throw_cancelled();
}

}  // namespace vesk::common
