// Opening our own outbound sockets under the interface binding, and the name
// resolution and connect that dialers use.
//
// Include where Asio is used anyway: the results are Asio sockets.
#pragma once

#include <expected>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/io_error.hpp"
#include "common/ip_addr.hpp"

namespace vesk::common {

// protect_socket opens a UDP socket on `executor` bound to `local`, pinned
// to the active interface binding unless `local` is a loopback address.
// Every failure closes the socket and returns the OS error.
std::expected<boost::asio::ip::udp::socket, IoError> protect_socket(
    const boost::asio::any_io_executor& executor, const SocketAddr& local);

// connect_protected_tcp connects a TCP socket to `destination` on the
// current coroutine's executor. A loopback destination, or any destination
// while no binding is active, gets an ordinary connect; otherwise the socket
// is pinned to the bound interface before it connects. No time-out of its
// own: the caller bounds the dial. Cancellation closes the socket.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, IoError>> connect_protected_tcp(
    SocketAddr destination);

}  // namespace vesk::common
