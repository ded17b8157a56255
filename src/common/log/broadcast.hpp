// LogBroadcast: the multi-receiver channel that carries log events to the
// control API's log stream. It holds the last 128 records; a receiver that
// falls further behind loses the oldest and is told how many it missed.
//
// Safe for any number of concurrent senders and receivers. Receivers are
// meant for asynchronous consumers: async_wait registers a one-shot hook that
// fires when a record is ready, which an executor-based adapter turns into an
// awaitable receive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "common/log/record.hpp"

namespace vesk::common::log {

inline constexpr std::size_t kLogBroadcastCapacity = 128;

class LogReceiver;

class LogBroadcast {
 public:
  // create builds a channel with room for `capacity` records (at least 1).
  static std::shared_ptr<LogBroadcast> create(std::size_t capacity = kLogBroadcastCapacity);

  // subscribe returns a receiver that sees every record sent from now on.
  LogReceiver subscribe();

  // send publishes `record` to every receiver. Returns false, dropping the
  // record, when no receiver is subscribed.
  bool send(LogRecord record);

  // receiver_count is the number of live receivers; one relaxed load.
  std::size_t receiver_count() const noexcept {
    return receivers_->load(std::memory_order_relaxed);
  }

  LogBroadcast(const LogBroadcast&) = delete;
  LogBroadcast& operator=(const LogBroadcast&) = delete;
  ~LogBroadcast();

 private:
  struct State;
  friend class LogReceiver;
  explicit LogBroadcast(std::size_t capacity);

  std::shared_ptr<State> state_;
  const std::atomic<std::size_t>* receivers_;  // lives in *state_
};

// Why try_recv returned no record. Lagged: the receiver fell behind and lost
// `missed` records; the next try_recv returns the oldest record still held.
struct LogRecvError {
  enum class Kind : std::uint8_t { Empty, Lagged };
  Kind kind = Kind::Empty;
  std::uint64_t missed = 0;
};

// LogReceiver: one subscription; unsubscribes when destroyed. Move-only. One
// receiver is used by one consumer at a time.
class LogReceiver {
 public:
  LogReceiver(LogReceiver&&) noexcept;
  LogReceiver& operator=(LogReceiver&&) noexcept;
  ~LogReceiver();

  std::expected<LogRecord, LogRecvError> try_recv();

  // async_wait calls `ready` once as soon as try_recv has something to
  // return: at once (on this thread) when it already has, else on the thread
  // of the next send. A second call replaces a hook that has not fired; a
  // hook that has not fired when the receiver is destroyed is dropped uncalled.
  void async_wait(std::function<void()> ready);

 private:
  friend class LogBroadcast;
  LogReceiver(std::shared_ptr<LogBroadcast::State> state, std::uint64_t id, std::uint64_t next);
  void release() noexcept;

  std::shared_ptr<LogBroadcast::State> state_;
  std::uint64_t id_ = 0;
  std::uint64_t next_ = 0;
};

}  // namespace vesk::common::log
