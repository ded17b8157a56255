// with_timeout: run an awaitable with a deadline.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace vesk::common {

// Elapsed: the deadline passed before the operation completed.
struct Elapsed {
  friend bool operator==(Elapsed, Elapsed) = default;
};

namespace detail {

// run_with_deadline runs `op` on the caller's executor; when `timeout` passes
// first, it cancels `op` and waits for it to end. Returns true when `op`
// completed (also when it completed although the deadline had passed), false
// when it ended through the deadline's cancellation. Any other exception of
// `op` is rethrown; cancelling the caller cancels `op` and throws.
boost::asio::awaitable<bool> run_with_deadline(std::chrono::steady_clock::duration timeout,
                                               boost::asio::awaitable<void> op);

template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

}  // namespace detail

// with_timeout resolves to exactly one outcome: the operation's value, or
// Elapsed when the deadline cancelled it first. An operation that completes
// while its deadline fires keeps its value (nothing it took is lost); exceptions
// of the operation propagate.
template <class T>
boost::asio::awaitable<std::expected<T, Elapsed>> with_timeout(
    std::chrono::steady_clock::duration timeout, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  // Named, not a temporary of the co_await expression (g++ 12).
  auto inner = detail::store_into(std::move(op), out);
  auto race = detail::run_with_deadline(timeout, std::move(inner));
  bool completed = co_await std::move(race);
  if (!completed) co_return std::unexpected(Elapsed{});
  co_return std::move(*out);
}

boost::asio::awaitable<std::expected<void, Elapsed>> with_timeout(
    std::chrono::steady_clock::duration timeout, boost::asio::awaitable<void> op);

}  // namespace vesk::common
