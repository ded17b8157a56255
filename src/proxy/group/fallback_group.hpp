// FallbackGroup (configuration type "fallback"): the forced member while it
// is alive for the test URL, else the first alive member, else the first.
#pragma once

#include "proxy/group/auto_group.hpp"

namespace vesk::proxy {

// The time-out of the probe that select runs on a forced member that is not
// alive.
inline constexpr auto kSelectProbeTimeout = std::chrono::seconds(5);

class FallbackGroup final : public AutoGroup {
 public:
  explicit FallbackGroup(AutoGroupOptions options) : AutoGroup(options) {}

  // pick: the fallback pick. A forced member that is missing or not alive
  // for the test URL is cleared (in memory only: the store keeps it).
  common::OutboundProxyPtr pick() const;

  common::OutboundProxyPtr dial_member() const override { return pick(); }
  common::OutboundProxyPtr current() const override { return pick(); }
  common::AdapterType adapter_type() const override { return common::AdapterType::Fallback; }

 protected:
  boost::asio::awaitable<void> after_select(common::OutboundProxyPtr member) override;
};

}  // namespace vesk::proxy
