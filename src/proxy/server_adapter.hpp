// ServerAdapter: what every outbound that asks one proxy server for its
// tunnels answers alike: the entry's name, the server as its address, no
// inner proxy to unwrap, nothing pooled to reset, and a health record of
// its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/outbound/outbound.hpp"
#include "proxy/proxy_credentials.hpp"

namespace vesk::proxy {

class ServerAdapter : public common::OutboundAdapter {
 public:
  std::string_view name() const override { return name_; }
  // addr: "host:port", an IPv6 host in brackets.
  std::string addr() const override { return addr_; }
  common::OutboundProxyPtr unwrap(const common::Metadata&, bool) override { return nullptr; }
  void reset() override {}
  common::HealthState& health() override { return health_; }

 protected:
  ServerAdapter(std::string_view name, std::string_view server, std::uint16_t port)
      : name_(name), addr_(fmt_server_addr(server, port)) {}

 private:
  std::string name_;
  std::string addr_;
  common::HealthState health_;
};

// wants_pass_through: the dial to the server bypasses the dialer's own
// routing when the metadata carries the pass-through mark or comes from a
// Tunnel inbound.
inline bool wants_pass_through(const common::Metadata& m) {
  return m.pass_through || m.type == common::InboundType::Tunnel;
}

}  // namespace vesk::proxy
