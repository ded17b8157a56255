#include "common/async/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/exception_info.hpp"

namespace asio = boost::asio;

namespace vesk::common::detail {

asio::awaitable<bool> run_with_deadline(std::chrono::steady_clock::duration timeout,
                                        asio::awaitable<void> op) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timeout);
  // wait_for_one cancels the other branch when one finishes, then still waits
  // for both: the operation's own result is never dropped.
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred));
  auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, op_error, timer_ec] = co_await std::move(wait);
  if (!op_error) co_return true;
  // The deadline won only when the timer expired (rather than being
  // cancelled with the caller) and the operation ended by our cancellation.
  if (order[0] == 1 && !timer_ec && is_operation_aborted(op_error)) co_return false;
  std::rethrow_exception(op_error);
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
