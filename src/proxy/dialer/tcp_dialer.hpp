// TcpDialer: the pluggable dialer through which every protocol adapter opens
// its underlying connections: TCP streams, UDP packet connections and the
// datagram sockets of its transports. DefaultTcpDialer reaches the network
// itself; a front-proxy dialer sends the same requests through another
// outbound. Adapters hold a shared reference and never open sockets directly.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/io_error.hpp"
#include "common/ip_addr.hpp"
#include "common/outbound/datagram_socket.hpp"
#include "common/outbound/dial_context.hpp"
#include "common/outbound/packet_conn.hpp"
#include "common/stream/proxy_stream.hpp"

namespace vesk::proxy {

// A host name (or IP literal) with a port.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// UdpTarget: where a UDP dial goes, an address or a name to resolve.
using UdpTarget = std::variant<common::SocketAddr, HostPort>;

// Implementations are shared across tasks and hold no per-dial state. Every
// dial borrows `ctx` until its awaitable completes; cancellation throws
// boost::system::system_error (operation_aborted) and leaves no socket open.
// `pass_through` is carried to a front proxy; the default dialer ignores it.
class TcpDialer {
 public:
  virtual ~TcpDialer() = default;

  // dial_host resolves `host` and connects the addresses one after another.
  virtual boost::asio::awaitable<std::expected<common::BoxedStream, common::IoError>> dial_host(
      common::DialContext& ctx, std::string host, std::uint16_t port, bool pass_through) = 0;
  // dial_addr connects one address.
  virtual boost::asio::awaitable<std::expected<common::BoxedStream, common::IoError>> dial_addr(
      common::DialContext& ctx, common::SocketAddr addr, bool pass_through) = 0;
  virtual bool is_front_proxy_dialer() const = 0;
  // dial_udp_to opens a packet connection whose datagrams all go to `target`.
  virtual boost::asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::IoError>> dial_udp_to(
      common::DialContext& ctx, UdpTarget target, bool pass_through) = 0;
  // carries_udp: whether dial_udp_to can succeed inside the dial `ctx`.
  virtual bool carries_udp(const common::DialContext& ctx) const = 0;
  // connect_datagram opens a datagram socket that exchanges with `addr` only.
  virtual boost::asio::awaitable<std::expected<common::DatagramSocketPtr, common::IoError>> connect_datagram(
      common::DialContext& ctx, common::SocketAddr addr) = 0;
};

using TcpDialerPtr = std::shared_ptr<TcpDialer>;

}  // namespace vesk::proxy
