/*
 * Sends and receives datagrams on an already connected UDP socket, so no call names an address.
 * Failures are returned as IoError values, except cancellation, which leaves as an exception.
 */
#include "proxy/dialer/udp_datagram_socket.hpp"

#include <algorithm>
#include <climits>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include "common/stream/asio_error.hpp"

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;

// DSCP is six bits; it sits above the two ECN bits of the TOS byte.
constexpr std::uint32_t kDscpValues = 64;
constexpr int kDscpShift = 2;

}  // namespace

asio::awaitable<std::expected<std::size_t, common::IoError>> UdpDatagramSocket::send(
    asio::const_buffer datagram) {
  boost::system::error_code ec;
  std::size_t n = co_await socket_.async_send(datagram, asio::redirect_error(asio::use_awaitable, ec));
  // Must come before the conversion below; otherwise a cancelled send would look like an ordinary
  // network error.
  common::throw_if_cancelled(ec);
  if (ec) co_return std::unexpected(common::io_error_from(ec));
  co_return n;
}

asio::awaitable<std::expected<std::size_t, common::IoError>> UdpDatagramSocket::recv(asio::mutable_buffer buf) {
  boost::system::error_code ec;
  std::size_t n = co_await socket_.async_receive(buf, asio::redirect_error(asio::use_awaitable, ec));
  common::throw_if_cancelled(ec);
  if (ec) co_return std::unexpected(common::io_error_from(ec));
  co_return n;
}

void UdpDatagramSocket::tune(std::size_t buffer_size, std::uint32_t dscp) {
  const int fd = socket_.native_handle();
  if (buffer_size != 0) {
    // setsockopt takes an int here, so a larger request is capped at INT_MAX instead of wrapping
    // to a negative size.
    const int size = static_cast<int>(std::min<std::size_t>(buffer_size, INT_MAX));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  // Zero leaves the socket's TOS alone. DSCP 46 becomes 46 << 2 = 184, and 70 wraps to 6 and
  // becomes 24.
  if (dscp != 0) {
    const int tos = static_cast<int>((dscp % kDscpValues) << kDscpShift);
    ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  }
}

}  // namespace vesk::proxy
