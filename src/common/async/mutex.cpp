#include "common/async/mutex.hpp"

namespace vesk::common {

boost::asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
  // The semaphore is never closed, so acquire always yields a permit.
  auto permit = co_await sem_.acquire();
  co_return AsyncMutexGuard(std::move(*permit));
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  auto permit = sem_.try_acquire();
  if (!permit) return std::nullopt;
  return AsyncMutexGuard(std::move(*permit));
}

}  // namespace vesk::common
