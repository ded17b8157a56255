/*
 * Exercises the mpsc channels from both ends: queue order, the slots of a bounded channel, closing
 * from either side, weak senders, and aborts that hit a waiting send or receive. The step-by-step
 * tests drive an io_context with drain, so a wake-up and an abort can be placed in the same turn
 * on purpose. The stress test runs reserve, send and recv on four threads and then compares what
 * was sent with what arrived. Throughout, a slot counts as taken by a queued value or by a permit
 * not yet used.
 */
#include "common/async/mpsc.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async_util.hpp"
#include "common/async/notify.hpp"
#include "common/async/task.hpp"

namespace vesk::common {
namespace {

using testing::drain;
using testing::own;
using testing::yield;
namespace asio = boost::asio;

// linger suspends until the task is aborted.
asio::awaitable<void> linger() {
  // Local to this frame, so no other code can notify it. An abort leaves the wait by an exception
  // and skips the failure below.
  Notify never;
  co_await never.notified();
  ADD_FAILURE() << "not reached but by an abort";
}

// Stops at the first error without waiting, so the result does not tell an empty channel from a
// disconnected one.
template <class T>
std::vector<T> take_all(mpsc::Receiver<T>& rx) {
  std::vector<T> out;
  while (auto v = rx.try_recv()) out.push_back(std::move(*v));
  return out;
}

TEST(AsyncMpsc, BoundedKeepsOrderAndGrantsFreedSlotsInRequestOrder) {
  asio::io_context ctx;
  auto [tx, rx] = mpsc::channel<std::string>(2);
  ASSERT_TRUE(tx.try_send("a").has_value());
  // The unused permit takes the second slot, so the channel is full with only one value in it.
  auto held = tx.try_reserve();
  ASSERT_TRUE(held.has_value());
  auto full = tx.try_send("x");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, mpsc::TrySendErrorKind::Full);
  EXPECT_EQ(full.error().value, "x");  // handed back

  std::vector<std::string> order;
  // `v` is copied into the lambda because the parameter ends with this call, while the coroutine
  // runs later, in drain.
  auto sender = [&](std::string v) {
    return own([&, v]() -> asio::awaitable<void> {
      auto sent = co_await tx.send(v);
      EXPECT_TRUE(sent.has_value());
      order.push_back(v);
    });
  };
  auto b = spawn(ctx.get_executor(), sender("b"));
  auto c = spawn(ctx.get_executor(), sender("c"));
  drain(ctx);
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(rx.try_recv(), "a");  // frees a slot for b, the first waiting
  drain(ctx);
  EXPECT_EQ(order, (std::vector<std::string>{"b"}));
  // A value takes its place in the queue when it is sent, not when its slot was reserved. The
  // queue holds b, then b and h; reading b frees a slot for c, which leaves h and c.
  std::move(*held).send("h");
  EXPECT_EQ(rx.try_recv(), "b");  // the reserved slot was filled later
  drain(ctx);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(take_all(rx), (std::vector<std::string>{"h", "c"}));
  EXPECT_EQ(rx.try_recv(), std::unexpected(mpsc::TryRecvError::Empty));
}

TEST(AsyncMpsc, DroppedPermitGivesItsSlotBack) {
  auto [tx, rx] = mpsc::channel<int>(1);
  {
    // With a capacity of 1 the unused permit fills the channel. It dies at the end of the block,
    // and the send below needs its slot.
    auto p = tx.try_reserve();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(tx.try_reserve().error(), mpsc::TrySendErrorKind::Full);
  }
  EXPECT_TRUE(tx.try_send(1).has_value());
}

TEST(AsyncMpsc, CloseFailsWaitingReservesButDeliversWhatWasSentOrReserved) {
  asio::io_context ctx;
  auto [tx, rx] = mpsc::channel<int>(2);
  ASSERT_TRUE(tx.try_send(1).has_value());
  // The queued 1 and this permit use up both slots, so send(3) has to wait until close fails it.
  auto permit = tx.try_reserve();
  ASSERT_TRUE(permit.has_value());
  std::optional<std::expected<void, int>> waiting;
  auto w = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> { waiting = co_await tx.send(3); }));
  drain(ctx);
  EXPECT_FALSE(waiting.has_value());
  rx.close();
  drain(ctx);
  EXPECT_EQ(waiting, std::unexpected(3));  // the value comes back
  EXPECT_TRUE(tx.is_closed());
  auto refused = tx.try_send(4);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, mpsc::TrySendErrorKind::Closed);

  // The strong sender still lives, but the queue ends once the reserved slot
  // is filled and everything is read.
  std::vector<int> got;
  bool ended = false;
  auto reader = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
    ended = true;
  }));
  drain(ctx);
  EXPECT_EQ(got, std::vector<int>{1});
  EXPECT_FALSE(ended);  // a reserved slot may still be filled
  // A permit granted before the close may still send. It was the last slot outstanding, so the
  // reader gets 2 and then the end of the queue.
  std::move(*permit).send(2);
  drain(ctx);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(ended);
}

TEST(AsyncMpsc, WeakSendersDoNotKeepTheQueueOpen) {
  asio::io_context ctx;
  auto [tx, rx] = mpsc::channel<int>(4);
  auto weak = tx.downgrade();
  {
    // A strong sender for this block only. Its end must not close the channel, since `tx` is still
    // there.
    auto again = weak.upgrade();
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(again->try_send(1).has_value());
  }
  auto copy = tx;
  ASSERT_TRUE(copy.try_send(2).has_value());
  std::vector<int> got;
  bool ended = false;
  auto reader = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
    ended = true;
  }));
  // The reader has now taken both values and is suspended in recv, so the end it sees later has to
  // come from the last sender going away.
  drain(ctx);
  { auto gone = std::move(tx); }
  drain(ctx);
  EXPECT_FALSE(ended);  // `copy` is still a sender
  { auto gone = std::move(copy); }
  drain(ctx);
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_FALSE(weak.upgrade().has_value());
  // An empty channel that still had a sender would report Empty instead.
  EXPECT_EQ(rx.try_recv(), std::unexpected(mpsc::TryRecvError::Disconnected));
}

TEST(AsyncMpsc, ReceiverGoneRefusesSendsAndFailsWaitingReserves) {
  asio::io_context ctx;
  auto [tx, rx] = mpsc::channel<std::shared_ptr<int>>(1);
  // The use count is the probe: the queued copy makes it 2, and it returns to 1 only if the
  // queue's content is destroyed although `tx` lives on.
  auto item = std::make_shared<int>(5);
  ASSERT_TRUE(tx.try_send(item).has_value());
  std::optional<bool> reserved;
  auto w = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    reserved = (co_await tx.reserve()).has_value();
  }));
  drain(ctx);
  { auto gone = std::move(rx); }
  drain(ctx);
  // An optional holding false means the wait ended in failure; an unset one would mean the task
  // still hangs.
  EXPECT_EQ(reserved, false);
  EXPECT_EQ(item.use_count(), 1);  // what was left is dropped with the receiver
  EXPECT_TRUE(tx.is_closed());
}

TEST(AsyncMpsc, CancelledRecvLosesNoValue) {
  asio::io_context ctx;
  auto [tx, rx] = mpsc::channel<int>(4);
  // Cancelled while nothing is there: takes nothing.
  auto first = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    (void)co_await rx.recv();
    ADD_FAILURE() << "cancelled recv returned";
  }));
  drain(ctx);
  first.abort();
  drain(ctx);
  EXPECT_TRUE(first.join_blocking().error().is_cancelled());
  // Reaches try_recv only if the aborted recv left no waiter behind to swallow it.
  ASSERT_TRUE(tx.try_send(1).has_value());
  EXPECT_EQ(rx.try_recv(), 1);

  // The value and the cancellation land in the same turn: the value is
  // returned, the cancellation surfaces at the next suspension.
  std::optional<int> got;
  auto second = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    got = co_await rx.recv();
    // Gives the pending cancellation a suspension to surface at. Without it the task could finish
    // normally and the join would not report an abort.
    co_await linger();
  }));
  drain(ctx);
  ASSERT_TRUE(tx.try_send(2).has_value());
  second.abort();
  drain(ctx);
  EXPECT_EQ(got, 2);
  EXPECT_TRUE(second.join_blocking().error().is_cancelled());
  EXPECT_EQ(rx.try_recv(), std::unexpected(mpsc::TryRecvError::Empty));
}

TEST(AsyncMpsc, CancelledReserveHoldsNoSlot) {
  asio::io_context ctx;
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(0).has_value());
  // `granted` refers to the caller's flag, so it stays valid after this call. The permit `p` lives
  // in the coroutine frame: an abort during linger destroys it unused, which frees the slot.
  auto reserve_then_linger = [&](bool& granted) {
    return own([&]() -> asio::awaitable<void> {
      auto p = co_await tx.reserve();
      granted = p.has_value();
      co_await linger();
    });
  };
  // Cancelled while waiting: leaves the queue, the freed slot goes on.
  bool first_granted = false, second_granted = false;
  auto first = spawn(ctx.get_executor(), reserve_then_linger(first_granted));
  auto second = spawn(ctx.get_executor(), reserve_then_linger(second_granted));
  drain(ctx);
  first.abort();
  drain(ctx);
  // Frees the only slot. `first` has left the queue, so the grant must go to `second`.
  EXPECT_EQ(rx.try_recv(), 0);
  drain(ctx);
  EXPECT_FALSE(first_granted);
  EXPECT_TRUE(second_granted);
  // Cancelled in the turn its slot was granted: the permit comes back as the
  // task unwinds.
  second.abort();
  drain(ctx);
  EXPECT_TRUE(second.join_blocking().error().is_cancelled());
  EXPECT_TRUE(tx.try_send(1).has_value());
  EXPECT_EQ(rx.try_recv(), 1);
  bool third_granted = false;
  // Fills the slot that `second` gave back, so that `third` has to wait for it.
  ASSERT_TRUE(tx.try_send(2).has_value());
  auto third = spawn(ctx.get_executor(), reserve_then_linger(third_granted));
  drain(ctx);
  EXPECT_EQ(rx.try_recv(), 2);  // grants the slot to `third`...
  third.abort();                // ...which is cancelled before it runs
  drain(ctx);
  // The grant stands despite the abort: reserve returns the permit, and linger then unwinds with
  // it, so the next send finds the slot free.
  EXPECT_TRUE(third_granted);
  EXPECT_TRUE(tx.try_send(3).has_value());
}

TEST(AsyncMpsc, UnboundedNeverWaitsAndEndsWithTheLastSender) {
  asio::io_context ctx;
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  // No reader exists yet and nothing drains the context, so each send has to complete as a plain
  // call.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i).has_value());
  auto weak = tx.downgrade();
  std::vector<int> got;
  bool ended = false;
  auto reader = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
    ended = true;
  }));
  drain(ctx);
  EXPECT_EQ(got.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // The upgraded sender is a temporary that dies with this statement, so it does not keep the
  // queue open once `tx` is gone.
  ASSERT_TRUE(weak.upgrade()->send(1000).has_value());
  { auto gone = std::move(tx); }
  drain(ctx);
  EXPECT_TRUE(ended);
  EXPECT_EQ(got.back(), 1000);
  EXPECT_FALSE(weak.upgrade().has_value());

  auto [tx2, rx2] = mpsc::unbounded_channel<int>();
  rx2.close();
  EXPECT_EQ(tx2.send(7), std::unexpected(7));
}

// Producers on several threads reserve and send while some of them are
// aborted, and the consumer is aborted and replaced now and then: every value
// whose send went through arrives exactly once, and no slot is left held.
TEST(AsyncMpscStress, EveryValueArrivesOnceUnderCancellation) {
  constexpr int kProducers = 6;
  constexpr int kPerProducer = 3000;
  constexpr std::size_t kCapacity = 8;
  asio::io_context ctx;
  // Keeps run() from returning on the four threads at a moment when no task is left.
  auto work = asio::make_work_guard(ctx);
  auto [tx, rx] = mpsc::channel<int>(kCapacity);

  std::atomic<int> sent{0};
  std::vector<TaskHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each producer owns a copy of the sender, so the queue cannot end while one of them is still
    // running.
    producers.push_back(spawn(ctx.get_executor(), own([&, p, mine = tx]() -> asio::awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i) {
        auto permit = co_await mine.reserve();
        if (!permit) co_return;
        // Gives each producer its own range, so a duplicate can only be a value delivered twice:
        // producer 2 at i = 5 sends 6005.
        std::move(*permit).send(p * kPerProducer + i);
        // No suspension lies between the send and this count, so an abort cannot part them. It
        // surfaces at reserve, before a value is sent.
        sent.fetch_add(1);
      }
    })));
  }
  std::mutex got_mutex;
  std::vector<int> got;
  auto consumer = [&] {
    return spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
      while (auto v = co_await rx.recv()) {
        // Taken after the co_await and released before the next one, so the lock is not held while
        // the coroutine is suspended.
        std::lock_guard lock(got_mutex);
        got.push_back(*v);
      }
    }));
  };
  auto reader = consumer();
  std::vector<std::thread> io;
  for (int i = 0; i < 4; ++i) io.emplace_back([&] { ctx.run(); });

  for (int round = 0; round < 50; ++round) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    // The old reader is joined before the next one starts, so two coroutines never receive from
    // `rx` at once.
    reader.abort();
    (void)reader.join_blocking();
    reader = consumer();
    // Rounds 5, 15, 25, 35 and 45 abort producers 0 to 4. Producer 5 is left alone and sends all
    // its values, which is why at least kPerProducer are expected at the end.
    if (round % 10 == 5) producers[static_cast<std::size_t>(round / 10)].abort();
  }
  // A reader must be running here, since producers waiting on a full queue could not finish
  // without one.
  for (auto& p : producers) (void)p.join_blocking();
  // Every slot is free again once the queue is read empty.
  auto probe = spawn(ctx.get_executor(), own([&]() -> asio::awaitable<void> {
    for (;;) {
      {
        std::lock_guard lock(got_mutex);
        // The producers have ended, so `sent` is fixed, and equal numbers mean that everything
        // sent has been read.
        if (got.size() == static_cast<std::size_t>(sent.load())) break;
      }
      co_await yield();
    }
  }));
  (void)probe.join_blocking();
  reader.abort();
  (void)reader.join_blocking();
  std::vector<mpsc::Permit<int>> all;
  for (std::size_t i = 0; i < kCapacity; ++i) {
    auto p = tx.try_reserve();
    ASSERT_TRUE(p.has_value()) << "slot " << i << " still held";
    // Keeps the permits, so each pass has to find another free slot rather than the same one
    // again.
    all.push_back(std::move(*p));
  }
  EXPECT_EQ(tx.try_reserve().error(), mpsc::TrySendErrorKind::Full);
  // Unused permits would keep the queue open, and the last reader, which is joined without an
  // abort, would never end.
  all.clear();
  { auto gone = std::move(tx); }
  reader = consumer();
  (void)reader.join_blocking();
  // Lets run() return so that the threads can be joined. After that `got` is read without the
  // lock.
  work.reset();
  for (auto& t : io) t.join();

  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "a value arrived twice";
  EXPECT_EQ(got.size(), static_cast<std::size_t>(sent.load()));
  EXPECT_GE(sent.load(), kPerProducer);
}

}  // namespace
}  // namespace vesk::common
