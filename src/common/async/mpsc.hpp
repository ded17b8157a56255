// mpsc: multi-producer, single-consumer queues of values between tasks, a
// bounded one with reserve-then-send and an unbounded one.
//
// Written on the waiting core of this folder rather than on Asio's
// concurrent_channel: that one has no slot reservations and no weak senders,
// and its close() discards the values still buffered.
#pragma once

#include <cassert>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/async/wait_queue.hpp"

namespace vesk::common::mpsc {

// Closed: the receiver closed the queue or is gone.
enum class SendError { Closed };

enum class TrySendErrorKind {
  Full,    // every slot is taken (bounded only)
  Closed,  // the receiver closed the queue or is gone
};

// TrySendError hands the value back.
template <class T>
struct TrySendError {
  TrySendErrorKind kind;
  T value;
};

enum class TryRecvError {
  Empty,         // nothing to take now
  Disconnected,  // nothing left and nothing more can come
};

namespace detail {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

template <class T>
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap), free(cap), recv_waiters(mutex), reserve_waiters(mutex) {}

  std::mutex mutex;
  std::deque<T> items;
  const std::size_t capacity;  // kUnbounded for the unbounded queue
  std::size_t free;            // slots neither filled nor reserved
  std::size_t senders = 1;     // strong senders
  std::size_t permits = 0;     // reserved slots not yet filled
  bool rx_closed = false;      // close() was called or the receiver is gone
  bool rx_alive = true;
  common::detail::WaitQueue recv_waiters;     // the receiver
  common::detail::WaitQueue reserve_waiters;  // senders waiting for a slot

  bool bounded() const { return capacity != kUnbounded; }

  // Nothing is left and nothing more can come: every sender is gone or the
  // receiver closed, and no reserved slot can still be filled.
  bool ended_locked() const { return items.empty() && permits == 0 && (senders == 0 || rx_closed); }

  // take_slot_locked reserves a free slot for a sender at the head.
  bool take_slot_locked() {
    if (rx_closed || free == 0 || !reserve_waiters.empty()) return false;
    --free;
    ++permits;
    return true;
  }

  // release_slot_locked returns a slot: to the first waiting sender, which
  // then holds it as a permit, or to the free ones.
  void release_slot_locked(common::detail::WakeList& wake) {
    if (!bounded()) return;
    if (!reserve_waiters.empty()) {
      ++permits;
      reserve_waiters.pop_front(wake, common::detail::Wake::Ready);
    } else {
      ++free;
    }
  }

  // push_locked stores a value (consuming a permit when `reserved`) and
  // wakes the receiver. Values sent after the receiver is gone are dropped
  // with the last of it, outside the lock.
  void push_locked(T&& value, bool reserved, common::detail::WakeList& wake) {
    if (reserved) --permits;
    if (rx_alive) items.push_back(std::move(value));
    recv_waiters.pop_all(wake, common::detail::Wake::Ready);
  }

  void close_locked(common::detail::WakeList& wake) {
    rx_closed = true;
    reserve_waiters.pop_all(wake, common::detail::Wake::Closed);
    recv_waiters.pop_all(wake, common::detail::Wake::Ready);
  }
};

// Handle counts one strong sender of a queue.
template <class T>
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<Shared<T>> s) noexcept : shared_(std::move(s)) {}
  Handle(const Handle& other) : shared_(other.shared_) {
    if (shared_) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
  }
  Handle& operator=(const Handle& other) {
    if (this != &other) *this = Handle(other);
    return *this;
  }
  Handle(Handle&&) noexcept = default;
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      drop();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Handle() { drop(); }

  const std::shared_ptr<Shared<T>>& shared() const noexcept { return shared_; }

  // upgrade counts a new strong sender while one still exists.
  static std::optional<Handle> upgrade(const std::shared_ptr<Shared<T>>& s) {
    if (!s) return std::nullopt;
    std::lock_guard lock(s->mutex);
    if (s->senders == 0) return std::nullopt;
    ++s->senders;
    return Handle(s);
  }

  bool is_closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->rx_closed;
  }

 private:
  void drop() {
    if (!shared_) return;
    auto shared = std::move(shared_);
    common::detail::WakeList wake;
    std::lock_guard lock(shared->mutex);
    if (--shared->senders == 0) shared->recv_waiters.pop_all(wake, common::detail::Wake::Ready);
  }

  std::shared_ptr<Shared<T>> shared_;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class UnboundedSender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);
template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel();

// Permit is one reserved slot of a bounded queue: send fills it without
// waiting, destroying it unused gives the slot back. While it lives, the
// receiver does not see the end of the queue.
template <class T>
class [[nodiscard]] Permit {
 public:
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Permit() { release(); }

  // send fills the slot. It cannot fail while the receiver lives (a close()
  // leaves reserved slots usable); once it is gone, the value is dropped.
  void send(T value) && {
    assert(shared_);
    auto shared = std::move(shared_);
    common::detail::WakeList wake;
    std::lock_guard lock(shared->mutex);
    shared->push_locked(std::move(value), true, wake);
  }

 private:
  friend class Sender<T>;
  explicit Permit(std::shared_ptr<detail::Shared<T>> s) noexcept : shared_(std::move(s)) {}

  void release() {
    if (!shared_) return;
    auto shared = std::move(shared_);
    common::detail::WakeList wake;
    std::lock_guard lock(shared->mutex);
    --shared->permits;
    shared->release_slot_locked(wake);
    if (shared->ended_locked()) shared->recv_waiters.pop_all(wake, common::detail::Wake::Ready);
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

// WeakSender refers to a queue without keeping it open: once the last strong
// sender is gone, upgrade fails and the receiver sees the end.
template <class T, class Strong>
class WeakSender {
 public:
  WeakSender() = default;
  std::optional<Strong> upgrade() const {
    auto handle = detail::Handle<T>::upgrade(shared_);
    if (!handle) return std::nullopt;
    return Strong(std::move(*handle));
  }

 private:
  friend Strong;
  explicit WeakSender(std::shared_ptr<detail::Shared<T>> s) noexcept : shared_(std::move(s)) {}
  std::shared_ptr<detail::Shared<T>> shared_;
};

// Sender puts values into a bounded queue; copies are further senders. The
// queue ends for the receiver when the last one is gone. Thread-safe.
//
// Reservations are granted in request order. A reserve() cancelled before its
// turn leaves the queue and holds no slot; one whose slot was already granted
// returns the permit, and the caller sees the cancellation at its next
// suspension (the permit then gives the slot back as it unwinds). A cancelled
// reserve or send throws boost::system::system_error(operation_aborted); the
// value of a cancelled send is dropped, so reserve first where that matters.
template <class T>
class Sender {
 public:
  Sender() = default;

  // reserve waits for a free slot; Closed when the receiver closed the queue
  // (also while waiting) or is gone.
  boost::asio::awaitable<std::expected<Permit<T>, SendError>> reserve() const {
    auto shared = handle_.shared();
    {
      std::lock_guard lock(shared->mutex);
      if (shared->rx_closed) co_return std::unexpected(SendError::Closed);
      if (shared->take_slot_locked()) co_return Permit<T>(shared);
    }
    common::detail::Waiter w;
    auto ready = [&] {
      if (shared->rx_closed) return common::detail::Wake::Closed;
      return shared->take_slot_locked() ? common::detail::Wake::Ready : common::detail::Wake::Pending;
    };
    switch (co_await common::detail::park(shared->reserve_waiters, w, ready)) {
      case common::detail::Wake::Ready:
        co_return Permit<T>(shared);
      case common::detail::Wake::Closed:
        co_return std::unexpected(SendError::Closed);
      default:
        common::detail::throw_cancelled();
    }
  }

  std::expected<Permit<T>, TrySendErrorKind> try_reserve() const {
    const auto& shared = handle_.shared();
    std::lock_guard lock(shared->mutex);
    if (shared->rx_closed) return std::unexpected(TrySendErrorKind::Closed);
    if (!shared->take_slot_locked()) return std::unexpected(TrySendErrorKind::Full);
    return Permit<T>(shared);
  }

  // send waits for a slot and fills it; the value comes back when the queue
  // is closed.
  boost::asio::awaitable<std::expected<void, T>> send(T value) const {
    auto permit = co_await reserve();
    if (!permit) co_return std::unexpected(std::move(value));
    std::move(*permit).send(std::move(value));
    co_return std::expected<void, T>{};
  }

  std::expected<void, TrySendError<T>> try_send(T value) const {
    auto permit = try_reserve();
    if (!permit) return std::unexpected(TrySendError<T>{permit.error(), std::move(value)});
    std::move(*permit).send(std::move(value));
    return {};
  }

  WeakSender<T, Sender> downgrade() const { return WeakSender<T, Sender>(handle_.shared()); }
  // is_closed: the receiver closed the queue or is gone; sends fail.
  bool is_closed() const { return handle_.is_closed(); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  friend class WeakSender<T, Sender>;
  explicit Sender(detail::Handle<T> h) noexcept : handle_(std::move(h)) {}
  detail::Handle<T> handle_;
};

// UnboundedSender puts values into an unbounded queue without waiting; the
// caller bounds what it sends by other means. Copies are further senders.
template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;

  // send stores the value; it comes back when the queue is closed.
  std::expected<void, T> send(T value) const {
    const auto& shared = handle_.shared();
    common::detail::WakeList wake;
    std::lock_guard lock(shared->mutex);
    if (shared->rx_closed) return std::unexpected(std::move(value));
    shared->push_locked(std::move(value), false, wake);
    return {};
  }

  WeakSender<T, UnboundedSender> downgrade() const { return WeakSender<T, UnboundedSender>(handle_.shared()); }
  bool is_closed() const { return handle_.is_closed(); }

 private:
  friend std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel<T>();
  friend class WeakSender<T, UnboundedSender>;
  explicit UnboundedSender(detail::Handle<T> h) noexcept : handle_(std::move(h)) {}
  detail::Handle<T> handle_;
};

template <class T>
using WeakBoundedSender = WeakSender<T, Sender<T>>;
template <class T>
using WeakUnboundedSender = WeakSender<T, UnboundedSender<T>>;

// Receiver takes values in the order they were sent. Destroying it closes the
// queue and drops what is left.
//
// A recv() cancelled before a value came throws
// boost::system::system_error(operation_aborted) and takes nothing; one woken
// by a value returns it (the caller sees the cancellation at its next
// suspension). Either way no value is lost.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // recv waits for the next value; nullopt at the end: every sender is gone
  // (or the queue was closed) and nothing is left.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto shared = shared_;
    for (;;) {
      {
        common::detail::WakeList wake;
        std::lock_guard lock(shared->mutex);
        if (auto v = take_locked(*shared, wake)) co_return v;
        if (shared->ended_locked()) co_return std::nullopt;
      }
      common::detail::Waiter w;
      auto ready = [&] {
        return !shared->items.empty() || shared->ended_locked() ? common::detail::Wake::Ready
                                                                : common::detail::Wake::Pending;
      };
      if (co_await common::detail::park(shared->recv_waiters, w, ready) == common::detail::Wake::Cancelled)
        common::detail::throw_cancelled();
    }
  }

  std::expected<T, TryRecvError> try_recv() {
    common::detail::WakeList wake;
    std::lock_guard lock(shared_->mutex);
    if (auto v = take_locked(*shared_, wake)) return std::move(*v);
    return std::unexpected(shared_->ended_locked() ? TryRecvError::Disconnected : TryRecvError::Empty);
  }

  // close refuses later sends and reservations (and fails those waiting);
  // values already sent and slots already reserved can still be received.
  void close() {
    common::detail::WakeList wake;
    std::lock_guard lock(shared_->mutex);
    shared_->close_locked(wake);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  friend std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) noexcept : shared_(std::move(s)) {}

  static std::optional<T> take_locked(detail::Shared<T>& s, common::detail::WakeList& wake) {
    if (s.items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.items.front()));
    s.items.pop_front();
    s.release_slot_locked(wake);
    return v;
  }

  void drop() {
    if (!shared_) return;
    auto shared = std::move(shared_);
    std::deque<T> left;  // destroyed after the lock
    common::detail::WakeList wake;
    std::lock_guard lock(shared->mutex);
    shared->close_locked(wake);
    shared->rx_alive = false;
    left.swap(shared->items);
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

// channel makes a bounded queue of `capacity` (>= 1) slots.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  assert(capacity >= 1 && capacity != detail::kUnbounded);
  auto shared = std::make_shared<detail::Shared<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(detail::Handle<T>(shared)), Receiver<T>(shared)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto shared = std::make_shared<detail::Shared<T>>(detail::kUnbounded);
  return {UnboundedSender<T>(detail::Handle<T>(shared)), Receiver<T>(shared)};
}

}  // namespace vesk::common::mpsc
