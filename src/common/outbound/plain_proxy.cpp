/*
 * Answers the health reads from the owned adapter's HealthState; the per-URL forms call the
 * general ones, so both give the same reading.
 */
#include "common/outbound/plain_proxy.hpp"

namespace vesk::common {

bool PlainProxy::alive() const { return adapter_->health().alive(); }

bool PlainProxy::alive_for_url(std::string_view) const { return alive(); }

std::uint16_t PlainProxy::last_delay() const { return adapter_->health().last_delay(); }

std::uint16_t PlainProxy::last_delay_for_url(std::string_view) const { return last_delay(); }

std::vector<delay_sample> PlainProxy::delay_history() const {
  return adapter_->health().delay_history();
}

}  // namespace vesk::common
