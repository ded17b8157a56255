#include "common/async/notify.hpp"

#include <cassert>

namespace asio = boost::asio;

namespace vesk::common {

Notify::Notify() : waiters_(mutex_) {}

Notify::~Notify() { assert(waiters_.empty()); }

asio::awaitable<void> Notify::notified() {
  {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      co_return;
    }
  }
  detail::Waiter w;
  auto ready = [&] {
    if (!permit_) return detail::Wake::Pending;
    permit_ = false;
    return detail::Wake::Ready;
  };
  detail::Wake wake = co_await detail::park(waiters_, w, ready);
  if (wake == detail::Wake::Cancelled) detail::throw_cancelled();
}

void Notify::notify_one() {
  detail::WakeList wake;
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    permit_ = true;
  } else {
    waiters_.pop_front(wake, detail::Wake::Ready);
  }
}

void Notify::notify_waiters() {
  detail::WakeList wake;
  std::lock_guard lock(mutex_);
  waiters_.pop_all(wake, detail::Wake::Ready);
}

}  // namespace vesk::common
