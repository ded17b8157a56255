// RelayGroup (configuration type "relay") dials through an ordered list of
// hops: the first hop dials the second's server, each later hop runs its
// protocol over the previous hop's stream (connect_over), the last reaches
// the destination. Hops that are groups are replaced by the member they
// would use now, nested relays are spliced in place.
//
// DialerProxyWrapper presents a proxy whose dials must go through a front
// proxy when the front could not be injected into the proxy's own dialer: it
// dials the two-hop relay of front and proxy.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/outbound/outbound.hpp"
#include "proxy/dialer/front_proxy_dialer.hpp"
#include "proxy/group/group_base.hpp"

namespace vesk::proxy {

// Relays may nest this deep below the outermost one; one more level fails.
inline constexpr std::uint32_t kMaxRelayDepth = 16;

using RelayChain = std::vector<common::OutboundProxyPtr>;

// expand_relay_chain: the leaves the hops stand for now. A dialer-proxy
// wrapper in first place stays whole; every other hop is unwrapped to its
// leaf (touching groups when `touch`); relays expand in place, at most 16
// levels deep (Proxy "relay: group expansion exceeds depth 16"). A leaf
// other than DIRECT/COMPATIBLE must have a server address, else
// RelayChainFailed(position, Proxy "relay: {} has no dialable address").
std::expected<RelayChain, common::ProxyError> expand_relay_chain(const RelayChain& hops,
                                                                 const common::Metadata& metadata, bool touch);

// relay_hop_metadata: how the hop before index `i` must reach it: a fresh
// TCP metadata of inbound Inner towards the server of the first hop from
// `i` on that has one (DIRECT and COMPATIBLE skipped), carrying the
// probe-origin mark of `connection`; a copy of `connection` when none has.
common::Metadata relay_hop_metadata(const RelayChain& chain, std::size_t i, const common::Metadata& connection);

// relay_dial_tcp: a stream to the destination through every hop; a hop's
// failure becomes RelayChainFailed(hop index, its error).
boost::asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> relay_dial_tcp(
    RelayChain hops, const common::Metadata& metadata, common::DialContext& ctx);

// relay_dial_udp: UDP through the chain's one proxy hop (the other hops
// must be DIRECT or COMPATIBLE); UdpNotSupported otherwise.
boost::asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> relay_dial_udp(
    RelayChain hops, const common::Metadata& metadata, common::DialContext& ctx);

class RelayGroup final : public GroupBase {
 public:
  // Precondition: at least two hops (the group reader checks).
  RelayGroup(std::string name, RelayChain hops) : GroupBase(std::move(name)), hops_(std::move(hops)) {}

  const RelayChain& hops() const noexcept { return hops_; }

  common::AdapterType adapter_type() const override { return common::AdapterType::Relay; }
  // support_udp: the chain, expanded for a UDP flow without counting use,
  // has an exit hop that supports UDP.
  bool support_udp(const common::DialContext& ctx) const override;
  boost::asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> dial_tcp(
      const common::Metadata& metadata, common::DialContext& ctx) override;
  boost::asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> dial_udp(
      const common::Metadata& metadata, common::DialContext& ctx) override;
  // connect_over fails NotSupported: a relay is never a hop of another
  // relay's stream (nested relays are spliced in instead).
  boost::asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> connect_over(
      common::BoxedStream stream, const common::Metadata& metadata, common::DialContext& ctx) override;
  common::OutboundProxyPtr unwrap(const common::Metadata&, bool) override { return nullptr; }

  bool alive() const override { return health_.alive(); }
  bool alive_for_url(std::string_view) const override { return health_.alive(); }
  std::uint16_t last_delay() const override { return health_.last_delay(); }
  std::uint16_t last_delay_for_url(std::string_view) const override { return health_.last_delay(); }
  std::vector<common::delay_sample> delay_history() const override { return health_.delay_history(); }

  // The group view: the hops are the members.
  common::OutboundProxy* as_any() override { return this; }
  std::optional<std::vector<common::OutboundProxyPtr>> members() const override { return hops_; }

 private:
  RelayChain hops_;
};

// Its group view exists for the downcast handle; members and pick are the
// wrapped outbound's.
class DialerProxyWrapper final : public common::OutboundProxy, public common::GroupView {
 public:
  DialerProxyWrapper(DialerProxyRef front, common::OutboundProxyPtr inner)
      : front_(std::move(front)), inner_(std::move(inner)) {}

  const DialerProxyRef& front() const noexcept { return front_; }
  const common::OutboundProxyPtr& inner() const noexcept { return inner_; }

  std::string_view name() const override { return inner_->name(); }
  common::AdapterType adapter_type() const override { return inner_->adapter_type(); }
  std::string addr() const override { return inner_->addr(); }
  bool support_udp(const common::DialContext&) const override { return false; }
  // dial_tcp: under the hop guard (Proxy "dialer-proxy '{}': chain exceeds
  // 16 hops; ..."), the two-hop relay of the front and the inner proxy.
  boost::asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> dial_tcp(
      const common::Metadata& metadata, common::DialContext& ctx) override;
  // dial_udp fails UdpNotSupported.
  boost::asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> dial_udp(
      const common::Metadata& metadata, common::DialContext& ctx) override;
  boost::asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> connect_over(
      common::BoxedStream stream, const common::Metadata& metadata, common::DialContext& ctx) override {
    return inner_->connect_over(std::move(stream), metadata, ctx);
  }
  common::OutboundProxyPtr unwrap(const common::Metadata& m, bool touch) override { return inner_->unwrap(m, touch); }
  void reset() override { inner_->reset(); }
  common::HealthState& health() override { return inner_->health(); }

  bool alive() const override { return inner_->alive(); }
  bool alive_for_url(std::string_view url) const override { return inner_->alive_for_url(url); }
  std::uint16_t last_delay() const override { return inner_->last_delay(); }
  std::uint16_t last_delay_for_url(std::string_view url) const override { return inner_->last_delay_for_url(url); }
  std::vector<common::delay_sample> delay_history() const override { return inner_->delay_history(); }
  common::GroupView* as_group() override { return this; }

  common::OutboundProxy* as_any() override { return this; }
  std::optional<std::vector<std::string>> member_names() const override;
  std::optional<std::vector<common::OutboundProxyPtr>> members() const override;
  std::optional<std::string> now() const override;

 private:
  DialerProxyRef front_;
  common::OutboundProxyPtr inner_;
};

}  // namespace vesk::proxy
