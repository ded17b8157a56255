/*
 * Keeps a bounded list of delay samples behind a shared mutex, so readers can run side by side
 * while a recorder holds it alone.
 */
#include "common/health_state.hpp"

#include <mutex>

namespace vesk::common {

void HealthState::record_delay(std::uint16_t delay) {
  std::unique_lock lock(mu_);
  history_.push_back(delay_sample{std::chrono::system_clock::now(), delay});
  while (history_.size() > history_limit_) history_.pop_front();
  // Stored before the lock is released, so two concurrent recorders cannot leave alive_
  // disagreeing with the newest sample.
  alive_.store(delay != 0, std::memory_order_release);
}

std::uint16_t HealthState::last_delay() const {
  std::shared_lock lock(mu_);
  return history_.empty() ? 0 : history_.back().delay;
}

std::vector<delay_sample> HealthState::delay_history() const {
  std::shared_lock lock(mu_);
  return {history_.begin(), history_.end()};
}

std::size_t HealthState::history_limit() const {
  std::shared_lock lock(mu_);
  return history_limit_;
}

}  // namespace vesk::common
