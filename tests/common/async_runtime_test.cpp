/*
 * Drives a Runtime from outside through block_on, spawn and shutdown, and checks its worker count,
 * its blocking and background pools, and what becomes of tasks and jobs that a shutdown or an
 * abort meets halfway. Gate holds pool jobs at known points, while coroutines that must not end by
 * themselves wait on a Notify that is never signalled. Two stress tests let deadlines and a
 * shutdown race with running threads. Locals declared after the runtime die before it, so tasks
 * that refer to them are joined or shut down first.
 */
#include "common/async/runtime.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "async_util.hpp"
#include "common/async/blocking.hpp"
#include "common/async/blocking_pool.hpp"
#include "common/async/notify.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/timeout.hpp"

namespace vesk::common {
namespace {

namespace asio = boost::asio;
using testing::own;

// Gate: a thread-level latch the blocking jobs wait on.
class Gate {
 public:
  // The flag changes under the mutex, so a waiter that has just found it false cannot miss the
  // notification. The gate stays open from then on.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and a gate opened before the wait began.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(AsyncRuntime, DefaultsToOneWorkerPerProcessorTheProcessMayUse) {
  // Confined to one processor, the process gets one worker.
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Picks the lowest processor in the saved mask rather than processor 0, which the process may
  // not be allowed to use.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  // Both the count and the runtime are made while the thread is confined; the checks wait until
  // the mask is back.
  const std::size_t confined = available_parallelism();
  auto rt = Runtime::build();
  // Restored before the check on `rt`, which would leave the test early if it failed and keep the
  // thread confined for later tests.
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(confined, 1u);
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ((*rt)->worker_count(), 1u);
  EXPECT_EQ(available_parallelism(), static_cast<std::size_t>(CPU_COUNT(&saved)));
}

TEST(AsyncRuntime, BlockOnReturnsValuesAndRethrows) {
  auto rt = Runtime::build({.worker_threads = 2});
  ASSERT_TRUE(rt.has_value());
  auto body = []() -> asio::awaitable<int> { co_return 41 + 1; };
  EXPECT_EQ((*rt)->block_on(body()), 42);
  auto failing = []() -> asio::awaitable<void> {
    // Suspends once, so the exception is thrown from a resumed coroutine and not during its first
    // step.
    co_await testing::yield();
    throw std::runtime_error("start failed");
  };
  EXPECT_THROW((*rt)->block_on(failing()), std::runtime_error);
}

TEST(AsyncRuntime, SpawnBlockingRunsOffTheWorkersAndPropagatesExceptions) {
  auto rt = Runtime::build({.worker_threads = 1});
  ASSERT_TRUE(rt.has_value());
  auto body = []() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto worker = std::this_thread::get_id();
    auto other = co_await spawn_blocking([] { return std::this_thread::get_id(); });
    out.push_back(other != worker ? "other thread" : "same thread");
    // A job without a result takes the void path and adds nothing to `out`.
    co_await spawn_blocking([] {});
    try {
      // The exception is thrown on the pool thread and has to surface at this co_await, where the
      // coroutine catches it and carries on.
      co_await spawn_blocking([]() -> int { throw std::invalid_argument("bad file"); });
    } catch (const std::invalid_argument& e) {
      out.push_back(e.what());
    }
    co_return out;
  };
  EXPECT_EQ((*rt)->block_on(body()), (std::vector<std::string>{"other thread", "bad file"}));
}

TEST(AsyncRuntime, BlockingPoolStartsThreadsOnDemandUpToItsLimit) {
  constexpr int kJobs = 6;
  auto rt = Runtime::build({.worker_threads = 2, .max_blocking_threads = 2});
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ((*rt)->blocking_thread_count(), 0u);
  Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::vector<TaskHandle<int>> tasks;
  for (int i = 0; i < kJobs; ++i) {
    tasks.push_back((*rt)->spawn(own([&, i]() -> asio::awaitable<int> {
      auto job = [&, i] {
        int now = running.fetch_add(1) + 1;
        int p = peak.load();
        // Raises the peak to `now` without a lock. A failed exchange reloads `p`: with now = 2 and
        // a peak of 1, another job may store 2 first, and then 2 > 2 ends the loop.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        gate.wait();
        running.fetch_sub(1);
        return i;
      };
      auto wait = spawn_blocking(std::move(job));
      co_return co_await std::move(wait);
    })));
  }
  // Opened without waiting for jobs to arrive, so the peak may be below 2. That is why the checks
  // below are upper bounds.
  gate.open();
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(tasks[i].join_blocking(), i);
  EXPECT_LE(peak.load(), 2);
  EXPECT_LE((*rt)->blocking_thread_count(), 2u);
}

// The background pool behaves as the blocking pool, on threads of the
// background class; the blocking pool's threads keep the normal class.
TEST(AsyncRuntime, SpawnBackgroundRunsOnBackgroundClassThreadsAsSpawnBlockingDoes) {
  auto rt = Runtime::build({.worker_threads = 1});
  ASSERT_TRUE(rt.has_value());
  struct Class {
    int policy = -1;
    int nice = -1;
    bool operator==(const Class&) const = default;
  };
  struct Seen {
    bool off_worker = false;
    Class worker;
    Class background;
    Class blocking;
    std::string error;
  };
  auto body = []() -> asio::awaitable<Seen> {
    Seen seen;
    const auto worker = std::this_thread::get_id();
    // Reports on whichever thread calls it: the coroutine's own when called directly, a pool
    // thread when handed to a pool. On Linux the nice value belongs to the thread, hence gettid().
    auto where = [] {
      return std::pair(std::this_thread::get_id(),
                       Class{sched_getscheduler(0), getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()))});
    };
    seen.worker = where().second;
    const auto background = co_await spawn_background(where);
    seen.off_worker = background.first != worker;
    seen.background = background.second;
    seen.blocking = (co_await spawn_blocking(where)).second;
    try {
      co_await spawn_background([]() -> int { throw std::invalid_argument("bad rule"); });
    } catch (const std::invalid_argument& e) {
      seen.error = e.what();
    }
    co_return seen;
  };
  const Seen seen = (*rt)->block_on(body());
  EXPECT_TRUE(seen.off_worker);
  EXPECT_EQ(seen.background.policy, detail::kBackgroundPolicy);
  // At least: a process started at a lower priority keeps it.
  EXPECT_GE(seen.background.nice, detail::kBackgroundNice);
  // Compares with the worker rather than with fixed numbers, so the test holds whatever priority
  // the process was started with.
  EXPECT_EQ(seen.blocking, seen.worker);
  EXPECT_EQ(seen.error, "bad rule");
}

TEST(AsyncRuntime, CancelledBackgroundWaitEndsAtOnceAndTheJobRunsToItsEnd) {
  auto rt = Runtime::build({.worker_threads = 2});
  ASSERT_TRUE(rt.has_value());
  // `entered` shows that the job is running before the abort, and `release` holds it there until
  // the wait has been seen to end.
  Gate entered;
  Gate release;
  std::atomic<bool> job_done{false};
  auto task = (*rt)->spawn(own([&]() -> asio::awaitable<int> {
    auto wait = spawn_background([&] {
      entered.open();
      release.wait();
      job_done = true;
      return 1;
    });
    co_return co_await std::move(wait);
  }));
  entered.wait();
  task.abort();
  // The job is still held at `release`, so this join would hang if the cancelled wait depended on
  // the job.
  EXPECT_TRUE(task.join_blocking().error().is_cancelled());
  EXPECT_FALSE(job_done.load());
  release.open();
  // Shutdown joins the background threads too: the job has ended by then.
  (*rt)->shutdown();
  EXPECT_TRUE(job_done.load());
}

TEST(AsyncRuntime, ShutdownCancelsLiveTasksAndLaterSpawnsAndJoins) {
  auto rt = Runtime::build({.worker_threads = 3});
  ASSERT_TRUE(rt.has_value());
  Notify never;
  std::atomic<int> unwound{0};
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back((*rt)->spawn(own([&]() -> asio::awaitable<void> {
      // The destructor counts each exit from the body, by cancellation as well, so 8 means that
      // all the coroutines were entered and unwound.
      struct Mark {
        std::atomic<int>& n;
        ~Mark() { n.fetch_add(1); }
      } mark{unwound};
      co_await never.notified();
    })));
  }
  tasks[0].detach();  // detached tasks are cancelled too
  (*rt)->shutdown();
  EXPECT_EQ(unwound.load(), 8);
  // Starts at 1 because tasks[0] was detached and its handle can no longer be joined.
  for (std::size_t i = 1; i < tasks.size(); ++i) {
    ASSERT_TRUE(tasks[i].is_finished());
    EXPECT_TRUE(tasks[i].join_blocking().error().is_cancelled());
  }
  auto late = (*rt)->spawn(own([]() -> asio::awaitable<int> { co_return 1; }));
  // A spawn after the shutdown yields a handle that reports cancellation, so a join on it does not
  // hang.
  EXPECT_TRUE(late.join_blocking().error().is_cancelled());
  auto body = []() -> asio::awaitable<int> { co_return 1; };
  EXPECT_THROW((*rt)->block_on(body()), boost::system::system_error);
  (*rt)->shutdown();  // idempotent
}

TEST(AsyncRuntime, ShutdownWaitsForACancelledBlockingWaitAndItsJob) {
  auto rt = Runtime::build({.worker_threads = 2});
  ASSERT_TRUE(rt.has_value());
  Gate entered;
  Gate release;
  std::atomic<bool> job_done{false};
  auto task = (*rt)->spawn(own([&]() -> asio::awaitable<void> {
    co_await spawn_blocking([&] {
      entered.open();
      release.wait();
      job_done = true;
    });
  }));
  entered.wait();
  // Needs its own thread: shutdown blocks this one until the job ends, and the job ends only once
  // `release` is opened.
  std::thread releaser([&] {
    // The waiting task is cancelled at once; the job itself is waited for.
    EXPECT_TRUE(task.join_blocking().error().is_cancelled());
    release.open();
  });
  (*rt)->shutdown();
  releaser.join();
  EXPECT_TRUE(job_done.load());
}

// A value sent from another thread races each deadline; whatever wins, the
// value is seen exactly once: returned by with_timeout or left in the channel.
TEST(AsyncTimeoutStress, DeadlineRacingASendFromAnotherThread) {
  constexpr int kRounds = 400;
  auto rt = Runtime::build({.worker_threads = 4});
  ASSERT_TRUE(rt.has_value());
  int delivered = 0;
  int elapsed = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto [tx, rx] = oneshot::channel<int>();
    auto recv = [](oneshot::Receiver<int>& r) -> asio::awaitable<int> {
      auto v = co_await r.recv();
      // A channel closed without a value becomes -1, which can never equal a round number and so
      // fails the check below.
      co_return v ? *v : -1;
    };
    auto waiter = (*rt)->spawn(own([&]() -> asio::awaitable<std::expected<int, Elapsed>> {
      // Deadlines run from 0 to 49 microseconds and repeat, so round 120 uses 20. This spreads
      // them around the time the sender thread takes to start.
      co_return co_await with_timeout(std::chrono::microseconds(i % 50), recv(rx));
    }));
    // The send must succeed even after the deadline, because `rx` belongs to the test and outlives
    // the wait.
    std::thread sender([&, tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(i).has_value()); });
    auto got = waiter.join_blocking();
    // Both sides have ended from here on, so try_recv gives a final answer and not a passing
    // state.
    sender.join();
    ASSERT_TRUE(got.has_value());
    if (got->has_value()) {
      EXPECT_EQ(**got, i);
      EXPECT_FALSE(rx.try_recv().has_value());
      ++delivered;
    } else {
      // A wait that timed out must have left the value in the channel.
      EXPECT_EQ(rx.try_recv(), i);
      ++elapsed;
    }
  }
  EXPECT_EQ(delivered + elapsed, kRounds);
}

// Tasks that keep spawning, locking and waiting are all cancelled by a
// shutdown that arrives at an arbitrary moment. Guards the abort that lands
// between a task's registration and its start (the task is live but its
// cancellation slot not yet connected): that abort must still reach it, or
// the task outlives the shutdown.
TEST(AsyncRuntimeStress, ShutdownUnderLoad) {
  auto rt = Runtime::build({.worker_threads = 4});
  ASSERT_TRUE(rt.has_value());
  Notify never;
  std::atomic<int> started{0};
  std::atomic<int> unwound{0};
  // The leaves read their captures from this closure, so it must outlive them; the shutdown below
  // ends them before it goes.
  auto leaf = [&]() -> asio::awaitable<void> {
    struct Mark {
      std::atomic<int>& n;
      ~Mark() { n.fetch_add(1); }
    } mark{unwound};
    started.fetch_add(1);
    // Brings the blocking pool into the race: the shutdown may find a leaf before, during or after
    // this job.
    co_await spawn_blocking([] {});
    co_await never.notified();
  };
  std::vector<TaskHandle<void>> roots;
  for (int r = 0; r < 8; ++r) {
    roots.push_back((*rt)->spawn(own([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Up to 8 * 50 = 400 leaves are spawned, and the shutdown begins once 100 have started, so
      // it can arrive while roots are still spawning.
      for (int i = 0; i < 50; ++i) spawn(ex, leaf()).detach();
      co_await never.notified();
    })));
  }
  while (started.load() < 100) std::this_thread::yield();
  (*rt)->shutdown();
  // A leaf cancelled before its first step adds to neither counter, while one that started holds a
  // Mark, so the two must match.
  EXPECT_EQ(unwound.load(), started.load());
  for (auto& r : roots) EXPECT_TRUE(r.is_finished());
}

}  // namespace
}  // namespace vesk::common
