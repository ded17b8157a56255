// broadcast: a bounded multi-sender, multi-receiver channel in which every
// receiver sees every value sent after it subscribed, unless it falls behind.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/wait_queue.hpp"

namespace vesk::common::broadcast {

enum class RecvErrorKind {
  Closed,  // every sender is gone and nothing is left to read
  Lagged,  // the receiver fell behind; `skipped` values were lost
  Empty,   // try_recv only: nothing to read now
};

struct RecvError {
  RecvErrorKind kind;
  // The number of values the receiver missed (Lagged only).
  std::uint64_t skipped = 0;

  friend bool operator==(const RecvError&, const RecvError&) = default;
};

namespace detail {

template <class T>
struct Shared {
  explicit Shared(std::size_t cap) : ring(cap), waiters(mutex) {}

  std::mutex mutex;
  // Value with sequence number s sits at ring[s % ring.size()]; the ring holds
  // the sequences [next - min(next, capacity), next).
  std::vector<std::optional<T>> ring;
  std::uint64_t next = 0;
  std::size_t senders = 1;
  // Read without the lock by receiver_count(); written under it.
  std::atomic<std::size_t> receivers{0};
  common::detail::WaitQueue waiters;

  std::uint64_t oldest() const { return next > ring.size() ? next - ring.size() : 0; }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

// Receiver: reads values in order. A receiver more than `capacity` values
// behind loses the oldest ones: its next recv reports Lagged with the number
// skipped, and the one after returns the oldest value still held.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), pos_(other.pos_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      detach();
      shared_ = std::move(other.shared_);
      pos_ = other.pos_;
    }
    return *this;
  }
  ~Receiver() { detach(); }

  // resubscribe makes a new receiver that starts with the next value sent.
  Receiver resubscribe() const { return Receiver(shared_); }

  // recv returns the next value (a copy), Lagged once after values were
  // lost, or Closed when every sender is gone and everything was read. A
  // cancelled recv throws system_error(operation_aborted) and consumes
  // nothing.
  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    auto shared = shared_;
    auto* self = this;
    for (;;) {
      {
        std::lock_guard lock(shared->mutex);
        auto got = self->take_locked();
        if (got || got.error().kind != RecvErrorKind::Empty) co_return got;
      }
      common::detail::Waiter w;
      auto ready = [&] {
        return self->pos_ < shared->next || shared->senders == 0 ? common::detail::Wake::Ready
                                                                 : common::detail::Wake::Pending;
      };
      common::detail::Wake wake = co_await common::detail::park(shared->waiters, w, ready);
      if (wake == common::detail::Wake::Cancelled)
        common::detail::throw_cancelled();
    }
  }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(shared_->mutex);
    return take_locked();
  }

 private:
  friend class Sender<T>;
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);

  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : shared_(std::move(s)) {
    std::lock_guard lock(shared_->mutex);
    pos_ = shared_->next;
    shared_->receivers.fetch_add(1, std::memory_order_relaxed);
  }

  std::expected<T, RecvError> take_locked() {
    auto& s = *shared_;
    std::uint64_t oldest = s.oldest();
    if (pos_ < oldest) {
      std::uint64_t skipped = oldest - pos_;
      pos_ = oldest;
      return std::unexpected(RecvError{RecvErrorKind::Lagged, skipped});
    }
    if (pos_ < s.next) {
      T value = *s.ring[pos_ % s.ring.size()];
      ++pos_;
      return value;
    }
    if (s.senders == 0) return std::unexpected(RecvError{RecvErrorKind::Closed});
    return std::unexpected(RecvError{RecvErrorKind::Empty});
  }

  void detach() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->receivers.fetch_sub(1, std::memory_order_relaxed);
  }

  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t pos_ = 0;
};

// Sender: copies are further senders; the channel closes when the last one
// is destroyed.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // send stores `value` for every current receiver (overwriting the oldest
  // when full) and returns how many receivers there are; with none the value
  // is handed back and not stored.
  std::expected<std::size_t, T> send(T value) {
    common::detail::WakeList wake;
    std::lock_guard lock(shared_->mutex);
    std::size_t receivers = shared_->receivers.load(std::memory_order_relaxed);
    if (receivers == 0) return std::unexpected(std::move(value));
    auto& s = *shared_;
    s.ring[s.next % s.ring.size()] = std::move(value);
    ++s.next;
    s.waiters.pop_all(wake, common::detail::Wake::Ready);
    return receivers;
  }

  Receiver<T> subscribe() const { return Receiver<T>(shared_); }

  // receiver_count is one atomic load: cheap enough for a per-event test.
  std::size_t receiver_count() const noexcept {
    return shared_->receivers.load(std::memory_order_relaxed);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : shared_(std::move(s)) {}

  void drop() {
    if (!shared_) return;
    common::detail::WakeList wake;
    std::lock_guard lock(shared_->mutex);
    if (--shared_->senders == 0) shared_->waiters.pop_all(wake, common::detail::Wake::Ready);
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

// channel makes a channel holding up to `capacity` (>= 1) values.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  assert(capacity >= 1);
  auto shared = std::make_shared<detail::Shared<T>>(std::max<std::size_t>(capacity, 1));
  Sender<T> tx(shared);
  Receiver<T> rx(shared);
  return {std::move(tx), std::move(rx)};
}

}  // namespace vesk::common::broadcast
