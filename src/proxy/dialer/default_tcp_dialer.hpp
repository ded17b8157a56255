// DefaultTcpDialer: the dialer that reaches the network directly. Names go
// through the host-resolver hook (or the operating system's resolver),
// sockets are pinned to the outbound interface unless they stay on loopback,
// and addresses are tried strictly one after another in the resolver's
// order: no racing between families, no per-attempt time-out (the caller's
// dial deadline bounds the whole dial).
#pragma once

#include "proxy/dialer/tcp_dialer.hpp"

namespace vesk::proxy {

class DefaultTcpDialer final : public TcpDialer {
 public:
  // dial_host: connect_tcp_host, boxed as a TcpStream (which switches off
  // Nagle's algorithm). An IP literal, bracketed or not, is connected without
  // a lookup. Errors are those of connect_tcp_host.
  boost::asio::awaitable<std::expected<common::BoxedStream, common::IoError>> dial_host(
      common::DialContext& ctx, std::string host, std::uint16_t port, bool pass_through) override;
  // dial_addr: connect_protected_tcp, boxed as above.
  boost::asio::awaitable<std::expected<common::BoxedStream, common::IoError>> dial_addr(
      common::DialContext& ctx, common::SocketAddr addr, bool pass_through) override;
  bool is_front_proxy_dialer() const override { return false; }
  // dial_udp_to: for each candidate (the address, or the name's addresses in
  // the resolver's order) a socket bound on the unspecified address of the
  // candidate's family and connected to it; the first that works gives a
  // connection that sends every datagram to that candidate, whatever target
  // send_to names. Failures keep one error by pick_dial_error; NotFound "no
  // UDP dial candidates" when there was nothing to try. A resolution error
  // ends the dial as it is.
  boost::asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::IoError>> dial_udp_to(
      common::DialContext& ctx, UdpTarget target, bool pass_through) override;
  bool carries_udp(const common::DialContext&) const override { return true; }
  // connect_datagram: a UDP socket bound on the unspecified address of
  // `addr`'s family and connected to it. Errors of either step as they are.
  boost::asio::awaitable<std::expected<common::DatagramSocketPtr, common::IoError>> connect_datagram(
      common::DialContext& ctx, common::SocketAddr addr) override;
};

}  // namespace vesk::proxy
