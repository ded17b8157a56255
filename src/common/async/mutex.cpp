#include "common/async/mutex.hpp"

namespace vesk::common {

boost::asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
  // Never closed but by its destruction, which a holder's guard forbids.
  auto permit = co_await sem_.acquire();
  if (!permit) detail::throw_cancelled();
  co_return AsyncMutexGuard(std::move(*permit));
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  auto permit = sem_.try_acquire();
  if (!permit) return std::nullopt;
  return AsyncMutexGuard(std::move(*permit));
}

}  // namespace vesk::common
