// IdleAdapter: an outbound for benchmarks that is never dialled; only its
// name, kind and health record are read.
#pragma once

#include <string>
#include <utility>

#include "common/outbound/outbound.hpp"

namespace vesk::bench {

// Name, type and health come from its own fields. Each dial path completes with the proxy error
// "idle" and opens no socket, so a stray dial shows up as a failed outbound.
class IdleAdapter final : public common::OutboundAdapter {
 public:
  // The type is only a label: the Socks5 default brings no SOCKS5 behaviour with it.
  explicit IdleAdapter(std::string name, common::AdapterType type = common::AdapterType::Socks5)
      : name_(std::move(name)), type_(type) {}
  std::string_view name() const override { return name_; }
  common::AdapterType adapter_type() const override { return type_; }
  std::string addr() const override { return {}; }
  bool support_udp(const common::DialContext&) const override { return true; }
  boost::asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> dial_tcp(
      const common::Metadata&, common::DialContext&) override {
    // Being a coroutine, it delivers the error when awaited, not at the call.
    co_return std::unexpected(common::ProxyError::proxy("idle"));
  }
  boost::asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> dial_udp(
      const common::Metadata&, common::DialContext&) override {
    co_return std::unexpected(common::ProxyError::proxy("idle"));
  }
  boost::asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> connect_over(
      common::BoxedStream, const common::Metadata&, common::DialContext&) override {
    co_return std::unexpected(common::ProxyError::proxy("idle"));
  }
  // Null because this adapter holds no other outbound to hand back.
  common::OutboundProxyPtr unwrap(const common::Metadata&, bool) override { return nullptr; }
  void reset() override {}
  // Returns the member itself, so changes made through the reference persist, and it must not
  // outlive the adapter.
  common::HealthState& health() override { return health_; }

 private:
  std::string name_;
  common::AdapterType type_;
  common::HealthState health_;
};

}  // namespace vesk::bench
