/*
 * Checks how HealthState keeps a bounded delay history, a last delay and an alive flag together. A
 * recorded delay feeds all three, while set_alive changes the flag alone. The second test has
 * writers and readers share one object.
 */
#include "common/health_state.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::common {
namespace {

TEST(HealthState, BoundedHistoryAndAliveFlag) {
  HealthState h;
  EXPECT_TRUE(h.alive());
  EXPECT_EQ(h.last_delay(), 0);
  EXPECT_TRUE(h.delay_history().empty());
  EXPECT_EQ(h.history_limit(), 10u);

  // Eleven samples, 10 to 110, go into a history of ten, so 10 falls out and 20 becomes the
  // oldest.
  for (std::uint16_t d = 1; d <= 11; ++d) h.record_delay(d * 10);
  auto hist = h.delay_history();
  ASSERT_EQ(hist.size(), 10u);
  EXPECT_EQ(hist.front().delay, 20);  // the first sample was dropped
  EXPECT_EQ(hist.back().delay, 110);
  EXPECT_EQ(h.last_delay(), 110);
  for (std::size_t i = 1; i < hist.size(); ++i) EXPECT_LE(hist[i - 1].time, hist[i].time);

  // A delay of zero stands for a failed probe and clears the flag; the next nonzero delay sets it
  // again.
  h.record_delay(0);
  EXPECT_FALSE(h.alive());
  EXPECT_EQ(h.last_delay(), 0);
  h.record_delay(5);
  EXPECT_TRUE(h.alive());

  h.set_alive(false);  // dial-failure accounting
  EXPECT_FALSE(h.alive());
  EXPECT_EQ(h.last_delay(), 5);
}

TEST(HealthStateStress, ConcurrentRecordAndRead) {
  HealthState h;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&h, t] {
      // Values run from 1 to 5000, so they fit 16 bits and are never zero, which keeps the final
      // alive check valid.
      for (int i = 0; i < 2000; ++i) h.record_delay(static_cast<std::uint16_t>(t * 1000 + i + 1));
    });
    threads.emplace_back([&h] {
      for (int i = 0; i < 2000; ++i) {
        EXPECT_LE(h.delay_history().size(), HealthState::kHistoryLimit);
        (void)h.last_delay();
        (void)h.alive();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(h.delay_history().size(), HealthState::kHistoryLimit);
  EXPECT_TRUE(h.alive());
}

}  // namespace
}  // namespace vesk::common
