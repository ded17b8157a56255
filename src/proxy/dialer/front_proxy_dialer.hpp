// Dialer-proxy chaining: FrontProxyTcpDialer sends every connection an
// adapter opens (TCP streams, UDP packet connections, datagram sockets)
// through another outbound, the front, found by name in the published
// registry at each dial. A hop count carried in the DialContext stops a
// front that routes back into itself after 16 nested dials.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/outbound/dialer_registry.hpp"
#include "common/outbound/outbound.hpp"
#include "proxy/dialer/tcp_dialer.hpp"

namespace vesk::proxy {

// The most front-proxy dials that may nest; the next one fails.
inline constexpr std::uint32_t kMaxFrontProxyHops = 16;
// Depth of each datagram socket queue, in datagrams.
inline constexpr std::size_t kFrontDatagramQueue = 256;
// The receive pump's buffer: the largest UDP payload.
inline constexpr std::size_t kFrontDatagramBuffer = 65536;

// DialerProxyRef: the front's name and a weak link to the registry cell.
struct DialerProxyRef {
  std::string front;
  std::weak_ptr<common::DialerRegistryCell> cell;
};

// lookup_front: the front outbound, or nullptr when the cell is gone, holds
// no registry, or has no entry under the name.
common::OutboundProxyPtr lookup_front(const DialerProxyRef& ref);
// lookup_error: why lookup_front found nothing, "dialer-proxy '{}' is not in
// the proxy registry" while the cell lives, "dialer-proxy '{}': registry
// generation dropped (config reloaded mid-dial)" once it is gone.
std::string lookup_error(const DialerProxyRef& ref);
// hop_limit_text: "dialer-proxy '{}': chain exceeds 16 hops; a provider
// member or group is routing the dial back into itself".
std::string hop_limit_text(std::string_view front);

// front_dial_metadata: what a front dial asks of the front: inbound Inner,
// the target's port and its IP (for an address or an IP-literal host,
// brackets allowed) or host, the caller's pass-through flag.
common::Metadata front_dial_metadata(const UdpTarget& target, bool pass_through, common::Network network);

class FrontProxyTcpDialer final : public TcpDialer {
 public:
  explicit FrontProxyTcpDialer(DialerProxyRef ref) : ref_(std::move(ref)) {}

  const DialerProxyRef& ref() const noexcept { return ref_; }

  // dial_host, dial_addr: the front's dial_tcp for the target, under the hop
  // guard; errors of the front converted with the context "dialer-proxy",
  // the look-up and hop-limit failures as Other.
  boost::asio::awaitable<std::expected<common::BoxedStream, common::IoError>> dial_host(
      common::DialContext& ctx, std::string host, std::uint16_t port, bool pass_through) override;
  boost::asio::awaitable<std::expected<common::BoxedStream, common::IoError>> dial_addr(
      common::DialContext& ctx, common::SocketAddr addr, bool pass_through) override;
  bool is_front_proxy_dialer() const override { return true; }
  // dial_udp_to: the front's dial_udp, context "dialer-proxy udp".
  boost::asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::IoError>> dial_udp_to(
      common::DialContext& ctx, UdpTarget target, bool pass_through) override;
  // carries_udp: the front's support_udp, asked one hop deeper than `ctx`;
  // false when the front cannot be found, or when `ctx` is already 16 hops
  // deep (a front that leads back here).
  bool carries_udp(const common::DialContext& ctx) const override;
  // connect_datagram: a datagram socket whose datagrams travel through a UDP
  // dial of the front, moved by two pump tasks over 256-datagram queues. A
  // full receive queue drops; the socket's operations fail BrokenPipe "udp
  // endpoint closed" once their pump is gone; destroying it aborts both.
  boost::asio::awaitable<std::expected<common::DatagramSocketPtr, common::IoError>> connect_datagram(
      common::DialContext& ctx, common::SocketAddr addr) override;

 private:
  boost::asio::awaitable<std::expected<common::BoxedStream, common::IoError>> dial_via_front(
      common::DialContext& ctx, common::Metadata metadata);

  DialerProxyRef ref_;
};

}  // namespace vesk::proxy
