/*
 * Checks that a coroutine semaphore and mutex grant in request order and lose no permit when a
 * waiter is aborted, when the semaphore closes or when a permit goes out of scope. In the
 * single-threaded tests, spawn queues tasks on a local io_context and drain lets them run until
 * they block, so the order of add_permits, abort and drain calls decides which interleaving is
 * tested. Small coroutines append names to a shared vector or set a flag, which the test body
 * reads between drains. The stress test at the end runs the same primitives on four threads and
 * compares counters after they join.
 */
#include "common/async/semaphore.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async_util.hpp"
#include "common/async/mutex.hpp"
#include "common/async/task.hpp"

namespace vesk::common {
namespace {

using testing::drain;
using testing::yield;
namespace asio = boost::asio;

// Forgetting the permit keeps it from flowing back when the coroutine ends, so available_permits()
// shows only what was added minus what was granted.
asio::awaitable<void> take_and_log(Semaphore& sem, std::size_t n, std::string name,
                                   std::vector<std::string>& order) {
  auto permit = co_await sem.acquire(n);
  EXPECT_TRUE(permit.has_value());
  order.push_back(name);
  permit->forget();
}

TEST(AsyncSemaphore, GrantsInRequestOrderAndLargeHeadHoldsBackOthers) {
  asio::io_context ctx;
  Semaphore sem(0);
  std::vector<std::string> order;
  auto a = spawn(ctx.get_executor(), take_and_log(sem, 2, "a", order));
  auto b = spawn(ctx.get_executor(), take_and_log(sem, 1, "b", order));
  auto c = spawn(ctx.get_executor(), take_and_log(sem, 1, "c", order));
  drain(ctx);
  sem.add_permits(1);  // b could take it, but a is first and wants 2
  drain(ctx);
  EXPECT_TRUE(order.empty());
  // The free permit stays visible in the count even though three tasks are queued behind a request
  // it cannot satisfy.
  EXPECT_EQ(sem.available_permits(), 1u);
  // Now 1 + 2 = 3 permits are free: a takes 2, b takes 1, and c waits with none left.
  sem.add_permits(2);
  drain(ctx);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  sem.add_permits(1);
  drain(ctx);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(sem.available_permits(), 0u);
}

TEST(AsyncSemaphore, CancelledHeadLetsTheNextWaiterThrough) {
  asio::io_context ctx;
  Semaphore sem(1);
  std::vector<std::string> order;
  auto big = spawn(ctx.get_executor(), take_and_log(sem, 2, "big", order));
  auto small = spawn(ctx.get_executor(), take_and_log(sem, 1, "small", order));
  drain(ctx);
  EXPECT_TRUE(order.empty());
  // No permits are added after this, so removing the blocked head must itself pass the one free
  // permit on to small.
  big.abort();
  drain(ctx);
  EXPECT_EQ(order, (std::vector<std::string>{"small"}));
  auto joined = big.join_blocking();
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_EQ(sem.available_permits(), 0u);  // small forgot its permit; big took none
}

// The flag is written only if acquire() returns, which separates a granted wait from one ended by
// cancellation. The permit is a local, so it is still held across both yields and goes back when
// the frame unwinds.
asio::awaitable<void> hold_then_wait(Semaphore& sem, bool& acquired) {
  auto permit = co_await sem.acquire();
  acquired = permit.has_value();
  // The abort reaches the task while it is inside a suspension that takes no
  // cancellation; it surfaces at the next one.
  co_await yield();
  co_await yield();
  ADD_FAILURE() << "not reached after an abort";
}

TEST(AsyncSemaphore, PermitGrantedBeforeCancellationIsReturnedNotLeaked) {
  asio::io_context ctx;
  Semaphore sem(0);
  bool acquired = false;
  auto task = spawn(ctx.get_executor(), hold_then_wait(sem, acquired));
  drain(ctx);
  // The grant and the abort land in the same turn, before the task resumes.
  sem.add_permits(1);
  task.abort();
  drain(ctx);
  EXPECT_TRUE(acquired);
  // Only this thread runs ctx, so joining a task that had not finished would leave nobody to
  // finish it.
  ASSERT_TRUE(task.is_finished());
  auto joined = task.join_blocking();
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled()) << joined.error().message();
  // The one permit was granted, then returned by the unwinding frame, so the count is 1 again.
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(AsyncSemaphore, CancelledWaiterTakesNothing) {
  asio::io_context ctx;
  Semaphore sem(0);
  bool acquired = false;
  auto task = spawn(ctx.get_executor(), hold_then_wait(sem, acquired));
  drain(ctx);
  task.abort();
  drain(ctx);
  // Added only after the waiter has gone: a stale queue entry would swallow this permit and leave
  // the count at 0.
  sem.add_permits(1);
  drain(ctx);
  EXPECT_FALSE(acquired);
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(AsyncSemaphore, CloseFailsPendingAndLaterAcquires) {
  asio::io_context ctx;
  Semaphore sem(0);
  std::vector<std::expected<std::size_t, AcquireError>> results;
  // The closure must outlive both tasks, because a coroutine lambda reaches its captures through
  // the closure object and does not copy them into its frame.
  auto waiter = [&]() -> asio::awaitable<void> {
    auto p = co_await sem.acquire();
    results.push_back(p ? std::expected<std::size_t, AcquireError>(p->count())
                        : std::unexpected(p.error()));
  };
  auto t1 = spawn(ctx.get_executor(), waiter());
  drain(ctx);
  sem.close();
  // The first task was already queued at close(), while this one asks afterwards, so both failure
  // paths are covered.
  auto t2 = spawn(ctx.get_executor(), waiter());
  drain(ctx);
  ASSERT_EQ(results.size(), 2u);
  for (auto& r : results) EXPECT_EQ(r, std::unexpected(AcquireError::Closed));
  EXPECT_FALSE(sem.try_acquire().has_value());
  // New permits must not reopen a closed semaphore.
  sem.add_permits(1);
  EXPECT_FALSE(sem.try_acquire().has_value());
}

TEST(AsyncSemaphore, TryAcquireRespectsWaitersAndPermitsReturnOnDestruction) {
  asio::io_context ctx;
  auto sem = std::make_shared<Semaphore>(2);
  {
    auto p = Semaphore::try_acquire_owned(sem, 2);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(sem->available_permits(), 0u);
    EXPECT_FALSE(sem->try_acquire().has_value());
  }
  EXPECT_EQ(sem->available_permits(), 2u);
  std::vector<std::string> order;
  auto held = sem->try_acquire(2);
  auto waiter = spawn(ctx.get_executor(), take_and_log(*sem, 1, "w", order));
  drain(ctx);
  // The grant happens inside release(), before the waiter's coroutine resumes. That is why 2 - 1 =
  // 1 permit is free below without a drain in between.
  held->release();  // two permits back: the waiter takes one
  // One permit is free, but try_acquire never jumps a queue; here the queue
  // is empty again once the waiter was granted.
  EXPECT_TRUE(sem->try_acquire().has_value());
  drain(ctx);
  EXPECT_EQ(order, (std::vector<std::string>{"w"}));
}

asio::awaitable<void> lock_and_log(AsyncMutex& mu, std::string name, std::vector<std::string>& order) {
  auto guard = co_await mu.lock();
  order.push_back(name);
  // If the lock failed to exclude, another name would slip in between this task's two entries.
  co_await yield();  // held across a suspension
  order.push_back(name + "-done");
}

TEST(AsyncMutex, FifoAndCancelledWaiterLosesNoTurn) {
  asio::io_context ctx;
  AsyncMutex mu;
  std::vector<std::string> order;
  // Holding the lock first forces a, b and c to queue in spawn order.
  auto first = mu.try_lock();
  ASSERT_TRUE(first.has_value());
  auto a = spawn(ctx.get_executor(), lock_and_log(mu, "a", order));
  auto b = spawn(ctx.get_executor(), lock_and_log(mu, "b", order));
  auto c = spawn(ctx.get_executor(), lock_and_log(mu, "c", order));
  drain(ctx);
  b.abort();
  drain(ctx);
  // Aborting a queued waiter must not free the lock, which first still holds.
  EXPECT_FALSE(mu.try_lock().has_value());
  first->unlock();
  drain(ctx);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a-done", "c", "c-done"}));
  EXPECT_TRUE(mu.try_lock().has_value());
}

// Many tasks on several threads increment a plain counter inside the lock and
// suspend while holding it; a third of them are aborted at random points.
TEST(AsyncMutexStress, ExclusiveAcrossThreadsWithAborts) {
  constexpr int kTasks = 64;
  constexpr int kRounds = 200;
  asio::io_context ctx;
  AsyncMutex mu;
  Semaphore limit(3);
  std::atomic<int> holders{0};
  std::atomic<int> over_limit{0};
  long counter = 0;
  std::atomic<long> completed_rounds{0};
  auto body = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto permit = co_await limit.acquire();
      // fetch_add returns the old value: 0, 1 and 2 are the three allowed holders, and 3 means a
      // fourth got in.
      if (holders.fetch_add(1) >= 3) over_limit.fetch_add(1);
      // Declared after the permit, so destroyed before it: the count drops before another task can
      // get the permit. The other order could report a false excess.
      struct Leave {
        std::atomic<int>& n;
        ~Leave() { n.fetch_sub(1); }
      } leave{holders};
      {
        auto guard = co_await mu.lock();
        // Reading, suspending and then writing makes a broken lock show: two tasks that both read
        // 5 would both write 6, and one round would be lost.
        long seen = counter;
        co_await yield();
        counter = seen + 1;
      }
      // There is no suspension between the write and this increment, so an abort cannot separate
      // them and the two totals must match exactly.
      completed_rounds.fetch_add(1);
    }
  };
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(spawn(ctx.get_executor(), body()));
  std::vector<std::thread> threads;
  // The tasks are queued before any thread starts, so run() has work and does not return at once.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run(); });
  // Aborts tasks 0, 3, ... 63, 22 of the 64, while the workers are running them.
  for (int i = 0; i < kTasks; i += 3) tasks[i].abort();
  for (auto& t : threads) t.join();
  for (auto& t : tasks) EXPECT_TRUE(t.is_finished());
  // The plain counter may be read here because joining the threads ordered their writes before
  // this point.
  EXPECT_EQ(counter, completed_rounds.load());
  EXPECT_EQ(over_limit.load(), 0);
  EXPECT_EQ(limit.available_permits(), 3u);
  EXPECT_TRUE(mu.try_lock().has_value());
}

}  // namespace
}  // namespace vesk::common
