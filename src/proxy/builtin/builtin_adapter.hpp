// BuiltinAdapter: what DIRECT and REJECT answer alike: no server of their
// own, UDP always offered, never a group, nothing pooled, and a health
// record that starts alive.
#pragma once

#include "common/outbound/outbound.hpp"

namespace vesk::proxy {

class BuiltinAdapter : public common::OutboundAdapter {
 public:
  common::AdapterType adapter_type() const override { return kind_; }
  std::string addr() const override { return {}; }
  bool support_udp(const common::DialContext&) const override { return true; }
  common::OutboundProxyPtr unwrap(const common::Metadata&, bool) override { return nullptr; }
  void reset() override {}
  common::HealthState& health() override { return health_; }

 protected:
  explicit BuiltinAdapter(common::AdapterType kind) : kind_(kind) {}

 private:
  common::HealthState health_;
  common::AdapterType kind_;
};

}  // namespace vesk::proxy
