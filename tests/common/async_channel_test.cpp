/*
 * Exercises the coroutine channels and the notifier for delivery, closing, lag and cancellation.
 * Most tests step one io_context by hand: they spawn a task, drain the context until the task is
 * parked, act on the other end, and drain again to see the effect. Ends of a channel are dropped
 * by moving them into a short-lived local. The two stress tests run the context on several threads
 * instead, and there a work guard keeps it running until the tasks have been joined.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async_util.hpp"
#include "common/async/broadcast.hpp"
#include "common/async/notify.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/task.hpp"
#include "common/async/watch.hpp"

namespace vesk::common {
namespace {

using testing::drain;
using testing::own;
using testing::yield;
namespace asio = boost::asio;

// oneshot ------------------------------------------------------------------

TEST(AsyncOneshot, DeliversOnceInEitherOrderAndReportsClosedEnds) {
  asio::io_context ctx;
  {
    auto [tx, rx] = oneshot::channel<std::string>();
    ASSERT_TRUE(tx.send("early").has_value());
    EXPECT_TRUE(tx.is_closed());  // used up
    EXPECT_EQ(rx.try_recv(), "early");
    // The value is taken and the sender is used up, so the answer is Closed; nothing can arrive
    // any more.
    EXPECT_EQ(rx.try_recv(), std::unexpected(oneshot::TryRecvError::Closed));
  }
  {
    auto [tx, rx] = oneshot::channel<std::string>();
    // Two layers: an empty optional means recv has not returned yet, while the inner expected
    // holds the value or the reason for the end.
    std::optional<std::expected<std::string, oneshot::RecvError>> got;
    // A coroutine lambda reads its captures through the closure object, not from its own frame, so
    // the closure must outlive the task. That is why own() is given the lambda itself and not the
    // result of calling it.
    auto t = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> { got = co_await rx.recv(); }));
    drain(ctx);
    EXPECT_FALSE(got.has_value());
    ASSERT_TRUE(tx.send("late").has_value());
    drain(ctx);
    EXPECT_EQ(got, "late");
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    std::optional<std::expected<int, oneshot::RecvError>> got;
    auto t = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> { got = co_await rx.recv(); }));
    drain(ctx);
    { auto dropped = std::move(tx); }
    // The sender was destroyed at the brace above while recv was parked; the wait has to wake with
    // Closed instead of hanging.
    drain(ctx);
    EXPECT_EQ(got, std::unexpected(oneshot::RecvError::Closed));
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto dropped = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send(9), std::unexpected(9));  // handed back, not lost
  }
}

TEST(AsyncOneshot, CancelledRecvLeavesTheValueForTheNextOne) {
  asio::io_context ctx;
  auto [tx, rx] = oneshot::channel<int>();
  auto first = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    (void)co_await rx.recv();
    // Cancellation ends the coroutine at the co_await, so this line is reached only if recv
    // returned normally.
    ADD_FAILURE() << "cancelled recv returned";
  }));
  drain(ctx);
  // The abort takes effect when the context next runs, hence the drain before the join.
  first.abort();
  drain(ctx);
  EXPECT_TRUE(first.join_blocking().error().is_cancelled());
  // Succeeds only if the cancelled wait left the receiving end open.
  ASSERT_TRUE(tx.send(3).has_value());
  std::optional<std::expected<int, oneshot::RecvError>> got;
  auto second = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> { got = co_await rx.recv(); }));
  drain(ctx);
  EXPECT_EQ(got, 3);
}

TEST(AsyncOneshot, ValueRacingCancellationIsReturnedNotDropped) {
  asio::io_context ctx;
  auto [tx, rx] = oneshot::channel<int>();
  std::optional<std::expected<int, oneshot::RecvError>> got;
  auto t = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    // The value was sent before the abort, so recv returns it. The two yields then give the
    // pending cancellation a place to take effect; without a later suspension the task could
    // finish normally.
    got = co_await rx.recv();
    co_await yield();
    co_await yield();
  }));
  drain(ctx);
  ASSERT_TRUE(tx.send(11).has_value());  // wake and abort in the same turn
  t.abort();
  drain(ctx);
  EXPECT_EQ(got, 11);
  // Both must hold: the value was delivered and the task still ended as cancelled.
  EXPECT_TRUE(t.join_blocking().error().is_cancelled());
}

// watch --------------------------------------------------------------------

TEST(AsyncWatch, ChangedSeesTheLatestValueAndClosesAfterTheLastOne) {
  asio::io_context ctx;
  auto [tx, rx] = watch::channel<int>(0);
  std::vector<int> seen;
  std::optional<watch::RecvError> end;
  // Reads whatever value is current after each wake-up, so values overwritten before the task gets
  // its turn are never seen.
  auto t = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await rx.changed();
      if (!r) {
        end = r.error();
        co_return;
      }
      seen.push_back(rx.borrow_and_update());
    }
  }));
  drain(ctx);
  EXPECT_TRUE(seen.empty());  // the initial value counts as seen
  ASSERT_TRUE(tx.send(1).has_value());
  ASSERT_TRUE(tx.send(2).has_value());  // coalesces with 1
  drain(ctx);
  // The value goes from 2 to 12 and then to 20 with no drain between, so the reader sees 20 alone.
  tx.send_modify([](int& v) { v += 10; });
  tx.send_replace(20);
  { auto dropped = std::move(tx); }  // an unseen value is still delivered
  drain(ctx);
  EXPECT_EQ(seen, (std::vector<int>{2, 20}));
  EXPECT_EQ(end, watch::RecvError::Closed);
}

TEST(AsyncWatch, SendWithoutReceiversAndCancelledWaitsMarkNothingSeen) {
  asio::io_context ctx;
  auto [tx, rx0] = watch::channel<std::string>("a");
  { auto gone = std::move(rx0); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  // With no receiver, send refuses and hands the value back, while send_replace stores regardless.
  // The "a" it returns on the next line shows that "b" was never stored.
  EXPECT_EQ(tx.send("b"), std::unexpected(std::string("b")));
  EXPECT_EQ(tx.send_replace("c"), "a");
  auto rx = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_EQ(rx.borrow(), "c");
  auto waiter = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> { (void)co_await rx.changed(); }));
  drain(ctx);
  waiter.abort();
  drain(ctx);
  ASSERT_TRUE(tx.send("d").has_value());
  EXPECT_EQ(rx.has_changed(), true);  // the cancelled wait took nothing
  // The copy takes over the seen mark of rx and then keeps its own: reading "d" through the copy
  // leaves it unseen for rx.
  auto copy = rx;
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(copy.borrow_and_update(), "d");
  EXPECT_EQ(copy.has_changed(), false);
  EXPECT_EQ(rx.has_changed(), true);
}

// broadcast ----------------------------------------------------------------

TEST(AsyncBroadcast, EveryReceiverSeesEveryValueInOrder) {
  asio::io_context ctx;
  auto [tx, rx1] = broadcast::channel<int>(4);
  auto rx2 = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  std::vector<int> got1, got2;
  // Nothing is captured, so no own() is needed. The coroutine holds references to its receiver and
  // output vector, both of which outlive the tasks.
  auto reader = [](broadcast::Receiver<int>& rx, std::vector<int>& out) -> asio::awaitable<void> {
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) {
        EXPECT_EQ(v.error().kind, broadcast::RecvErrorKind::Closed);
        co_return;
      }
      out.push_back(*v);
    }
  };
  auto t1 = spawn(ctx.get_executor(), reader(rx1, got1));
  auto t2 = spawn(ctx.get_executor(), reader(rx2, got2));
  drain(ctx);
  auto tx2 = tx;  // a second sender keeps the channel open
  // The result of send is the number of receivers. Three values are queued before either reader
  // runs, which fits the capacity of 4.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tx.send(i), 2u);
  { auto gone = std::move(tx); }
  drain(ctx);
  // Dropping tx did not close the channel, because tx2 was still there; once tx2 goes too, both
  // readers see Closed.
  EXPECT_EQ(tx2.send(3), 2u);
  { auto gone = std::move(tx2); }
  drain(ctx);
  EXPECT_EQ(got1, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(got2, got1);
  EXPECT_TRUE(t1.is_finished());
  EXPECT_TRUE(t2.is_finished());
}

TEST(AsyncBroadcast, LaggingReceiverLosesTheOldestAndIsToldHowMany) {
  auto [tx, rx] = broadcast::channel<int>(2);
  auto late = tx.subscribe();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i).has_value());
  auto fresh = rx.resubscribe();  // starts after everything sent so far
  // Of the values 0 to 4 a capacity of 2 keeps 3 and 4, so 0, 1 and 2 are lost. The loss is
  // reported once, and reading then resumes at the oldest value kept.
  EXPECT_EQ(rx.try_recv(), std::unexpected(broadcast::RecvError{broadcast::RecvErrorKind::Lagged, 3}));
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), 4);
  EXPECT_EQ(rx.try_recv(), std::unexpected(broadcast::RecvError{broadcast::RecvErrorKind::Empty}));
  EXPECT_EQ(fresh.try_recv(), std::unexpected(broadcast::RecvError{broadcast::RecvErrorKind::Empty}));
  // Lag is tracked per receiver: what rx has read does not change the count for late.
  EXPECT_EQ(late.try_recv().error().skipped, 3u);
  { auto gone = std::move(rx), gone2 = std::move(late), gone3 = std::move(fresh); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(7), std::unexpected(7));
}

TEST(AsyncBroadcast, CancelledRecvConsumesNothing) {
  asio::io_context ctx;
  auto [tx, rx] = broadcast::channel<int>(4);
  auto waiter = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> { (void)co_await rx.recv(); }));
  drain(ctx);
  waiter.abort();
  drain(ctx);
  ASSERT_TRUE(tx.send(1).has_value());
  EXPECT_EQ(rx.try_recv(), 1);
}

// Several threads send while receivers on the io_context read; every receiver
// accounts for every value, read or reported as skipped.
TEST(AsyncBroadcastStress, ReceiversAccountForEveryValue) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 2000;
  constexpr int kReceivers = 3;
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  auto [tx, rx0] = broadcast::channel<int>(16);
  std::vector<broadcast::Receiver<int>> rxs;
  // Subscribed before any sender starts, so each receiver is owed the full 4 * 2000 = 8000 values.
  // The vector is complete before the readers use its elements, since later growth could move
  // them.
  for (int i = 0; i < kReceivers; ++i) rxs.push_back(tx.subscribe());
  { auto gone = std::move(rx0); }
  // One slot per reader, written by that reader alone and read here after the join, so no atomics
  // are needed.
  std::vector<std::uint64_t> accounted(kReceivers, 0);
  std::vector<TaskHandle<void>> readers;
  for (int i = 0; i < kReceivers; ++i) {
    readers.push_back(spawn(ctx.get_executor(), own([&, i]() -> asio::awaitable<void> {
      for (;;) {
        auto v = co_await rxs[i].recv();
        if (v) {
          ++accounted[i];
        } else if (v.error().kind == broadcast::RecvErrorKind::Lagged) {
          // With room for 16 values a reader may fall behind; the skipped count stands in for the
          // values it missed.
          accounted[i] += v.error().skipped;
        } else {
          co_return;
        }
      }
    })));
  }
  std::vector<std::thread> io;
  for (int i = 0; i < 3; ++i) io.emplace_back([&] { ctx.run(); });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    // Each thread sends through its own copy of tx, and the channel stays open until the copies
    // and tx itself are gone.
    senders.emplace_back([&, s, mine = tx]() mutable {
      for (int i = 0; i < kPerSender; ++i) EXPECT_TRUE(mine.send(s * kPerSender + i).has_value());
    });
  }
  // The order matters: joining the senders and dropping tx closes the channel, which lets the
  // readers return. The work guard goes after that, so the io threads can leave run().
  for (auto& t : senders) t.join();
  { auto gone = std::move(tx); }
  for (auto& r : readers) (void)r.join_blocking();
  work.reset();
  for (auto& t : io) t.join();
  for (int i = 0; i < kReceivers; ++i) EXPECT_EQ(accounted[i], std::uint64_t{kSenders} * kPerSender);
}

// notify -------------------------------------------------------------------

TEST(AsyncNotify, NotifyOneStoresOnePermitAndNotifyWaitersStoresNone) {
  asio::io_context ctx;
  Notify n;
  int woken = 0;
  // Called directly, without own(), because the named closure lives until the end of the test.
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await n.notified();
    ++woken;
  };
  n.notify_one();
  n.notify_one();  // permits do not pile up
  auto a = spawn(ctx.get_executor(), waiter());
  auto b = spawn(ctx.get_executor(), waiter());
  drain(ctx);
  // Two notifications before any waiter leave a single permit, so one of a and b passes and the
  // other stays parked.
  EXPECT_EQ(woken, 1);
  auto c = spawn(ctx.get_executor(), waiter());
  drain(ctx);
  n.notify_waiters();
  drain(ctx);
  // One waiter left from the first pair plus c brings the count from 1 to 3.
  EXPECT_EQ(woken, 3);
  n.notify_waiters();  // nobody waits: nothing stored
  auto d = spawn(ctx.get_executor(), waiter());
  drain(ctx);
  EXPECT_EQ(woken, 3);
  n.notify_one();
  drain(ctx);
  EXPECT_EQ(woken, 4);
}

TEST(AsyncNotify, CancelledWaiterDoesNotSwallowANotification) {
  asio::io_context ctx;
  Notify n;
  std::vector<std::string> woken;
  auto waiter = [&](std::string name) -> asio::awaitable<void> {
    co_await n.notified();
    woken.push_back(name);
  };
  auto a = spawn(ctx.get_executor(), waiter("a"));
  auto b = spawn(ctx.get_executor(), waiter("b"));
  drain(ctx);
  // a was first in line; if its place survived the abort, the notification below would go to it
  // and b would stay asleep.
  a.abort();
  drain(ctx);
  n.notify_one();
  drain(ctx);
  EXPECT_EQ(woken, (std::vector<std::string>{"b"}));
}

// Threads notify_one exactly as often as tasks wait; every notification is
// consumed once, none is lost.
TEST(AsyncNotifyStress, EveryNotifyOneWakesExactlyOneWait) {
  constexpr int kWaits = 5000;
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  Notify n;
  // The answering signal: the producer waits on it before it notifies again.
  Notify done;
  std::atomic<int> consumed{0};
  auto consumer = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kWaits; ++i) {
      co_await n.notified();
      // Counted before done is signalled, so the producer moves on only after the wake-up has been
      // recorded.
      consumed.fetch_add(1);
      done.notify_one();
    }
  }));
  std::vector<std::thread> io;
  for (int i = 0; i < 2; ++i) io.emplace_back([&] { ctx.run(); });
  // One notification in flight at a time: a stored permit never absorbs two.
  auto producer = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kWaits; ++i) {
      // If the consumer is not waiting yet, the permit is stored and its next wait takes it. A
      // lost notification would leave both tasks parked, so it shows up as a join that never
      // returns, not as a wrong count.
      n.notify_one();
      co_await done.notified();
    }
  }));
  (void)producer.join_blocking();
  (void)consumer.join_blocking();
  // Both tasks have finished by now, so the io threads run out of work and can be joined.
  work.reset();
  for (auto& t : io) t.join();
  EXPECT_EQ(consumed.load(), kWaits);
}

}  // namespace
}  // namespace vesk::common
