// GroupBase: what the groups with their own identity answer alike: their
// name, no server address, nothing pooled to reset, a health record of their
// own, and themselves as their group view.
#pragma once

#include <string>
#include <string_view>

#include "common/outbound/outbound.hpp"

namespace vesk::proxy {

class GroupBase : public common::OutboundProxy, public common::GroupView {
 public:
  std::string_view name() const override { return name_; }
  std::string addr() const override { return {}; }
  void reset() override {}
  common::HealthState& health() override { return health_; }
  common::GroupView* as_group() override { return this; }

 protected:
  explicit GroupBase(std::string name) : name_(std::move(name)) {}

  const std::string name_;
  common::HealthState health_;
};

}  // namespace vesk::proxy
