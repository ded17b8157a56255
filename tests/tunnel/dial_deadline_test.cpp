// The dial deadline: the time-out error and its fixed text, the tie that the
// dial wins, and the one deadline nested dials share through the DialContext.
#include "tunnel/dial_deadline.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/async_test.hpp"

namespace vesk::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = common::DialContext::Clock;
using DialResult = std::expected<int, common::ProxyError>;

struct DialLog {
  std::vector<std::optional<Clock::time_point>> deadlines_seen;
  bool cancelled = false;
};

// A dial that notes the deadline it runs under, waits until `until`, then
// succeeds with `value`; a cancellation is noted and passed on.
asio::awaitable<DialResult> timed_dial(common::DialContext& ctx, DialLog& log, Clock::time_point until, int value) {
  log.deadlines_seen.push_back(ctx.current_dial_deadline());
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  try {
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await std::move(wait);
  } catch (const boost::system::system_error&) {
    log.cancelled = true;
    throw;
  }
  co_return value;
}

class DialDeadlineTest : public vesk::test::AsyncTest {};

TEST_F(DialDeadlineTest, DeadlineComesFromTheEnclosingScopeElseFiveSecondsFromNow) {
  common::DialContext ctx;
  const auto before = Clock::now();
  const auto fresh = dial_deadline_for(ctx);
  EXPECT_GE(fresh, before + kDialDeadline);
  EXPECT_LE(fresh, Clock::now() + kDialDeadline);

  const auto enclosing = Clock::now() + 1s;
  auto scope = ctx.enter_dial_scope(enclosing);
  EXPECT_EQ(dial_deadline_for(ctx), enclosing);
}

TEST_F(DialDeadlineTest, HangingDialFailsAtTheDeadlineWithTheFixedText) {
  common::DialContext ctx;
  DialLog log;
  const auto deadline = Clock::now() + 30ms;
  const auto result = run(dial_with_deadline("slow-proxy", deadline, ctx,
                                             timed_dial(ctx, log, Clock::now() + 1h, 1)));
  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().kind(), common::ProxyErrorKind::Io);
  EXPECT_EQ(result.error().io_error().kind(), common::IoErrorKind::TimedOut);
  // The text names five seconds whatever deadline the dial had.
  EXPECT_EQ(result.error().to_string(), "IO error: dial via slow-proxy exceeded the 5s deadline");
  EXPECT_GE(Clock::now(), deadline);
  // The dial ran inside the scope, was cancelled and ended before the result.
  ASSERT_EQ(log.deadlines_seen.size(), 1u);
  EXPECT_EQ(log.deadlines_seen[0], deadline);
  EXPECT_TRUE(log.cancelled);
  EXPECT_EQ(ctx.current_dial_deadline(), std::nullopt);
}

TEST_F(DialDeadlineTest, DialCompletingAtTheDeadlineWins) {
  common::DialContext ctx;
  DialLog log;
  const auto deadline = Clock::now() + 20ms;
  const auto result = run(dial_with_deadline("exact", deadline, ctx, timed_dial(ctx, log, deadline, 7)));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, 7);
  EXPECT_FALSE(log.cancelled);
}

// A group that tries its members one after another, each through its own
// dial_with_deadline, as groups and relay chains do, and reports the last
// member's error. The members' timers expire with the group's, so either may
// end the dial; both give the timed-out error.
asio::awaitable<DialResult> group_dial(common::DialContext& ctx, DialLog& log) {
  DialResult result = std::unexpected(common::ProxyError::no_proxy_available());
  for (const char* member : {"hangs", "never-reached-in-time"}) {
    auto attempt = dial_with_deadline(member, dial_deadline_for(ctx), ctx,
                                      timed_dial(ctx, log, Clock::now() + 1h, 1));
    result = co_await std::move(attempt);
    if (result) break;
  }
  co_return result;
}

TEST_F(DialDeadlineTest, NestedDialsShareTheOutermostDeadline) {
  common::DialContext ctx;
  DialLog log;
  const auto start = Clock::now();
  const auto deadline = start + 50ms;
  const auto result = run(dial_with_deadline("group", deadline, ctx, group_dial(ctx, log)));
  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().kind(), common::ProxyErrorKind::Io);
  EXPECT_EQ(result.error().io_error().kind(), common::IoErrorKind::TimedOut);
  // Every member that started saw the group's deadline, not a fresh one.
  ASSERT_FALSE(log.deadlines_seen.empty());
  for (const auto& seen : log.deadlines_seen) EXPECT_EQ(seen, deadline);
  EXPECT_LT(Clock::now() - start, kDialDeadline);
  EXPECT_EQ(ctx.current_dial_deadline(), std::nullopt);
}

}  // namespace
}  // namespace vesk::tunnel
