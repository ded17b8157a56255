/*
 * Wakes queued coroutines, or keeps a single wake-up in a flag when notify_one() finds none
 * queued.
 */
#include "common/async/notify.hpp"

namespace asio = boost::asio;

namespace vesk::common {

Notify::Notify() : waiters_(mutex_) {}

Notify::~Notify() = default;

asio::awaitable<void> Notify::notified() {
  {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      co_return;
    }
  }
  detail::Waiter w;
  // A notify_one() since the block above may have stored the permit; clearing it here keeps it
  // from also releasing a later call.
  auto ready = [&] {
    if (!permit_) return detail::Wake::Pending;
    permit_ = false;
    return detail::Wake::Ready;
  };
  // Cancelled, or Closed: the Notify is gone.
  if (co_await detail::park(waiters_, w, ready) != detail::Wake::Ready) detail::throw_cancelled();
}

void Notify::notify_one() {
  detail::WakeList wake;
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    // Two calls with nobody waiting still let only one notified() through.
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
