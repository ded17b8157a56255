/*
 * Opens sockets straight from this machine and wraps them in the program's stream, packet and
 * datagram types. The connecting itself is left to helpers in common; the methods here box the
 * socket or pass the error back. Only dial_udp_to goes through candidates itself, keeping one
 * error from the failed ones. The pass_through flag has no effect here.
 */
#include "proxy/dialer/default_tcp_dialer.hpp"

#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/proxy_error.hpp"
#include "common/socket_protect.hpp"
#include "common/stream/tcp_stream.hpp"
#include "proxy/dialer/udp_datagram_socket.hpp"
#include "proxy/dialer/udp_packet_conn.hpp"

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
using common::IoError;
using common::SocketAddr;

common::BoxedStream box(asio::ip::tcp::socket socket) { return std::make_unique<common::TcpStream>(std::move(socket)); }

}  // namespace

asio::awaitable<std::expected<common::BoxedStream, IoError>> DefaultTcpDialer::dial_host(
    common::DialContext& ctx, std::string host, std::uint16_t port, bool /*pass_through*/) {
  auto socket = co_await common::connect_tcp_host(ctx, std::move(host), port);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return box(std::move(*socket));
}

asio::awaitable<std::expected<common::BoxedStream, IoError>> DefaultTcpDialer::dial_addr(
    common::DialContext& /*ctx*/, SocketAddr addr, bool /*pass_through*/) {
  // No time limit is set at this level; DirectAdapter wraps this call in one when connect_timeout
  // is set.
  auto socket = co_await common::connect_protected_tcp(addr);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return box(std::move(*socket));
}

asio::awaitable<std::expected<common::ProxyPacketConnPtr, IoError>> DefaultTcpDialer::dial_udp_to(
    common::DialContext& ctx, UdpTarget target, bool /*pass_through*/) {
  // Both forms of target become one list, so the loop below serves them alike; an address gives
  // one candidate and needs no lookup.
  std::vector<SocketAddr> candidates;
  if (auto* addr = std::get_if<SocketAddr>(&target)) {
    candidates.push_back(*addr);
  } else {
    auto& named = std::get<HostPort>(target);
    // The host can be moved out because `target` was taken by value and is not used again.
    auto resolved = co_await common::resolve_host_addrs(ctx, std::move(named.host), named.port);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    candidates = std::move(*resolved);
  }
  const auto ex = co_await asio::this_coro::executor;
  std::optional<IoError> kept;
  // Connecting a UDP socket only fixes its peer and sends nothing, so the first success means the
  // local system accepted the address, not that anyone answers there. If the first candidate fails
  // and the second connects, the first one's error is dropped.
  for (const SocketAddr& candidate : candidates) {
    auto socket = common::connect_protected_udp(ex, candidate);
    if (socket) co_return std::make_shared<UdpPacketConn>(std::move(*socket), candidate);
    kept = common::pick_dial_error(std::move(kept), std::move(socket.error()));
  }
  if (kept) co_return std::unexpected(std::move(*kept));
  // Reached only when the lookup succeeded with an empty list, since a failed candidate would have
  // set `kept`.
  co_return std::unexpected(IoError(common::IoErrorKind::NotFound, "no UDP dial candidates"));
}

asio::awaitable<std::expected<common::DatagramSocketPtr, IoError>> DefaultTcpDialer::connect_datagram(
    common::DialContext& /*ctx*/, SocketAddr addr) {
  auto socket = common::connect_protected_udp(co_await asio::this_coro::executor, addr);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return std::make_unique<UdpDatagramSocket>(std::move(*socket));
}

}  // namespace vesk::proxy
