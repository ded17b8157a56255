#include "common/async/event.hpp"

#include <gtest/gtest.h>

#include "async_util.hpp"
#include "common/async/task.hpp"

namespace vesk::common {
namespace {

using testing::drain;
namespace asio = boost::asio;

TEST(AsyncEvent, SetWakesEveryWaiterAndStaysSet) {
  asio::io_context ctx;
  auto e = std::make_shared<Event>();
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await e->wait();
    ++woken;
  };
  auto a = spawn(ctx.get_executor(), waiter());
  auto b = spawn(ctx.get_executor(), waiter());
  drain(ctx);
  EXPECT_EQ(woken, 0);
  e->set();
  drain(ctx);
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(e->is_set());
  auto late = spawn(ctx.get_executor(), waiter());
  drain(ctx);
  EXPECT_EQ(woken, 3);
}

TEST(AsyncEvent, CancelledWaitLeavesTheQueueAndTheOthersStillWake) {
  asio::io_context ctx;
  auto e = std::make_shared<Event>();
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await e->wait();
    ++woken;
  };
  auto a = spawn(ctx.get_executor(), waiter());
  auto b = spawn(ctx.get_executor(), waiter());
  drain(ctx);
  a.abort();
  drain(ctx);
  EXPECT_TRUE(a.join_blocking().error().is_cancelled());
  e->set();
  drain(ctx);
  EXPECT_EQ(woken, 1);
}

}  // namespace
}  // namespace vesk::common
