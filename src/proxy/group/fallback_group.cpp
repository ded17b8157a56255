/*
 * Picks a fallback group's member, dropping a forced choice that no longer works, and probes a
 * newly selected member that is not alive.
 */
#include "proxy/group/fallback_group.hpp"

#include "proxy/group/health_probe.hpp"

namespace vesk::proxy {

using common::OutboundProxyPtr;

OutboundProxyPtr FallbackGroup::pick() const {
  if (auto forced = forced_.get()) {
    auto m = members_.find(forced->view());
    if (m && m->alive_for_url(test_url_)) return m;
    forced_.clear_if(*forced);
  }
  if (auto m = members_.find_if([](const common::OutboundProxy& p) { return p.alive(); })) return m;
  // Nothing is alive, so the first member is handed out for a dial to try; null only when there
  // are no members.
  return members_.first();
}

boost::asio::awaitable<void> FallbackGroup::after_select(OutboundProxyPtr member) {
  if (member->alive_for_url(test_url_)) co_return;
  // Probe it now, so that the next pick keeps it if it answers.
  std::optional<std::string> expected;
  if (!expected_status_.empty()) expected = expected_status_;
  (void)co_await url_delay_probe(std::move(member), test_url_, std::move(expected), kSelectProbeTimeout);
}

}  // namespace vesk::proxy
