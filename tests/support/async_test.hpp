// Running coroutines to completion inside a test.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace vesk::test {

// run_awaitable runs `aw` on `io` until it completes and returns its value or
// rethrows its exception. Handlers of other tasks run meanwhile; tasks still
// pending afterwards stay queued on `io`.
template <class T>
T run_awaitable(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  bool done = false;
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
  } else {
    boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) value.emplace(std::move(v));
      done = true;
    });
  }
  io.restart();
  while (!done) {
    if (io.run_one() == 0) throw std::logic_error("awaitable stalled: no work left on the io_context");
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// AsyncTest gives a test a single-threaded io_context, run() and
// run_until().
class AsyncTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return run_awaitable(io_, std::move(aw));
  }
  // Runs handlers until `done` holds, waiting up to 2 ms for each; 5,000
  // turns are a hang guard.
  template <class F>
  void run_until(F done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(done());
  }
  boost::asio::io_context io_;
};

}  // namespace vesk::test
