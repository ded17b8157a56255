// PlainProxy: one plain outbound (a protocol client or a built-in) lifted
// into OutboundProxy. The adapter operations go to the adapter it owns; it
// has no group view.
#pragma once

#include "common/outbound/outbound.hpp"

namespace vesk::common {

class PlainProxy final : public OutboundProxy {
 public:
  explicit PlainProxy(OutboundAdapterPtr adapter) : adapter_(std::move(adapter)) {}

  std::string_view name() const override { return adapter_->name(); }
  AdapterType adapter_type() const override { return adapter_->adapter_type(); }
  std::string addr() const override { return adapter_->addr(); }
  bool support_udp(const DialContext& ctx) const override { return adapter_->support_udp(ctx); }
  boost::asio::awaitable<std::expected<BoxedTunnelStream, ProxyError>> dial_tcp(
      const Metadata& metadata, DialContext& ctx) override {
    return adapter_->dial_tcp(metadata, ctx);
  }
  boost::asio::awaitable<std::expected<ProxyPacketConnPtr, ProxyError>> dial_udp(
      const Metadata& metadata, DialContext& ctx) override {
    return adapter_->dial_udp(metadata, ctx);
  }
  boost::asio::awaitable<std::expected<BoxedStream, ProxyError>> connect_over(
      BoxedStream stream, const Metadata& metadata, DialContext& ctx) override {
    return adapter_->connect_over(std::move(stream), metadata, ctx);
  }
  OutboundProxyPtr unwrap(const Metadata& metadata, bool touch) override {
    return adapter_->unwrap(metadata, touch);
  }
  void reset() override { adapter_->reset(); }
  HealthState& health() override { return adapter_->health(); }

  // The URL of the *_for_url operations is ignored: a plain outbound has one
  // health record.
  bool alive() const override;
  bool alive_for_url(std::string_view url) const override;
  std::uint16_t last_delay() const override;
  std::uint16_t last_delay_for_url(std::string_view url) const override;
  std::vector<delay_sample> delay_history() const override;

  OutboundAdapter& adapter() noexcept { return *adapter_; }

 private:
  OutboundAdapterPtr adapter_;
};

}  // namespace vesk::common
