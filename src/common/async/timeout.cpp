#include "common/async/timeout.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/exception_info.hpp"
#include "common/async/race.hpp"

namespace asio = boost::asio;

namespace vesk::common::detail {

namespace {

asio::awaitable<void> expire(asio::steady_timer& timer) {
  auto wait = timer.async_wait(asio::use_awaitable);
  co_await std::move(wait);
}

}  // namespace

asio::awaitable<bool> run_with_deadline(std::chrono::steady_clock::duration timeout,
                                        asio::awaitable<void> op) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timeout);
  // The first to end cancels the other, and both are awaited: the
  // operation's own result is never dropped.
  auto raced = race(std::move(op), expire(timer));
  auto r = co_await std::move(raced);
  const auto& [op_end, timer_end] = r.outcomes;
  if (op_end) co_return true;
  // The deadline won only when the timer expired (rather than being
  // cancelled with the caller) and the operation ended by our cancellation.
  if (r.order[0] == 1 && timer_end && is_operation_aborted(op_end.error())) co_return false;
  std::rethrow_exception(op_end.error());
}

}  // namespace vesk::common::detail

namespace vesk::common {

asio::awaitable<std::expected<void, Elapsed>> with_timeout(std::chrono::steady_clock::duration timeout,
                                                           asio::awaitable<void> op) {
  auto race = detail::run_with_deadline(timeout, std::move(op));
  bool completed = co_await std::move(race);
  if (!completed) co_return std::unexpected(Elapsed{});
  co_return std::expected<void, Elapsed>{};
}

}  // namespace vesk::common
