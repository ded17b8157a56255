#include "common/async/task_group.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "async_util.hpp"
#include "common/async/exception_info.hpp"
#include "common/async/notify.hpp"
#include "common/async/race.hpp"
#include "common/async/runtime.hpp"
#include "support/log_capture.hpp"

namespace vesk::common {
namespace {

namespace asio = boost::asio;
using testing::drain;
using testing::own;
using testing::yield;
using namespace std::chrono_literals;

// Mark counts the frames that unwound.
struct Mark {
  std::atomic<int>& n;
  ~Mark() { n.fetch_add(1); }
};

asio::awaitable<void> wait_forever(Notify& n, std::atomic<int>& unwound) {
  Mark mark{unwound};
  co_await n.notified();
  ADD_FAILURE() << "never notified";
}

asio::awaitable<void> fail_after_yield(std::string what) {
  co_await yield();
  throw std::runtime_error(what);
}

int count_lines(const test::LogCapture& logs, std::string_view text) {
  int n = 0;
  for (const auto& e : logs.events())
    if (e.find(text) != std::string::npos) ++n;
  return n;
}

TEST(AsyncTaskGroup, CancelAbortsEveryChildAndLaterSpawnsEndAtOnce) {
  asio::io_context ctx;
  Notify never;
  std::atomic<int> unwound{0};
  TaskGroup group(ctx.get_executor(), "vesk_test", "child failed");
  for (int i = 0; i < 5; ++i) (void)group.spawn("waiter", wait_forever(never, unwound));
  drain(ctx);
  EXPECT_EQ(group.size(), 5u);
  EXPECT_EQ(group.live_labels(), std::vector<std::string>(5, "waiter"));

  bool closed = false;
  auto closer = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    co_await group.close();
    closed = true;
  }));
  drain(ctx);
  EXPECT_TRUE(closed);
  EXPECT_EQ(unwound.load(), 5);
  EXPECT_EQ(group.size(), 0u);
  EXPECT_TRUE(group.is_cancelled());

  std::optional<JoinError> late;
  auto child = group.spawn("late", wait_forever(never, unwound));
  EXPECT_TRUE(child.is_finished());
  auto joiner = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> { late = co_await child.join(); }));
  drain(ctx);
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->is_cancelled());
  EXPECT_EQ(unwound.load(), 5);  // the late body never ran
}

TEST(AsyncTaskGroup, AbortsOneChildAndTellsWhetherItFinished) {
  asio::io_context ctx;
  Notify never;
  std::atomic<int> unwound{0};
  TaskGroup group(ctx.get_executor(), "vesk_test", "child failed");
  auto a = group.spawn("a", wait_forever(never, unwound));
  auto b = group.spawn("b", wait_forever(never, unwound));
  drain(ctx);
  EXPECT_FALSE(a.is_finished());
  a.abort();
  drain(ctx);
  EXPECT_TRUE(a.is_finished());
  EXPECT_FALSE(b.is_finished());
  EXPECT_EQ(group.live_labels(), std::vector<std::string>{"b"});
  EXPECT_EQ(unwound.load(), 1);
  group.cancel();
  drain(ctx);
  EXPECT_EQ(unwound.load(), 2);
}

// A failure is reported once: to the owner that joins, else in the log.
TEST(AsyncTaskGroup, AFailureIsHandedToTheJoinerOrLoggedOnce) {
  test::LogCapture logs("info");
  asio::io_context ctx;
  TaskGroup group(ctx.get_executor(), "vesk_test", "child failed");

  // Joined by the owner: handed over, not logged.
  auto joined = group.spawn("joined", fail_after_yield("joined boom"));
  std::optional<JoinError> handed;
  auto joiner = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> { handed = co_await joined.join(); }));
  // Handle dropped at once: logged when the child ends.
  (void)group.spawn("dropped", fail_after_yield("dropped boom"));
  // Handle kept past the failure, then dropped unjoined: logged at the drop.
  auto kept = group.spawn("kept", fail_after_yield("kept boom"));
  drain(ctx);

  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->message(), "task failed: joined boom");
  EXPECT_EQ(count_lines(logs, "joined boom"), 0);
  EXPECT_EQ(count_lines(logs, "ERROR vesk_test: child failed error=dropped boom"), 1);
  EXPECT_EQ(count_lines(logs, "kept boom"), 0);
  kept = TaskGroup::Child{};
  joined = TaskGroup::Child{};
  EXPECT_EQ(count_lines(logs, "ERROR vesk_test: child failed error=kept boom"), 1);
  EXPECT_EQ(count_lines(logs, "joined boom"), 0);

  // A child with a text of its own logs with that text.
  (void)group.spawn("own", fail_after_yield("own boom"), "vesk_other", "own text");
  drain(ctx);
  EXPECT_EQ(count_lines(logs, "ERROR vesk_other: own text error=own boom"), 1);
}

// However the supervised body ends, its children are cancelled and joined
// before supervise ends the same way.
TEST(AsyncTaskGroup, SuperviseClosesTheGroupOnEveryWayOut) {
  struct Case {
    const char* name;
    bool body_throws;
    bool abort_owner;
    std::string expected;
  };
  const Case cases[] = {
      {"body returns", false, false, "ok"},
      {"body throws", true, false, "task failed: body boom"},
      {"owner aborted", false, true, "task was cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    Notify never;
    Notify go;
    std::atomic<int> unwound{0};
    int unwound_when_owner_ended = -1;
    TaskGroup group(ctx.get_executor(), "vesk_test", "child failed");
    auto body = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) (void)group.spawn("child", wait_forever(never, unwound));
      co_await go.notified();
      if (c.body_throws) throw std::runtime_error("body boom");
    };
    auto owner = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
      struct Seen {
        std::atomic<int>& n;
        int& out;
        ~Seen() { out = n.load(); }
      } seen{unwound, unwound_when_owner_ended};
      co_await supervise(group, body());
    }));
    drain(ctx);
    EXPECT_EQ(group.size(), 3u);
    if (c.abort_owner) owner.abort(); else go.notify_one();
    drain(ctx);
    ASSERT_TRUE(owner.is_finished());
    EXPECT_EQ(unwound_when_owner_ended, 3);
    auto result = owner.join_blocking();
    EXPECT_EQ(result ? std::string("ok") : result.error().message(), c.expected);
  }
}

asio::awaitable<int> value_now(int v) { co_return v; }

asio::awaitable<int> value_after_yield(int v) {
  co_await yield();
  co_return v;
}

asio::awaitable<void> throw_now() { throw std::runtime_error("at once"); co_return; }

template <class T>
std::string describe(const Outcome<T>& o) {
  if (o) {
    if constexpr (std::is_void_v<T>) return "done";
    else return std::to_string(*o);
  }
  return is_operation_aborted(o.error()) ? "cancelled" : exception_text(o.error());
}

// The inline-start rule: a child that ends before any other has started
// cancels children that have only just started. Each was running, suspended
// in an operation, when the cancellation reached it; a child started through
// a post would lose its completion here and the race would never end.
TEST(AsyncRace, ChildrenEndingAtOnceCancelStartedSiblings) {
  asio::io_context ctx;
  Notify never;
  std::atomic<int> unwound{0};
  std::vector<std::string> seen;
  auto t = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    auto r1 = co_await race(value_now(1), wait_forever(never, unwound), wait_forever(never, unwound));
    seen.push_back(describe(std::get<0>(r1.outcomes)) + " " + describe(std::get<1>(r1.outcomes)) + " " +
                   describe(std::get<2>(r1.outcomes)) + " first=" + std::to_string(r1.order[0]));
    auto r2 = co_await race(wait_forever(never, unwound), throw_now());
    seen.push_back(describe(std::get<0>(r2.outcomes)) + " " + describe(std::get<1>(r2.outcomes)) +
                   " first=" + std::to_string(r2.order[0]));
  }));
  drain(ctx);
  ASSERT_TRUE(t.is_finished());
  EXPECT_EQ(seen, (std::vector<std::string>{"1 cancelled cancelled first=0", "cancelled at once first=1"}));
  EXPECT_EQ(unwound.load(), 3);
}

// A child that notes whether it began inside its caller's strand, that is,
// inline in the race's start rather than through a post.
bool inside_strand(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->running_in_this_thread();
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  return false;
}

asio::awaitable<void> note_start(const asio::any_io_executor& caller, std::atomic<int>& inline_starts, Notify& n,
                                 std::atomic<int>& unwound) {
  if (inside_strand(caller)) inline_starts.fetch_add(1);
  co_await wait_forever(n, unwound);
}

// The caller's abort is queued on its strand before the race begins. The
// children start inline, so each is running (suspended in its wait) when
// the abort reaches it: none is cancelled before its first step, the case
// in which Boost 1.81 can lose a co_spawn child's completion.
TEST(AsyncRace, ChildrenStartInlineAndAQueuedAbortFindsThemRunning) {
  asio::io_context ctx;
  Notify never;
  std::atomic<int> unwound{0};
  std::atomic<int> inline_starts{0};
  std::string seen;
  TaskHandle<void> t;
  t = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    co_await yield();
    const auto ex = co_await asio::this_coro::executor;
    EXPECT_TRUE(inside_strand(ex));
    const asio::any_io_executor& strand = ex;
    t.abort();  // the emit is posted to this task's strand
    auto r = co_await race(note_start(strand, inline_starts, never, unwound),
                           note_start(strand, inline_starts, never, unwound));
    seen = describe(std::get<0>(r.outcomes)) + " " + describe(std::get<1>(r.outcomes));
  }));
  drain(ctx);
  EXPECT_TRUE(t.is_finished());
  EXPECT_EQ(inline_starts.load(), 2);
  EXPECT_EQ(seen, "cancelled cancelled");
  EXPECT_EQ(unwound.load(), 2);
}

TEST(AsyncRace, AllWaitsForEveryChildAndRaceWhenStopsOnItsCondition) {
  asio::io_context ctx;
  Notify never;
  std::atomic<int> unwound{0};
  std::vector<std::string> seen;
  auto t = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    auto a = co_await all(value_after_yield(1), value_now(2), throw_now());
    seen.push_back(describe(std::get<0>(a.outcomes)) + " " + describe(std::get<1>(a.outcomes)) + " " +
                   describe(std::get<2>(a.outcomes)));
    // Only a failure ends this one: the finished value does not cancel.
    auto failed = [](std::size_t, const std::exception_ptr& e) { return e != nullptr; };
    auto w = co_await race_when(failed, value_now(3), value_after_yield(4), fail_after_yield("late"),
                                wait_forever(never, unwound));
    seen.push_back(describe(std::get<0>(w.outcomes)) + " " + describe(std::get<1>(w.outcomes)) + " " +
                   describe(std::get<2>(w.outcomes)) + " " + describe(std::get<3>(w.outcomes)));
  }));
  drain(ctx);
  ASSERT_TRUE(t.is_finished());
  EXPECT_EQ(seen, (std::vector<std::string>{"1 2 at once", "3 4 late cancelled"}));
}

TEST(AsyncRace, TheCallersCancellationReachesEveryChild) {
  asio::io_context ctx;
  Notify never;
  std::atomic<int> unwound{0};
  std::string seen;
  auto t = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    auto a = co_await all(wait_forever(never, unwound), wait_forever(never, unwound));
    seen = describe(std::get<0>(a.outcomes)) + " " + describe(std::get<1>(a.outcomes));
  }));
  drain(ctx);
  t.abort();
  drain(ctx);
  EXPECT_EQ(seen, "cancelled cancelled");
  EXPECT_EQ(unwound.load(), 2);
}

// A runtime whose shutdown meets a task that swallows its cancellation: the
// bound holds and the task is named.
TEST(AsyncRuntime, ShutdownNamesATaskThatIgnoresCancellationAndGoesOn) {
  test::LogCapture logs("warn");
  auto rt = Runtime::build({.worker_threads = 2, .shutdown_task_wait = 200ms});
  ASSERT_TRUE(rt.has_value());
  std::atomic<bool> waiting{false};
  auto stubborn = (*rt)->spawn(own([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer first(ex, 1h);
    waiting = true;
    try {
      co_await first.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
    }
    co_await asio::this_coro::reset_cancellation_state();
    asio::steady_timer second(ex, 1h);
    co_await second.async_wait(asio::use_awaitable);
  }), "stubborn task");
  auto polite = (*rt)->spawn(own([&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::use_awaitable);
  }), "polite task");
  while (!waiting) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  (*rt)->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(count_lines(logs, "task=stubborn task"), 1);
  EXPECT_EQ(count_lines(logs, "polite task"), 0);
  EXPECT_TRUE(polite.is_finished());
  EXPECT_FALSE(stubborn.is_finished());
}

TEST(AsyncRuntime, TheRuntimeGroupIsCancelledFirstAtShutdown) {
  auto rt = Runtime::build({.worker_threads = 2});
  ASSERT_TRUE(rt.has_value());
  Notify never;
  std::atomic<int> unwound{0};
  TaskGroup& tasks = runtime_tasks((*rt)->executor());
  EXPECT_EQ(&tasks, &runtime_tasks((*rt)->executor()));
  for (int i = 0; i < 4; ++i) (void)tasks.spawn("run loop task", wait_forever(never, unwound));
  (*rt)->shutdown();
  EXPECT_EQ(unwound.load(), 4);
  EXPECT_TRUE(tasks.is_cancelled());
  EXPECT_EQ(tasks.size(), 0u);
}

TEST(AsyncRuntimeDeathTest, AHandlerExceptionOutsideATaskIsFatalWhenAskedAndLoggedElse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto throw_in_handler = [](bool fatal) {
    auto rt = Runtime::build({.worker_threads = 1, .fatal_handler_exceptions = fatal});
    asio::post((*rt)->executor(), [] { throw std::runtime_error("handler boom"); });
    auto body = []() -> asio::awaitable<int> {
      co_await yield();
      co_return 7;
    };
    return (*rt)->block_on(body());
  };
  EXPECT_DEATH(throw_in_handler(true), "handler boom");
  test::LogCapture logs("error");
  EXPECT_EQ(throw_in_handler(false), 7);
  EXPECT_EQ(count_lines(logs, "runtime worker survived an exception error=handler boom"), 1);
}

// Children spawned, aborted one by one and cancelled as a group from several
// threads at once; every frame unwinds and close() returns only after.
TEST(AsyncTaskGroupStress, CancelAndJoinAcrossThreads) {
  constexpr int kRounds = 40;
  constexpr int kChildren = 32;
  auto rt = Runtime::build({.worker_threads = 4});
  ASSERT_TRUE(rt.has_value());
  for (int round = 0; round < kRounds; ++round) {
    Notify never;
    std::atomic<int> unwound{0};
    std::atomic<int> spawned{0};
    TaskGroup group((*rt)->executor(), "vesk_test", "child failed");
    auto spawner = (*rt)->spawn(own([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kChildren; ++i) {
        auto child = group.spawn("child", wait_forever(never, unwound));
        spawned.fetch_add(1);
        if (i % 3 == 0) child.abort();
        if (i % 8 == 0) co_await yield();
      }
    }));
    while (spawned.load() < round % kChildren) std::this_thread::yield();
    auto closer = (*rt)->spawn(own([&]() -> asio::awaitable<void> { co_await group.close(); }));
    ASSERT_TRUE(closer.join_blocking().has_value());
    EXPECT_EQ(group.size(), 0u);
    ASSERT_TRUE(spawner.join_blocking().has_value());
    group.join_blocking();  // spawns after the close ended at once
    // Children the group refused never ran their body.
    EXPECT_LE(unwound.load(), spawned.load());
    EXPECT_EQ(group.size(), 0u);
  }
}

// Races aborted from another thread at arbitrary moments always end, and
// every child frame unwinds.
TEST(AsyncRaceStress, AbortedRacesAlwaysEnd) {
  constexpr int kRounds = 300;
  auto rt = Runtime::build({.worker_threads = 4});
  ASSERT_TRUE(rt.has_value());
  Notify never;
  std::atomic<int> unwound{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < kRounds; ++i) {
    auto t = (*rt)->spawn(own([&]() -> asio::awaitable<void> {
      co_await yield();
      auto r = co_await race(value_after_yield(1), wait_forever(never, unwound), wait_forever(never, unwound));
      (void)r;
      finished.fetch_add(1);
    }));
    if (i % 2 == 0) t.abort();
    (void)t.join_blocking();
  }
  // A race ends, aborted or not, after both waiters unwound (one reached
  // by an abort before it started throws at once, starting nothing).
  EXPECT_EQ(unwound.load(), 2 * finished.load());
  EXPECT_GE(finished.load(), kRounds / 2);
}

}  // namespace
}  // namespace vesk::common
