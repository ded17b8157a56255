// Semaphore: a fair counting semaphore for coroutines, with RAII permits.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/async/wait_queue.hpp"

namespace vesk::common {

// AcquireError: the semaphore was closed.
enum class AcquireError { Closed };

class Semaphore;

// SemaphorePermit returns its permits to the semaphore when destroyed. The
// semaphore must outlive it.
class [[nodiscard]] SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit() { release(); }

  std::size_t count() const noexcept { return count_; }
  // forget drops the permits without returning them.
  void forget() noexcept { count_ = 0; }
  // release returns the permits now.
  void release() noexcept;

 private:
  friend class Semaphore;
  SemaphorePermit(Semaphore* sem, std::size_t count) noexcept : sem_(sem), count_(count) {}
  Semaphore* sem_ = nullptr;
  std::size_t count_ = 0;
};

// OwnedSemaphorePermit holds a reference to its semaphore, for permits that
// move into spawned tasks.
class [[nodiscard]] OwnedSemaphorePermit {
 public:
  OwnedSemaphorePermit() = default;
  OwnedSemaphorePermit(OwnedSemaphorePermit&&) noexcept = default;
  OwnedSemaphorePermit& operator=(OwnedSemaphorePermit&& other) noexcept;
  ~OwnedSemaphorePermit();

  std::size_t count() const noexcept { return count_; }
  void forget() noexcept { count_ = 0; }

 private:
  friend class Semaphore;
  OwnedSemaphorePermit(std::shared_ptr<Semaphore> sem, std::size_t count) noexcept
      : sem_(std::move(sem)), count_(count) {}
  std::shared_ptr<Semaphore> sem_;
  std::size_t count_ = 0;
};

// Semaphore hands out permits in request order: a waiter asking for more than
// is available holds back the ones behind it (no starvation of large
// requests). Thread-safe.
//
// Cancellation: an acquire that is cancelled before its turn leaves the queue
// and takes nothing; one whose permits were already assigned when the
// cancellation arrived completes normally, and the caller sees the
// cancellation at its next suspension (the permit then returns on unwinding).
// A cancelled acquire throws boost::system::system_error(operation_aborted).
//
// Destroying a semaphore fails the acquires still waiting with Closed.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // acquire waits for `n` permits (n >= 1). AcquireError::Closed once closed.
  boost::asio::awaitable<std::expected<SemaphorePermit, AcquireError>> acquire(std::size_t n = 1);
  // try_acquire takes `n` permits without waiting; nullopt when they are not
  // free now (or others wait first, or the semaphore is closed).
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);

  // The owned forms keep `sem` alive for as long as the permit lives.
  static boost::asio::awaitable<std::expected<OwnedSemaphorePermit, AcquireError>> acquire_owned(
      std::shared_ptr<Semaphore> sem, std::size_t n = 1);
  static std::optional<OwnedSemaphorePermit> try_acquire_owned(std::shared_ptr<Semaphore> sem,
                                                                std::size_t n = 1);

  // add_permits returns `n` permits to the pool, waking waiters in order.
  void add_permits(std::size_t n);
  std::size_t available_permits() const;

  // close fails every pending and later acquire with Closed; permits already
  // handed out stay valid.
  void close();
  bool is_closed() const;

 private:
  static void on_cancelled(void* self, detail::Waiter&, detail::WakeList& wake);
  // grant_locked assigns permits to the waiters at the head while they fit.
  void grant_locked(detail::WakeList& wake);
  bool try_take_locked(std::size_t n);
  boost::asio::awaitable<std::expected<std::size_t, AcquireError>> acquire_raw(std::size_t n);

  mutable std::mutex mutex_;
  std::size_t permits_;
  bool closed_ = false;
  detail::WaitQueue waiters_;
};

}  // namespace vesk::common
