// spawn_blocking: run a blocking function off the runtime's worker threads.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace vesk::common {

// The most threads the blocking pool of one execution context starts.
inline constexpr std::size_t kMaxBlockingThreads = 512;

namespace detail {

// run_blocking queues `job` on the blocking pool of the caller's execution
// context and waits for it. A cancelled wait ends at once with
// operation_aborted; the job still runs to its end and its result is dropped.
boost::asio::awaitable<void> run_blocking(std::move_only_function<void()> job);
// run_background is run_blocking on the background pool.
boost::asio::awaitable<void> run_background(std::move_only_function<void()> job);

template <class R>
struct BlockingResult {
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  std::exception_ptr error;

  template <class F>
  void run(F& f) {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        value = true;
      } else {
        value.emplace(f());
      }
    } catch (...) {
      error = std::current_exception();
    }
  }

  R take() {
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*value);
  }
};

// spawn_on runs `f` through `run` (run_blocking or run_background) and hands
// back its result or rethrows its exception.
template <class R, class F>
boost::asio::awaitable<R> spawn_on(boost::asio::awaitable<void> (*run)(std::move_only_function<void()>), F f) {
  auto result = std::make_shared<BlockingResult<R>>();
  // Named, not a temporary of the co_await expression: g++ 12 may destroy such
  // temporaries twice.
  std::move_only_function<void()> job = [result, fn = std::move(f)]() mutable { result->run(fn); };
  auto wait = run(std::move(job));
  co_await std::move(wait);
  co_return result->take();
}

}  // namespace detail

// spawn_blocking runs `f` on a thread of the blocking pool (started on demand,
// at most kMaxBlockingThreads or the runtime's setting; jobs beyond that wait
// in FIFO order) and resumes the caller with its result on the caller's
// executor. An exception thrown by `f` is rethrown in the caller. `f` is moved
// into the pool and must own everything it touches: a cancelled caller stops
// waiting but `f` runs to its end.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> spawn_blocking(F f) {
  return detail::spawn_on<R>(&detail::run_blocking, std::move(f));
}

// spawn_background is spawn_blocking on the background pool, whose threads
// yield the processor to those that serve connections (blocking_pool.hpp):
// for CPU-heavy work that no connection waits on, such as a reconfiguration.
// Results, exceptions, cancellation and the FIFO limit are as
// spawn_blocking's; on a contended machine the job takes longer.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> spawn_background(F f) {
  return detail::spawn_on<R>(&detail::run_background, std::move(f));
}

}  // namespace vesk::common
