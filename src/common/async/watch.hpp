// watch: a single-value channel whose receivers see the latest value and
// wait for changes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/async/wait_queue.hpp"

namespace vesk::common::watch {

// RecvError: the sender is gone and no unseen value remains.
enum class RecvError { Closed };

namespace detail {

template <class T>
struct Shared {
  explicit Shared(T v) : value(std::move(v)), waiters(mutex) {}

  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  common::detail::WaitQueue waiters;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial);

// Receiver: copies are independent receivers that start with the copied
// one's view of what was seen. Values are read as copies (borrow), so T is
// meant to be cheap to copy (a snapshot behind a shared_ptr, a small record).
template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : shared_(other.shared_), seen_(other.seen_) { attach(); }
  Receiver& operator=(const Receiver& other) {
    if (this != &other) {
      detach();
      shared_ = other.shared_;
      seen_ = other.seen_;
      attach();
    }
    return *this;
  }
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), seen_(other.seen_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      detach();
      shared_ = std::move(other.shared_);
      seen_ = other.seen_;
    }
    return *this;
  }
  ~Receiver() { detach(); }

  // borrow returns the current value without marking it seen.
  T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }
  // borrow_and_update returns the current value and marks it seen.
  T borrow_and_update() {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
    return shared_->value;
  }

  // has_changed: a value newer than the last seen one exists; Closed when the
  // sender is gone.
  std::expected<bool, RecvError> has_changed() const {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->sender_alive) return std::unexpected(RecvError::Closed);
    return shared_->version != seen_;
  }

  // changed waits for a value newer than the last seen one and marks it seen
  // (read it with borrow). Closed when the sender is gone and nothing unseen
  // remains. A cancelled changed() throws system_error(operation_aborted) and
  // marks nothing seen.
  boost::asio::awaitable<std::expected<void, RecvError>> changed() {
    auto shared = shared_;
    auto* self = this;
    for (;;) {
      {
        std::lock_guard lock(shared->mutex);
        if (shared->version != self->seen_) {
          self->seen_ = shared->version;
          co_return std::expected<void, RecvError>{};
        }
        if (!shared->sender_alive) co_return std::unexpected(RecvError::Closed);
      }
      common::detail::Waiter w;
      auto ready = [&] {
        return shared->version != self->seen_ || !shared->sender_alive ? common::detail::Wake::Ready
                                                                      : common::detail::Wake::Pending;
      };
      common::detail::Wake wake = co_await common::detail::park(shared->waiters, w, ready);
      if (wake == common::detail::Wake::Cancelled)
        common::detail::throw_cancelled();
    }
  }

 private:
  friend class Sender<T>;
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(T);
  Receiver(std::shared_ptr<detail::Shared<T>> s, std::uint64_t seen) : shared_(std::move(s)), seen_(seen) {
    attach();
  }

  void attach() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
  }
  void detach() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    --shared_->receivers;
  }

  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t seen_;
};

// Sender owns the value; dropping it closes the channel.
template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // send stores `value` and wakes the receivers; when no receiver exists the
  // value is handed back and nothing changes.
  std::expected<void, T> send(T value) {
    common::detail::WakeList wake;
    std::lock_guard lock(shared_->mutex);
    if (shared_->receivers == 0) return std::unexpected(std::move(value));
    shared_->value = std::move(value);
    bump_locked(wake);
    return {};
  }

  // send_replace stores `value` whether or not a receiver exists and returns
  // the previous one.
  T send_replace(T value) {
    common::detail::WakeList wake;
    std::lock_guard lock(shared_->mutex);
    std::swap(shared_->value, value);
    bump_locked(wake);
    return value;
  }

  // send_modify changes the value in place with `f(T&)` (under the channel's
  // lock: keep it short, never suspend) and wakes the receivers.
  template <class F>
  void send_modify(F&& f) {
    common::detail::WakeList wake;
    std::lock_guard lock(shared_->mutex);
    std::forward<F>(f)(shared_->value);
    bump_locked(wake);
  }

  T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  // subscribe makes a receiver that has seen the current value.
  Receiver<T> subscribe() const {
    std::uint64_t version;
    {
      std::lock_guard lock(shared_->mutex);
      version = shared_->version;
    }
    return Receiver<T>(shared_, version);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(T);
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : shared_(std::move(s)) {}

  void bump_locked(common::detail::WakeList& wake) {
    ++shared_->version;
    shared_->waiters.pop_all(wake, common::detail::Wake::Ready);
  }

  void drop() {
    if (!shared_) return;
    common::detail::WakeList wake;
    std::lock_guard lock(shared_->mutex);
    shared_->sender_alive = false;
    shared_->waiters.pop_all(wake, common::detail::Wake::Ready);
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

// channel returns a sender holding `initial` and a receiver that has seen it.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto shared = std::make_shared<detail::Shared<T>>(std::move(initial));
  return {Sender<T>(shared), Receiver<T>(shared, 0)};
}

}  // namespace vesk::common::watch
