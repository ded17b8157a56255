// oneshot: a channel that carries a single value from one sender to one
// receiver.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/async/wait_queue.hpp"

namespace vesk::common::oneshot {

// RecvError: the sender was dropped without sending.
enum class RecvError { Closed };
enum class TryRecvError { Empty, Closed };

namespace detail {

template <class T>
struct Shared {
  Shared() : waiters(mutex) {}

  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  common::detail::WaitQueue waiters;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

// Sender sends at most once; dropping it unsent closes the channel.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // send delivers `value`, or hands it back when the receiver is gone (or
  // this sender was already used).
  std::expected<void, T> send(T value) {
    if (!shared_) return std::unexpected(std::move(value));
    auto shared = std::move(shared_);
    common::detail::WakeList wake;
    std::lock_guard lock(shared->mutex);
    shared->sender_alive = false;
    if (!shared->receiver_alive) return std::unexpected(std::move(value));
    shared->value.emplace(std::move(value));
    shared->waiters.pop_all(wake, common::detail::Wake::Ready);
    return {};
  }

  // is_closed: the receiver is gone (or closed), a send would fail.
  bool is_closed() const {
    if (!shared_) return true;
    std::lock_guard lock(shared_->mutex);
    return !shared_->receiver_alive;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : shared_(std::move(s)) {}

  void drop() {
    if (!shared_) return;
    auto shared = std::move(shared_);
    common::detail::WakeList wake;
    std::lock_guard lock(shared->mutex);
    shared->sender_alive = false;
    shared->waiters.pop_all(wake, common::detail::Wake::Ready);
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

// Receiver takes the value once.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // recv waits for the value; Closed when the sender is dropped without one
  // (or the value was already taken). A recv cancelled before the value came
  // throws system_error(operation_aborted) and leaves the value for a later
  // recv; once woken by the value it returns it.
  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    auto shared = shared_;
    if (!shared) co_return std::unexpected(RecvError::Closed);
    {
      std::lock_guard lock(shared->mutex);
      if (auto v = take_locked(*shared)) co_return std::move(*v);
      if (!shared->sender_alive) co_return std::unexpected(RecvError::Closed);
    }
    common::detail::Waiter w;
    auto ready = [&] {
      return shared->value || !shared->sender_alive ? common::detail::Wake::Ready
                                                    : common::detail::Wake::Pending;
    };
    common::detail::Wake wake = co_await common::detail::park(shared->waiters, w, ready);
    if (wake == common::detail::Wake::Cancelled)
      common::detail::throw_cancelled();
    std::lock_guard lock(shared->mutex);
    if (auto v = take_locked(*shared)) co_return std::move(*v);
    co_return std::unexpected(RecvError::Closed);
  }

  std::expected<T, TryRecvError> try_recv() {
    if (!shared_) return std::unexpected(TryRecvError::Closed);
    std::lock_guard lock(shared_->mutex);
    if (auto v = take_locked(*shared_)) return std::move(*v);
    return std::unexpected(shared_->sender_alive ? TryRecvError::Empty : TryRecvError::Closed);
  }

  // close refuses a later send; a value already sent can still be taken with
  // try_recv until the receiver is destroyed.
  void close() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : shared_(std::move(s)) {}

  static std::optional<T> take_locked(detail::Shared<T>& s) {
    std::optional<T> out;
    out.swap(s.value);
    return out;
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto shared = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace vesk::common::oneshot
