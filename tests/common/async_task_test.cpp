/*
 * Checks how spawned coroutine tasks end, whether by value, exception or cancellation, and how
 * with_timeout bounds an operation. Tasks run on an io_context local to each test, and their
 * outcome is read through a handle, by co_await join() inside another task or by join_blocking()
 * once the context has been driven. Most steps use drain to reach a known blocked state before the
 * next abort or notification. Tests that depend on a deadline firing call ctx.run() instead, since
 * that waits for real time to pass.
 */
#include "common/async/task.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "async_util.hpp"
#include "common/async/notify.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/timeout.hpp"

namespace vesk::common {
namespace {

using testing::drain;
using testing::own;
using testing::yield;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Suspends once before returning, so the result does not come from the task's very first step.
asio::awaitable<int> answer() {
  co_await yield();
  co_return 42;
}

asio::awaitable<void> async_task_fail_after_yield() {
  co_await yield();
  throw std::runtime_error("boom");
}

// The flag is set by a destructor in the coroutine frame, so it also records an exit by
// cancellation, where the code after the wait does not run.
asio::awaitable<void> async_task_wait_forever(Notify& n, bool& unwound) {
  struct Mark {
    bool& b;
    ~Mark() { b = true; }
  } mark{unwound};
  co_await n.notified();
  ADD_FAILURE() << "never notified";
}

TEST(AsyncTask, JoinYieldsValueFailureOrCancellation) {
  asio::io_context ctx;
  Notify never;
  bool unwound = false;
  auto ok = spawn(ctx.get_executor(), answer());
  auto bad = spawn(ctx.get_executor(), async_task_fail_after_yield());
  auto stuck = spawn(ctx.get_executor(), async_task_wait_forever(never, unwound));
  std::vector<std::string> seen;
  auto joiner = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    auto v = co_await ok.join();
    seen.push_back(v ? std::to_string(*v) : v.error().message());
    auto e = co_await bad.join();
    seen.push_back(e ? "ok" : e.error().message());
    stuck.abort();
    // abort() only asks for the end; the join waits for it and reports it as a cancellation,
    // distinct from a failure.
    auto c = co_await stuck.join();
    seen.push_back(c ? "ok" : c.error().message());
  }));
  drain(ctx);
  EXPECT_EQ(seen, (std::vector<std::string>{"42", "task failed: boom", "task was cancelled"}));
  EXPECT_TRUE(unwound);
  EXPECT_TRUE(joiner.is_finished());
}

TEST(AsyncTask, DestroyingTheHandleAbortsAndDetachLetsItRun) {
  asio::io_context ctx;
  Notify n;
  // Becomes true only if the body started and then unwound, although its handle is destroyed
  // before the context has run anything.
  bool aborted_unwound = false;
  bool detached_unwound = false;
  { auto h = spawn(ctx.get_executor(), async_task_wait_forever(n, aborted_unwound)); }
  auto kept = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    co_await n.notified();
    detached_unwound = true;
  }));
  kept.detach();
  EXPECT_TRUE(kept.is_detached());
  drain(ctx);
  EXPECT_TRUE(aborted_unwound);
  EXPECT_FALSE(detached_unwound);
  // Both tasks waited on n, and only one is notified. The aborted one must have left the queue, or
  // it would use up the wake-up meant for the detached task.
  n.notify_one();
  drain(ctx);
  EXPECT_TRUE(detached_unwound);
}

TEST(AsyncTask, AbortBeforeTheFirstStepStillCancels) {
  asio::io_context ctx;
  auto h = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    // The abort is delivered during the first suspension (which takes no
    // cancellation) and surfaces at the next.
    co_await yield();
    co_await yield();
    ADD_FAILURE() << "ran past an abort";
  }));
  // Nothing has driven ctx yet, so the request is made before the body has taken a step.
  h.abort();
  drain(ctx);
  EXPECT_TRUE(h.join_blocking().error().is_cancelled());
}

TEST(AsyncTask, CancelledJoinLeavesTheTaskRunning) {
  asio::io_context ctx;
  Notify n;
  bool done = false;
  auto worker = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<int> {
    co_await n.notified();
    done = true;
    co_return 7;
  }));
  auto joiner = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> { (void)co_await worker.join(); }));
  drain(ctx);
  // Ends only the waiting side: the worker still sits in notified() and finishes when it is woken.
  joiner.abort();
  drain(ctx);
  EXPECT_TRUE(joiner.join_blocking().error().is_cancelled());
  n.notify_one();
  drain(ctx);
  EXPECT_TRUE(done);
  // The cancelled join must not have consumed the result, so a second join still gets 7.
  EXPECT_EQ(worker.join_blocking(), 7);
}

TEST(AsyncTask, SpawnLoggedContainsTheEscapingException) {
  asio::io_context ctx;
  auto h = spawn_logged(ctx.get_executor(), async_task_fail_after_yield(), "vesk_test", "test task survived a panic");
  drain(ctx);  // the exception never reaches the io_context's thread
  auto r = h.join_blocking();
  ASSERT_FALSE(r.has_value());
  // The kind is checked as well as the text, so a failure cannot pass as a cancellation.
  EXPECT_EQ(r.error().kind, JoinErrorKind::Failed);
  EXPECT_EQ(r.error().message(), "task failed: boom");
}

// A child spawned from inside a task runs on a strand of its own, not on one
// nested in (and so serialised with) its parent's.
TEST(AsyncTask, ChildrenGetStrandsOfTheirOwn) {
  asio::io_context ctx;
  // Stays -1 if the child never runs, which differs from 0, a child on no strand.
  int nesting = -1;
  auto parent = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    // The parent's own executor is passed on purpose: it is already a strand, so wrapping it once
    // more would give a nesting of 2.
    auto child = spawn(co_await asio::this_coro::executor, own([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      nesting = 0;
      // target<>() matches one exact type, so both strand forms are tested. A strand over
      // any_io_executor is peeled off and the loop goes on inside it; a strand directly over the
      // io_context executor is the innermost layer and ends the walk.
      for (asio::any_io_executor e = ex;;) {
        if (const auto* s = e.target<asio::strand<asio::any_io_executor>>()) {
          ++nesting;
          e = s->get_inner_executor();
        } else {
          if (e.target<asio::strand<asio::io_context::executor_type>>() != nullptr) ++nesting;
          break;
        }
      }
    }));
    (void)co_await child.join();
  }));
  drain(ctx);
  EXPECT_EQ(nesting, 1);
}

// with_timeout -------------------------------------------------------------

asio::awaitable<int> recv_or_minus_one(oneshot::Receiver<int>& rx) {
  // A receive that ends without a value becomes -1, so it would show up as "-1" and not be
  // mistaken for "elapsed".
  auto v = co_await rx.recv();
  co_return v ? *v : -1;
}

TEST(AsyncTimeout, ValueBeforeDeadlineAndElapsedAfter) {
  asio::io_context ctx;
  auto [tx, rx] = oneshot::channel<int>();
  std::vector<std::string> seen;
  auto t = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    // Nothing has been sent, so the 1ms deadline wins. The receiver is used again below, so the
    // timed-out wait must leave the channel open.
    auto first = co_await with_timeout(1ms, recv_or_minus_one(rx));
    seen.push_back(first ? std::to_string(*first) : "elapsed");
    // Sent before the second receive begins, which therefore finds the value waiting.
    EXPECT_TRUE(tx.send(5).has_value());
    auto second = co_await with_timeout(std::chrono::hours(1), recv_or_minus_one(rx));
    seen.push_back(second ? std::to_string(*second) : "elapsed");
    auto third = co_await with_timeout(std::chrono::hours(1), answer());
    seen.push_back(third ? std::to_string(*third) : "elapsed");
  }));
  ctx.run();  // the timer needs real waiting
  EXPECT_EQ(seen, (std::vector<std::string>{"elapsed", "5", "42"}));
}

// Deadlines in flight side by side share one timer: each fires in its own
// time, whatever order they were set in, and an operation that ends first
// leaves the others alone. A far deadline does not keep run() going.
TEST(AsyncTimeout, DeadlinesSetInAnyOrderFireInTheirOwnTime) {
  asio::io_context ctx;
  auto [far_tx, far_rx] = oneshot::channel<int>();
  auto [mid_tx, mid_rx] = oneshot::channel<int>();
  auto [near_tx, near_rx] = oneshot::channel<int>();
  std::vector<std::string> seen;
  const auto t0 = std::chrono::steady_clock::now();
  auto note = [&](std::string_view name, const std::expected<int, Elapsed>& got) {
    seen.push_back(std::string(name) + (got ? "=" + std::to_string(*got) : " elapsed"));
  };
  // The deadlines are set in the order 1h, 30ms, 5ms, the reverse of the order in which they fall
  // due.
  auto far = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    note("far", co_await with_timeout(std::chrono::hours(1), recv_or_minus_one(far_rx)));
  }));
  auto mid = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    note("mid", co_await with_timeout(30ms, recv_or_minus_one(mid_rx)));
    // Lets far finish by value after mid's deadline has fired, so the expected order is near at
    // 5ms, mid at 30ms, then far.
    EXPECT_TRUE(far_tx.send(7).has_value());
  }));
  auto near = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    note("near", co_await with_timeout(5ms, recv_or_minus_one(near_rx)));
  }));
  ctx.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"near elapsed", "mid elapsed", "far=7"}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  // Far below the one hour deadline, so a run() held open by it would fail here, yet loose enough
  // for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(AsyncTimeout, CompletionRacingTheDeadlineKeepsTheValue) {
  // The value is sent and the deadline expires in the same turn: whichever
  // outcome wins, the value is delivered once or stays in the channel.
  for (int round = 0; round < 50; ++round) {
    asio::io_context ctx;
    auto [tx, rx] = oneshot::channel<int>();
    std::optional<std::expected<int, Elapsed>> got;
    auto t = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
      // A zero timeout is due at once, so it competes with a value that is sent before the context
      // runs.
      got = co_await with_timeout(0ms, recv_or_minus_one(rx));
    }));
    ASSERT_TRUE(tx.send(round).has_value());
    ctx.run();
    ASSERT_TRUE(got.has_value());
    if (got->has_value()) {
      EXPECT_EQ(**got, round);
      // The value was handed over and the one-shot sender is spent, so a second receive must
      // report the channel closed.
      EXPECT_EQ(rx.try_recv(), std::unexpected(oneshot::TryRecvError::Closed));
    } else {
      // When the deadline won, the cancelled receive must not have taken the value: it is still
      // there, equal to this round's number.
      EXPECT_EQ(rx.try_recv(), round);
    }
  }
}

TEST(AsyncTimeout, ExceptionsPropagateAndOuterCancellationIsNotATimeout) {
  asio::io_context ctx;
  std::string failure;
  auto t1 = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    try {
      (void)co_await with_timeout(std::chrono::hours(1), async_task_fail_after_yield());
    } catch (const std::runtime_error& e) {
      // The exception arrives with its own type and text, not wrapped as a timeout result.
      failure = e.what();
    }
  }));
  Notify never;
  bool unwound = false;
  auto t2 = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    (void)co_await with_timeout(std::chrono::hours(1), async_task_wait_forever(never, unwound));
    // An abort from outside must leave with_timeout as a cancellation; getting here would mean it
    // had been turned into an ordinary return value.
    ADD_FAILURE() << "outer cancellation reported as a result";
  }));
  drain(ctx);
  t2.abort();
  drain(ctx);
  EXPECT_EQ(failure, "boom");
  EXPECT_TRUE(unwound);
  EXPECT_TRUE(t2.join_blocking().error().is_cancelled());
}

}  // namespace
}  // namespace vesk::common
