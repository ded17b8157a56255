// ReadyNotifier: the one-shot signal through which a slow-starting listener
// tells its starter that it is up (with a value of the listener's choosing),
// or why it is not. Exactly one result reaches the starter.
//
// The starter creates a oneshot channel of ReadyResult<T>, attaches the
// sender with with_ready_notifier, starts the listener's task and awaits the
// receiver.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "common/async/oneshot.hpp"

namespace vesk::listener {

// Delivered when an armed notifier is destroyed unused.
inline constexpr std::string_view kReadinessNotReached = "listener setup failed before reaching readiness";

// What the starter receives: the ready value, or the failure text.
template <class T>
using ReadyResult = std::expected<T, std::string>;

namespace detail {
// Logs the warning of a ready() call on a spent notifier.
void warn_ready_on_spent();
}  // namespace detail

// ReadyNotifier is armed while it holds the sender and spent once it has
// sent (or was moved from, or default-constructed). Not thread-safe: it lives
// inside one listener task.
template <class T>
class ReadyNotifier {
 public:
  using Sender = common::oneshot::Sender<ReadyResult<T>>;

  ReadyNotifier() = default;
  explicit ReadyNotifier(Sender tx) : tx_(std::move(tx)), armed_(true) {}
  ReadyNotifier(ReadyNotifier&& other) noexcept
      : tx_(std::move(other.tx_)), armed_(std::exchange(other.armed_, false)) {}
  // Assigning over an armed notifier drops it first: its starter gets the
  // failure.
  ReadyNotifier& operator=(ReadyNotifier&& other) noexcept {
    if (this != &other) {
      drop();
      tx_ = std::move(other.tx_);
      armed_ = std::exchange(other.armed_, false);
    }
    return *this;
  }
  ~ReadyNotifier() { drop(); }

  bool is_armed() const noexcept { return armed_; }

  // ready sends the success with `value` when armed; a starter that stopped
  // waiting makes the value drop silently. On a spent notifier it logs the
  // warning "ReadyNotifier::ready called but tx was already None" and drops
  // the value.
  void ready(T value) {
    if (!armed_) {
      detail::warn_ready_on_spent();
      return;
    }
    send(ReadyResult<T>(std::move(value)));
  }

  // fail sends the failure `message` when armed; otherwise drops it quietly.
  void fail(std::string message) {
    if (armed_) send(std::unexpected(std::move(message)));
  }

 private:
  void send(ReadyResult<T> result) {
    armed_ = false;
    Sender tx = std::move(tx_);
    (void)tx.send(std::move(result));
  }
  void drop() {
    if (armed_) send(std::unexpected(std::string(kReadinessNotReached)));
  }

  Sender tx_;
  bool armed_ = false;
};

// with_ready_notifier replaces the notifier `listener.ready_notifier` holds
// (an armed one delivers its failure) by one armed with `tx`, and returns the
// listener.
template <class Listener, class T>
Listener with_ready_notifier(Listener listener, common::oneshot::Sender<ReadyResult<T>> tx) {
  listener.ready_notifier = ReadyNotifier<T>(std::move(tx));
  return listener;
}

}  // namespace vesk::listener
