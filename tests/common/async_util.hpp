// Helpers for the async primitive tests: a deterministic single-threaded
// io_context driver and small awaitables.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vesk::common::testing {

namespace asio = boost::asio;

// yield lets every other ready handler run once before resuming.
inline asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// own runs a coroutine lambda whose closure lives in the coroutine frame, so
// its captures stay valid however long the coroutine runs.
template <class F>
auto own(F f) -> decltype(f()) {
  co_return co_await f();
}

// drain runs the ready handlers of `ctx` until none is left (suspended tasks
// keep the context's work count up, so run() would not return).
inline void drain(asio::io_context& ctx) {
  while (ctx.poll() > 0) {
  }
  ctx.restart();
}

}  // namespace vesk::common::testing
