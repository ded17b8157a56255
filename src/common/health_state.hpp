// HealthState: the health record every outbound owns. Shared by the outbound,
// the group health-check loop, the control API's delay tests and the group
// probes; record_delay is the only writer of the history.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <vector>

namespace vesk::common {

// One probe result: when it was recorded (wall clock) and the delay in
// milliseconds, 0 meaning the probe failed.
struct delay_sample {
  std::chrono::system_clock::time_point time;
  std::uint16_t delay = 0;
};

class HealthState {
 public:
  static constexpr std::size_t kHistoryLimit = 10;

  HealthState() = default;
  HealthState(const HealthState&) = delete;
  HealthState& operator=(const HealthState&) = delete;

  // record_delay appends (now, delay), drops the oldest sample beyond the
  // limit and sets alive to delay != 0, all under the write lock.
  void record_delay(std::uint16_t delay);
  // last_delay: the newest sample's delay, 0 with no samples.
  std::uint16_t last_delay() const;
  // delay_history: a copy of the samples, oldest first.
  std::vector<delay_sample> delay_history() const;

  bool alive() const noexcept { return alive_.load(std::memory_order_acquire); }
  // Cleared directly by the groups' dial-failure accounting; the next
  // successful probe sets it again.
  void set_alive(bool alive) noexcept { alive_.store(alive, std::memory_order_release); }

  std::size_t history_limit() const;

 private:
  mutable std::shared_mutex mu_;
  std::deque<delay_sample> history_;
  std::size_t history_limit_ = kHistoryLimit;
  std::atomic<bool> alive_{true};
};

}  // namespace vesk::common
