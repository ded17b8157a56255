// AsyncMutex: a fair mutex that may be held across co_await.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/async/semaphore.hpp"

namespace vesk::common {

class AsyncMutex;

// AsyncMutexGuard unlocks its mutex when destroyed (or on unlock()).
class [[nodiscard]] AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  AsyncMutexGuard(AsyncMutexGuard&&) noexcept = default;
  AsyncMutexGuard& operator=(AsyncMutexGuard&&) noexcept = default;

  bool owns_lock() const noexcept { return permit_.count() != 0; }
  void unlock() noexcept { permit_.release(); }

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(SemaphorePermit permit) noexcept : permit_(std::move(permit)) {}
  SemaphorePermit permit_;
};

// AsyncMutex grants the lock in request order (FIFO). Unlocking hands the
// lock straight to the next waiter, so no later arrival can overtake it. A
// lock() cancelled before its turn leaves the queue without taking a turn;
// one whose turn already came returns the guard, which unlocks on unwinding.
// A cancelled lock() throws boost::system::system_error(operation_aborted).
// Thread-safe; the mutex must outlive its guards and waiters.
class AsyncMutex {
 public:
  AsyncMutex() : sem_(1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<AsyncMutexGuard> lock();
  std::optional<AsyncMutexGuard> try_lock();

 private:
  Semaphore sem_;
};

}  // namespace vesk::common
