#include "common/log/broadcast.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::common::log {
namespace {

LogRecord record(int n) {
  return LogRecord{std::to_string(n), std::chrono::system_clock::time_point{}, LogLevel::Info};
}

TEST(LogBroadcast, SendWithoutReceiverIsDropped) {
  auto b = LogBroadcast::create();
  EXPECT_EQ(b->receiver_count(), 0u);
  EXPECT_FALSE(b->send(record(1)));
  auto r = b->subscribe();
  EXPECT_EQ(b->receiver_count(), 1u);
  // A new receiver sees only what is sent after it subscribed.
  EXPECT_EQ(r.try_recv().error().kind, LogRecvError::Kind::Empty);
  EXPECT_TRUE(b->send(record(2)));
  EXPECT_EQ(r.try_recv()->message, "2");
  {
    auto moved = std::move(r);
    EXPECT_EQ(b->receiver_count(), 1u);
  }
  EXPECT_EQ(b->receiver_count(), 0u);
}

TEST(LogBroadcast, LaggingReceiverLosesTheOldest) {
  auto b = LogBroadcast::create();
  auto slow = b->subscribe();
  auto fast = b->subscribe();
  for (int i = 0; i < 130; ++i) {
    b->send(record(i));
    ASSERT_EQ(fast.try_recv()->message, std::to_string(i));
  }
  auto lag = slow.try_recv();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error().kind, LogRecvError::Kind::Lagged);
  EXPECT_EQ(lag.error().missed, 2u);
  for (int i = 2; i < 130; ++i) ASSERT_EQ(slow.try_recv()->message, std::to_string(i));
  EXPECT_EQ(slow.try_recv().error().kind, LogRecvError::Kind::Empty);
}

TEST(LogBroadcast, WaitHookFiresOnceWhenReady) {
  auto b = LogBroadcast::create();
  auto r = b->subscribe();
  int fired = 0;
  r.async_wait([&] { ++fired; });
  EXPECT_EQ(fired, 0);
  b->send(record(1));
  EXPECT_EQ(fired, 1);
  b->send(record(2));
  EXPECT_EQ(fired, 1);  // one-shot
  r.async_wait([&] { ++fired; });
  EXPECT_EQ(fired, 2);  // already has records: fires at once

  int replaced = 0, second = 0;
  auto r2 = b->subscribe();
  r2.async_wait([&] { ++replaced; });
  r2.async_wait([&] { ++second; });
  b->send(record(3));
  EXPECT_EQ(replaced, 0);
  EXPECT_EQ(second, 1);

  int dropped = 0;
  {
    auto r3 = b->subscribe();
    r3.async_wait([&] { ++dropped; });
  }
  b->send(record(4));
  EXPECT_EQ(dropped, 0);
}

// Many senders and receivers at once: every receiver accounts for every
// record, either received in order per sender or counted as missed.
TEST(LogBroadcastStress, ManySendersAndReceivers) {
  constexpr int kSenders = 4, kPerSender = 5000, kReceivers = 3;
  auto b = LogBroadcast::create();
  std::vector<LogReceiver> receivers;
  for (int i = 0; i < kReceivers; ++i) receivers.push_back(b->subscribe());
  std::atomic<int> senders_done{0};
  std::vector<std::thread> threads;
  std::vector<std::uint64_t> accounted(kReceivers, 0);
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&, r] {
      std::vector<int> last(kSenders, -1);
      while (true) {
        const bool done = senders_done.load() == kSenders;
        auto got = receivers[r].try_recv();
        if (got) {
          const int sender = got->message[0] - '0';
          const int seq = std::stoi(got->message.substr(2));
          EXPECT_GT(seq, last[sender]);
          last[sender] = seq;
          ++accounted[r];
        } else if (got.error().kind == LogRecvError::Kind::Lagged) {
          accounted[r] += got.error().missed;
        } else if (done) {
          return;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i)
        b->send(LogRecord{std::to_string(s) + ":" + std::to_string(i), {}, LogLevel::Debug});
      senders_done.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  for (int r = 0; r < kReceivers; ++r) EXPECT_EQ(accounted[r], kSenders * kPerSender);
}

}  // namespace
}  // namespace vesk::common::log
