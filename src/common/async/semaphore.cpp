/*
 * Keeps a permit count and a queue of waiting coroutines under one mutex and serves requests in
 * arrival order. An acquire tries to take its permits on the spot and parks in the queue when it
 * can't. Permits that are released or destroyed come back through add_permits, which hands them
 * straight to the waiters at the head. The methods ending in _locked expect mutex_ to be held.
 */
#include "common/async/semaphore.hpp"

#include <cassert>
#include <utility>

namespace asio = boost::asio;

namespace vesk::common {

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : sem_(std::exchange(other.sem_, nullptr)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // The permits held so far go back first; overwriting the fields without this would lose them
    // for good.
    release();
    sem_ = std::exchange(other.sem_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void SemaphorePermit::release() noexcept {
  if (sem_ != nullptr && count_ != 0) sem_->add_permits(count_);
  count_ = 0;
  sem_ = nullptr;
}

OwnedSemaphorePermit& OwnedSemaphorePermit::operator=(OwnedSemaphorePermit&& other) noexcept {
  if (this != &other) {
    if (sem_ && count_ != 0) sem_->add_permits(count_);
    sem_ = std::move(other.sem_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

OwnedSemaphorePermit::~OwnedSemaphorePermit() {
  if (sem_ && count_ != 0) sem_->add_permits(count_);
}

Semaphore::Semaphore(std::size_t permits)
    : permits_(permits), waiters_(mutex_, this, &Semaphore::on_cancelled) {}

void Semaphore::on_cancelled(void* self, detail::Waiter&, detail::WakeList& wake) {
  // The cancelled waiter may have been the head that held the others back.
  static_cast<Semaphore*>(self)->grant_locked(wake);
}

void Semaphore::grant_locked(detail::WakeList& wake) {
  // Stops at the first waiter that doesn't fit: with 3 permits and waiters for 2, 2 and 1, the
  // first gets 2, and the third stays parked behind the second although 1 permit is left.
  while (!waiters_.empty() && waiters_.front()->amount <= permits_) {
    permits_ -= waiters_.front()->amount;
    waiters_.pop_front(wake, detail::Wake::Ready);
  }
}

bool Semaphore::try_take_locked(std::size_t n) {
  // A non-empty queue refuses even a request that would fit, so a newcomer can't overtake those
  // already waiting.
  if (closed_ || !waiters_.empty() || permits_ < n) return false;
  permits_ -= n;
  return true;
}

asio::awaitable<std::expected<std::size_t, AcquireError>> Semaphore::acquire_raw(std::size_t n) {
  assert(n >= 1);
  {
    std::lock_guard lock(mutex_);
    // Checked apart from try_take_locked, whose false doesn't tell closed from too few permits.
    if (closed_) co_return std::unexpected(AcquireError::Closed);
    if (try_take_locked(n)) co_return n;
  }
  detail::Waiter w;
  w.amount = n;
  // The lock was dropped above, so permits may have come back or the semaphore closed since; both
  // checks are repeated here.
  auto ready = [&] {
    if (closed_) return detail::Wake::Closed;
    return try_take_locked(n) ? detail::Wake::Ready : detail::Wake::Pending;
  };
  detail::Wake wake = co_await detail::park(waiters_, w, ready);
  switch (wake) {
    case detail::Wake::Ready:
      // The permits are already deducted, by ready or by grant_locked, so nothing is taken here.
      co_return n;
    case detail::Wake::Closed:
      co_return std::unexpected(AcquireError::Closed);
    default:
      detail::throw_cancelled();
  }
}

asio::awaitable<std::expected<SemaphorePermit, AcquireError>> Semaphore::acquire(std::size_t n) {
  auto got = co_await acquire_raw(n);
  if (!got) co_return std::unexpected(got.error());
  co_return SemaphorePermit(this, *got);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(mutex_);
  if (!try_take_locked(n)) return std::nullopt;
  return SemaphorePermit(this, n);
}

asio::awaitable<std::expected<OwnedSemaphorePermit, AcquireError>> Semaphore::acquire_owned(
    std::shared_ptr<Semaphore> sem, std::size_t n) {
  auto got = co_await sem->acquire_raw(n);
  if (!got) co_return std::unexpected(got.error());
  co_return OwnedSemaphorePermit(std::move(sem), *got);
}

std::optional<OwnedSemaphorePermit> Semaphore::try_acquire_owned(std::shared_ptr<Semaphore> sem,
                                                                  std::size_t n) {
  {
    std::lock_guard lock(sem->mutex_);
    if (!sem->try_take_locked(n)) return std::nullopt;
  }
  return OwnedSemaphorePermit(std::move(sem), n);
}

void Semaphore::add_permits(std::size_t n) {
  // Declared before the lock, so it is destroyed only after the mutex is released.
  detail::WakeList wake;
  std::lock_guard lock(mutex_);
  permits_ += n;
  // After close the returned permits are still counted but no longer handed out.
  if (!closed_) grant_locked(wake);
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

void Semaphore::close() {
  detail::WakeList wake;
  std::lock_guard lock(mutex_);
  closed_ = true;
  waiters_.pop_all(wake, detail::Wake::Closed);
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace vesk::common
