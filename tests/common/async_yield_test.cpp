#include "common/async/yield.hpp"

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "async_util.hpp"

namespace vesk::common {
namespace {

namespace asio = boost::asio;

struct Case {
  std::string name;
  std::function<asio::any_io_executor(asio::io_context&)> make;
  // Whether the coroutine must come back inside the strand.
  std::function<bool(const asio::any_io_executor&)> on_strand;
};

std::vector<Case> cases() {
  return {
      {"io_context", [](asio::io_context& io) -> asio::any_io_executor { return io.get_executor(); },
       [](const asio::any_io_executor&) { return true; }},
      {"strand over io_context", [](asio::io_context& io) -> asio::any_io_executor { return asio::make_strand(io); },
       [](const asio::any_io_executor& ex) {
         return ex.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
       }},
      {"strand over any_io_executor",
       [](asio::io_context& io) -> asio::any_io_executor {
         return asio::make_strand(asio::any_io_executor(io.get_executor()));
       },
       [](const asio::any_io_executor& ex) {
         return ex.target<asio::strand<asio::any_io_executor>>()->running_in_this_thread();
       }},
  };
}

TEST(AsyncYield, QueuedWorkRunsFirstThenTheCoroutineResumesOnItsExecutor) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const asio::any_io_executor ex = c.make(io);
    std::vector<std::string> trace;
    asio::co_spawn(
        ex,
        [](asio::io_context& io, asio::any_io_executor ex, const Case& c,
           std::vector<std::string>& trace) -> asio::awaitable<void> {
          // A neighbour on the context and one on the coroutine's own executor.
          asio::post(io, [&] { trace.push_back("context"); });
          asio::post(ex, [&] { trace.push_back("executor"); });
          auto turn = yield_now();
          co_await std::move(turn);
          trace.push_back(c.on_strand(ex) ? "resumed" : "resumed off the strand");
        }(io, ex, c, trace),
        [](std::exception_ptr e) { EXPECT_FALSE(e); });
    io.run();
    EXPECT_EQ(trace, (std::vector<std::string>{"context", "executor", "resumed"}));
  }
}

TEST(AsyncYield, CancelledCoroutineUnwindsAtTheYield) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::cancellation_signal cancel;
    bool reached_end = false;
    std::exception_ptr error;
    asio::co_spawn(
        c.make(io),
        [](bool& reached_end) -> asio::awaitable<void> {
          co_await testing::yield();
          auto turn = yield_now();
          co_await std::move(turn);
          reached_end = true;
        }(reached_end),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { error = e; }));
    io.poll_one();
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_FALSE(reached_end);
    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
  }
}

}  // namespace
}  // namespace vesk::common
