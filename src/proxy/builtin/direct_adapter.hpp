// DirectAdapter: the outbound that connects to the destination itself. It
// serves DIRECT and COMPATIBLE, `type: direct` entries, and the direct dials
// the tunnel, the TUN stack and the SOCKS5 UDP relay make on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "dns/host_lookup.hpp"
#include "proxy/builtin/builtin_adapter.hpp"
#include "proxy/dialer/tcp_dialer.hpp"

namespace vesk::proxy {

struct DirectOptions {
  // The configuration's routing mark, kept but applied to no socket: the
  // platform has no socket mark.
  std::optional<std::uint32_t> mark = std::nullopt;
  // Limit of each single connect attempt; none = no limit of its own.
  std::optional<std::chrono::steady_clock::duration> connect_timeout = std::nullopt;
  // Resolver for host names; null = the operating system's resolver.
  dns::HostLookupPtr resolver = nullptr;
  // The dialer each resolved address is connected through; null = a
  // DefaultTcpDialer.
  TcpDialerPtr dialer = nullptr;
};

class DirectAdapter final : public BuiltinAdapter {
 public:
  // Precondition: `kind` is Direct or Compatible.
  DirectAdapter(common::AdapterType kind, DirectOptions options);

  // name: "COMPATIBLE" for the Compatible kind, "DIRECT" otherwise, whatever
  // key the registry holds the adapter under.
  std::string_view name() const override;

  // dial_tcp connects the destination's addresses one after another (see
  // resolve order in the .cpp) with the dialer's dial_addr, each attempt
  // bounded by the connect time-out; the first connection is the stream,
  // the TCP socket itself.
  // When all fail, the error kept by prefer_proxy_error; Proxy "direct: no
  // reachable address" when there was nothing to try.
  boost::asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> dial_tcp(
      const common::Metadata& metadata, common::DialContext& ctx) override;
  // dial_udp: a destination known only by name is resolved and the dialer's
  // dial_udp_to tried on each address until one takes it (every datagram
  // goes there); any other destination gets an unconnected socket of the
  // destination's family (IPv4 when none can be told).
  boost::asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> dial_udp(
      const common::Metadata& metadata, common::DialContext& ctx) override;
  // connect_over returns `stream` unchanged: a relay hop through DIRECT adds
  // nothing.
  boost::asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> connect_over(
      common::BoxedStream stream, const common::Metadata& metadata, common::DialContext& ctx) override;

  const std::optional<std::uint32_t>& mark() const noexcept { return options_.mark; }

 private:
  DirectOptions options_;
};

}  // namespace vesk::proxy
