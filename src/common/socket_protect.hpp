// Opening our own outbound sockets under the interface binding, and the name
// resolution and connect that dialers use.
//
// Include where Asio is used anyway: the results are Asio sockets.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/io_error.hpp"
#include "common/ip_addr.hpp"
#include "common/outbound/dial_context.hpp"

namespace vesk::common {

// protect_socket opens a UDP socket on `executor` bound to `local`, pinned
// to the active interface binding unless `local` is a loopback address.
// Every failure closes the socket and returns the OS error.
std::expected<boost::asio::ip::udp::socket, IoError> protect_socket(
    const boost::asio::any_io_executor& executor, const SocketAddr& local);

// bind_udp opens a UDP socket on `executor` bound to one of `candidates`
// (the addresses a bind address stands for), ready for asynchronous use:
// - with no interface binding active, the first candidate that binds; when
//   none does, the last bind error, or InvalidInput "could not resolve to any
//   address" for an empty list;
// - with a binding, the first candidate through protect_socket (pinned
//   unless it is a loopback address), or InvalidInput "bind_udp: no address
//   resolved" for an empty list.
// Done at once: binding a socket never waits.
std::expected<boost::asio::ip::udp::socket, IoError> bind_udp(const boost::asio::any_io_executor& executor,
                                                              std::span<const SocketAddr> candidates);
std::expected<boost::asio::ip::udp::socket, IoError> bind_udp(const boost::asio::any_io_executor& executor,
                                                              const SocketAddr& local);

// unspecified_local_for: "[::]:0" for an IPv6 peer, "0.0.0.0:0" otherwise,
// the local address UDP sockets towards `peer` are bound to.
SocketAddr unspecified_local_for(const IpAddr& peer) noexcept;

// connect_protected_udp: a UDP socket bound with bind_udp on
// unspecified_local_for(peer) and connected to `peer`, so that it sends
// only there and receives only from there. Errors of either step as they are.
std::expected<boost::asio::ip::udp::socket, IoError> connect_protected_udp(
    const boost::asio::any_io_executor& executor, const SocketAddr& peer);

// connect_protected_tcp connects a TCP socket to `destination` on the
// current coroutine's executor. A loopback destination, or any destination
// while no binding is active, gets an ordinary connect; otherwise the socket
// is pinned to the bound interface before it connects. No time-out of its
// own: the caller bounds the dial. Cancellation throws
// boost::system::system_error (operation_aborted) and closes the socket.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, IoError>> connect_protected_tcp(
    SocketAddr destination);

// resolve_host_addrs turns `host` and `port` into connect candidates, never
// an empty list:
// - an IP literal (also "[v6]") is the one candidate, without a lookup;
// - with a hook installed, the hook's resolve_all, awaited with the
//   in-resolver flag of `ctx` set; its error comes back unchanged;
// - from inside such a lookup (the flag already set), the hook's cached
//   answer, else the operating system's resolver (a debug line says so), so
//   that a lookup never waits on itself;
// - without a hook, the operating system's resolver.
// An empty answer is InvalidInput "resolve: no address for {}:{}".
// Cancellation throws boost::system::system_error (operation_aborted).
boost::asio::awaitable<std::expected<std::vector<SocketAddr>, IoError>> resolve_host_addrs(
    DialContext& ctx, std::string host, std::uint16_t port);

// resolve_system_addrs asks the operating system's resolver (getaddrinfo)
// for every address of `host`, paired with `port`. The list may be empty;
// a lookup failure is the resolver's error. Cancellation throws
// boost::system::system_error (operation_aborted).
boost::asio::awaitable<std::expected<std::vector<SocketAddr>, IoError>> resolve_system_addrs(
    const std::string& host, std::uint16_t port);

// connect_tcp_host resolves `host` (resolve_host_addrs) and tries the
// candidates strictly one after another with connect_protected_tcp; the
// first success wins. When all fail, the error kept by pick_dial_error over
// the attempts. No time-out of its own; the caller's deadline bounds it all.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, IoError>> connect_tcp_host(
    DialContext& ctx, std::string host, std::uint16_t port);

}  // namespace vesk::common
