/*
 * Moves datagrams over one UDP socket in two modes, chosen by whether peer_ is set. The mode
 * decides which send call is used and which source address a receive reports. Errors are returned
 * as ProxyError, while a cancelled send or receive throws.
 */
#include "proxy/dialer/udp_packet_conn.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/ip_addr_asio.hpp"
#include "common/stream/asio_error.hpp"

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
using common::ProxyError;

// Call it only with an error set. It throws on cancellation, so it returns just for real failures.
ProxyError failed(const boost::system::error_code& ec) {
  common::throw_if_cancelled(ec);
  return ProxyError::io(common::io_error_from(ec));
}

}  // namespace

UdpPacketConn::UdpPacketConn(asio::ip::udp::socket socket, std::optional<common::SocketAddr> peer)
    : socket_(std::move(socket)), peer_(std::move(peer)) {}

asio::awaitable<std::expected<common::RecvFrom, ProxyError>> UdpPacketConn::recv_from(
    asio::mutable_buffer buf) {
  boost::system::error_code ec;
  asio::ip::udp::endpoint sender;
  std::size_t n = co_await socket_.async_receive_from(buf, sender, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(failed(ec));
  // With a peer the caller gets the address it dialed, in the same form each time, rather than the
  // one read from the socket.
  co_return common::RecvFrom{n, peer_ ? *peer_ : common::from_asio_endpoint(sender)};
}

asio::awaitable<std::expected<std::size_t, ProxyError>> UdpPacketConn::send_to(asio::const_buffer datagram,
                                                                              common::SocketAddr target) {
  boost::system::error_code ec;
  std::size_t n = 0;
  // A connected socket already has its destination, so target is ignored; the other branch needs
  // it for every datagram.
  if (peer_) {
    n = co_await socket_.async_send(datagram, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    n = co_await socket_.async_send_to(datagram, common::to_asio_endpoint<asio::ip::udp>(target),
                                       asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return std::unexpected(failed(ec));
  co_return n;
}

// Asks the socket on each call. The query is synchronous, so it converts the error directly
// without the cancellation check.
std::expected<common::SocketAddr, ProxyError> UdpPacketConn::local_addr() const {
  boost::system::error_code ec;
  auto local = socket_.local_endpoint(ec);
  if (ec) return std::unexpected(ProxyError::io(common::io_error_from(ec)));
  return common::from_asio_endpoint(local);
}

}  // namespace vesk::proxy
