/*
 * Checks the log broadcast channel: sending fails while nobody listens, and a slow receiver loses
 * the oldest records and is told how many.
 */
#include "common/log/broadcast.hpp"

#include <gtest/gtest.h>

namespace vesk::common::log {
namespace {

LogRecord record(int n) {
  return LogRecord{std::to_string(n), std::chrono::system_clock::time_point{}, LogLevel::Info};
}

TEST(LogBroadcast, IdleUntilSubscribedThenLaggingLosesTheOldest) {
  LogBroadcast tx = make_log_broadcast();
  EXPECT_EQ(tx.receiver_count(), 0u);  // the first receiver is gone
  EXPECT_FALSE(tx.send(record(0)).has_value());
  LogReceiver slow = tx.subscribe();
  // After 130 sends with none read, records 1 and 2 are lost and the latest 128 remain.
  for (int i = 1; i <= 130; ++i) ASSERT_TRUE(tx.send(record(i)).has_value());
  auto lag = slow.try_recv();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error(), (broadcast::RecvError{broadcast::RecvErrorKind::Lagged, 2}));
  // The lag error consumed no record, so reading resumes at 3.
  for (int i = 3; i <= 130; ++i) ASSERT_EQ(slow.try_recv()->message, std::to_string(i));
  EXPECT_EQ(slow.try_recv().error().kind, broadcast::RecvErrorKind::Empty);
}

}  // namespace
}  // namespace vesk::common::log
