#include "rules/kinds/connection_rules.hpp"

namespace vesk::rules {

bool NetworkRule::matches(const common::Metadata& m) const noexcept {
  return m.network == (udp_ ? common::Network::Udp : common::Network::Tcp);
}

bool DscpRule::matches(const common::Metadata& m) const noexcept {
  return m.dscp && *m.dscp == value_;
}

bool InNameRule::matches(const common::Metadata& m) const noexcept {
  return !m.inboundName.empty() && m.inboundName.view() == payload_;
}

bool InUserRule::matches(const common::Metadata& m) const noexcept {
  return m.inboundUser && m.inboundUser->view() == payload_;
}

bool InTypeRule::matches(const common::Metadata& m) const noexcept {
  using common::InboundType;
  switch (m.type) {
    case InboundType::HTTP: return flags_.http;
    case InboundType::HTTPS: return flags_.https;
    case InboundType::Socks5: return flags_.socks5;
    case InboundType::TProxy: return flags_.tproxy;
    case InboundType::Inner: return flags_.inner;
    default: return false;
  }
}

}  // namespace vesk::rules
