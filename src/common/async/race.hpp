// race / all: run child coroutines side by side inside the calling
// coroutine and wait for every one of them. The only way the tree runs
// children concurrently within one task.
//
// Children start inline, on the caller's executor (its strand), one after
// another in argument order, each running up to its first suspension before
// the next starts. That is the rule, not a detail: with Boost 1.81 a co_spawn
// child that is cancelled before its first step (one started through a post
// to another executor or strand) throws the cancellation out of co_spawn's
// entry point into the executor, and its completion never arrives, so the
// wait would hang. A child started inline is suspended in an operation (or
// done) before anyone can cancel it.
//
// Include only from .cpp files: it pulls in Asio's parallel group.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vesk::common {

// Outcome: how one child ended: its value, or the exception that ended it
// (system_error(operation_aborted) when it was cancelled).
template <class T>
using Outcome = std::expected<T, std::exception_ptr>;

// error_of: the exception that ended a child, or null when it completed.
template <class T>
std::exception_ptr error_of(const Outcome<T>& o) {
  return o ? std::exception_ptr() : o.error();
}

// Raced: every child's outcome, and the children's indexes in the order they
// ended (order[0] ended first).
template <class... T>
struct Raced {
  std::array<std::size_t, sizeof...(T)> order;
  std::tuple<Outcome<T>...> outcomes;
};

namespace detail {

// A child's result tagged with its index, so the end condition knows whose
// completion it sees. The value is optional because the parallel group
// default-constructs it for a child that threw.
template <std::size_t I, class T>
struct Ended {
  std::optional<T> value;
};
template <std::size_t I>
struct Ended<I, void> {};

template <std::size_t I, class T>
boost::asio::awaitable<Ended<I, T>> tag_child(boost::asio::awaitable<T> child) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(child);
    co_return Ended<I, void>{};
  } else {
    T value = co_await std::move(child);
    co_return Ended<I, T>{std::move(value)};
  }
}

template <class Stop>
struct EndWhen {
  Stop stop;
  template <std::size_t I, class T>
  boost::asio::cancellation_type_t operator()(const std::exception_ptr& e, const Ended<I, T>&) const {
    return stop(I, e) ? boost::asio::cancellation_type::terminal : boost::asio::cancellation_type::none;
  }
};

template <class T, std::size_t I>
Outcome<T> to_outcome(const std::exception_ptr& e, Ended<I, T>& ended) {
  if (e) return std::unexpected(e);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*ended.value);
  }
}

template <class... T, class Result, std::size_t... I>
Raced<T...> to_raced(Result& r, std::index_sequence<I...>) {
  return Raced<T...>{std::get<0>(r), std::tuple<Outcome<T>...>(to_outcome<T, I>(std::get<1 + 2 * I>(r),
                                                                                   std::get<2 + 2 * I>(r))...)};
}

template <class Stop, std::size_t... I, class... T>
boost::asio::awaitable<Raced<T...>> run_children(Stop stop, std::index_sequence<I...>,
                                                 boost::asio::awaitable<T>... children) {
  namespace asio = boost::asio;
  // The caller's own executor: co_spawn dispatches onto it, which runs the
  // child inline (see the header comment).
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, tag_child<I>(std::move(children)), asio::deferred)...);
  auto wait = group.async_wait(EndWhen<Stop>{std::move(stop)}, asio::use_awaitable);
  auto result = co_await std::move(wait);
  co_return to_raced<T...>(result, std::index_sequence<I...>{});
}

struct AnyEnd {
  bool operator()(std::size_t, const std::exception_ptr&) const { return true; }
};
struct NoEnd {
  bool operator()(std::size_t, const std::exception_ptr&) const { return false; }
};

}  // namespace detail

// race_when runs the children; when one ends and `stop(index, error)` (error
// null when it completed) returns true, the others are cancelled. Whatever
// happens, every child is awaited, and a cancellation of the caller is passed
// to every child. The children must not outlive what they borrow from the
// caller: they all end before race_when does.
template <class Stop, class... T>
boost::asio::awaitable<Raced<T...>> race_when(Stop stop, boost::asio::awaitable<T>... children) {
  return detail::run_children(std::move(stop), std::index_sequence_for<T...>{}, std::move(children)...);
}

// race: the first child to end, however it ends, cancels the others.
template <class... T>
boost::asio::awaitable<Raced<T...>> race(boost::asio::awaitable<T>... children) {
  return race_when(detail::AnyEnd{}, std::move(children)...);
}

// all: no child cancels another; only the caller's cancellation reaches them.
template <class... T>
boost::asio::awaitable<Raced<T...>> all(boost::asio::awaitable<T>... children) {
  return race_when(detail::NoEnd{}, std::move(children)...);
}

}  // namespace vesk::common
