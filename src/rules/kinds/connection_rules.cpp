/*
 * Tests single fields of a connection's metadata against the value each rule was built with. An
 * absent optional field gives false, not an error. The inbound type test is a free function, so it
 * also works on bare flags without a rule object.
 */
#include "rules/kinds/connection_rules.hpp"

namespace vesk::rules {

bool NetworkRule::matches(const common::Metadata& m) const noexcept {
  return m.network == (udp_ ? common::Network::Udp : common::Network::Tcp);
}

bool DscpRule::matches(const common::Metadata& m) const noexcept {
  return m.dscp && *m.dscp == value_;
}

bool InNameRule::matches(const common::Metadata& m) const noexcept {
  // Without the emptiness check, an empty payload would match connections that have no inbound
  // name.
  return !m.inboundName.empty() && m.inboundName.view() == payload_;
}

bool InUserRule::matches(const common::Metadata& m) const noexcept {
  return m.inboundUser && m.inboundUser->view() == payload_;
}

bool InTypeRule::matches(const common::Metadata& m) const noexcept {
  return in_type_matches(flags_, m.type);
}

bool in_type_matches(const InTypeFlags& flags, common::InboundType type) noexcept {
  using common::InboundType;
  switch (type) {
    case InboundType::HTTP: return flags.http;
    case InboundType::HTTPS: return flags.https;
    case InboundType::Socks5: return flags.socks5;
    case InboundType::TProxy: return flags.tproxy;
    case InboundType::Inner: return flags.inner;
    default: return false;
  }
}

}  // namespace vesk::rules
