/*
 * Passes log records from senders to receivers through one ring buffer that they share in State,
 * under its mutex. send writes at tail and advances it; each receiver keeps its own next_ sequence
 * number, so reading removes nothing and a slow receiver does not hold up a sender. A receiver
 * calls try_recv until it reports Empty, then async_wait, whose hook runs once and has to be
 * registered again for the next wait.
 */
#include "common/log/broadcast.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::common::log {

struct LogBroadcast::State {
  explicit State(std::size_t capacity) : ring(capacity) {}

  std::atomic<std::size_t> receivers{0};
  std::mutex mutex;
  std::vector<std::optional<LogRecord>> ring;  // record n lives at n % size
  std::uint64_t tail = 0;                      // sequence number of the next record
  std::uint64_t next_id = 0;
  // Holds at most one entry for each receiver id: async_wait removes the old one before it adds
  // another.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters;
};

// A capacity of 0 becomes 1, because slots are found modulo the ring size.
LogBroadcast::LogBroadcast(std::size_t capacity)
    : state_(std::make_shared<State>(std::max<std::size_t>(capacity, 1))),
      receivers_(&state_->receivers) {}

LogBroadcast::~LogBroadcast() = default;

std::shared_ptr<LogBroadcast> LogBroadcast::create(std::size_t capacity) {
  return std::shared_ptr<LogBroadcast>(new LogBroadcast(capacity));
}

LogReceiver LogBroadcast::subscribe() {
  std::lock_guard lock(state_->mutex);
  state_->receivers.fetch_add(1, std::memory_order_relaxed);
  // Starting at tail means that the receiver sees only records sent from now on.
  return LogReceiver(state_, state_->next_id++, state_->tail);
}

bool LogBroadcast::send(LogRecord record) {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> ready;
  {
    std::lock_guard lock(state_->mutex);
    // Without receivers the record is dropped and tail stays where it is.
    if (state_->receivers.load(std::memory_order_relaxed) == 0) return false;
    state_->ring[state_->tail % state_->ring.size()] = std::move(record);
    ++state_->tail;
    ready.swap(state_->waiters);
  }
  // Hooks run outside the lock: they may receive or wait again.
  for (auto& [id, hook] : ready) hook();
  return true;
}

LogReceiver::LogReceiver(std::shared_ptr<LogBroadcast::State> state, std::uint64_t id,
                         std::uint64_t next)
    : state_(std::move(state)), id_(id), next_(next) {}

// The move leaves other.state_ null, so release does nothing for the source and the receiver stays
// counted once.
LogReceiver::LogReceiver(LogReceiver&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_), next_(other.next_) {}

LogReceiver& LogReceiver::operator=(LogReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = other.id_;
    next_ = other.next_;
  }
  return *this;
}

LogReceiver::~LogReceiver() { release(); }

void LogReceiver::release() noexcept {
  if (!state_) return;
  std::function<void()> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(state_->mutex);
    auto& w = state_->waiters;
    auto it = std::ranges::find(w, id_, &std::pair<std::uint64_t, std::function<void()>>::first);
    if (it != w.end()) {
      dropped = std::move(it->second);
      w.erase(it);
    }
    state_->receivers.fetch_sub(1, std::memory_order_relaxed);
  }
  state_.reset();
}

std::expected<LogRecord, LogRecvError> LogReceiver::try_recv() {
  std::lock_guard lock(state_->mutex);
  const std::uint64_t tail = state_->tail;
  const std::uint64_t cap = state_->ring.size();
  if (next_ == tail) return std::unexpected(LogRecvError{LogRecvError::Kind::Empty, 0});
  if (tail - next_ > cap) {
    // With tail 200, capacity 128 and next_ 10, records 10 to 71 are overwritten: missed is 200 -
    // 128 - 10 = 62, and reading resumes at 72.
    const std::uint64_t missed = tail - cap - next_;
    next_ = tail - cap;
    return std::unexpected(LogRecvError{LogRecvError::Kind::Lagged, missed});
  }
  // Copied rather than moved, because other receivers may still have to read this slot.
  LogRecord record = *state_->ring[next_ % cap];
  ++next_;
  return record;
}

void LogReceiver::async_wait(std::function<void()> ready) {
  std::function<void()> replaced;
  {
    std::lock_guard lock(state_->mutex);
    auto& w = state_->waiters;
    auto it = std::ranges::find(w, id_, &std::pair<std::uint64_t, std::function<void()>>::first);
    if (it != w.end()) {
      replaced = std::move(it->second);
      w.erase(it);
    }
    // Tested under the mutex that send takes, so a record sent between an Empty try_recv and this
    // call is not missed: the hook then runs at once instead of waiting.
    if (next_ == state_->tail) {
      w.emplace_back(id_, std::move(ready));
      return;
    }
  }
  ready();
}

}  // namespace vesk::common::log
