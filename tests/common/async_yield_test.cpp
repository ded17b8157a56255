/*
 * Checks that yield_now gives way to work already queued and then brings the coroutine back on the
 * executor it was spawned on. The same coroutine runs once per executor from cases(): a bare
 * io_context and strands of two different types. Each run records its steps in a shared trace,
 * which is compared with the expected order once the context has run dry.
 */
#include "common/async/yield.hpp"

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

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
         // target returns null unless the named type is exactly the one stored, so this check has
         // to name the same strand type that its own factory builds.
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
          // The awaitable is held in a variable and then moved, so it has to stay usable beyond
          // the expression that created it.
          co_await std::move(turn);
          trace.push_back(c.on_strand(ex) ? "resumed" : "resumed off the strand");
        }(io, ex, c, trace),
        [](std::exception_ptr e) { EXPECT_FALSE(e); });
    // One thread runs everything, so the trace needs no lock, and run returns after the coroutine
    // and both posted handlers are done.
    io.run();
    EXPECT_EQ(trace, (std::vector<std::string>{"context", "executor", "resumed"}));
  }
}

}  // namespace
}  // namespace vesk::common
