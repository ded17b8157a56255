// UrlTestGroup (configuration type "url-test"): the alive member with the
// lowest measured delay, kept until another is faster by more than the
// tolerance; a forced member overrides while it is alive for the test URL.
#pragma once

#include "proxy/group/auto_group.hpp"

namespace vesk::proxy {

class UrlTestGroup final : public AutoGroup {
 public:
  explicit UrlTestGroup(AutoGroupOptions options) : AutoGroup(options), tolerance_(options.tolerance) {}

  // forced_member: the forced member when it is alive for the test URL. A
  // forced name whose member is dead or missing stays set and waits.
  common::OutboundProxyPtr forced_member() const;
  // fastest: the member a dial takes; refreshes the cache.
  common::OutboundProxyPtr fastest() const;
  // read_only_current: forced, else the cached member (the first when the
  // cache names none), else the first member. Never writes the cache.
  common::OutboundProxyPtr read_only_current() const;
  std::optional<std::string> cached_fastest() const;

  common::OutboundProxyPtr dial_member() const override { return fastest(); }
  common::OutboundProxyPtr current() const override { return read_only_current(); }
  common::AdapterType adapter_type() const override { return common::AdapterType::URLTest; }

 private:
  const std::uint16_t tolerance_;
  mutable ChoiceSlot cached_;
};

}  // namespace vesk::proxy
