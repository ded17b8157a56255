// DnsServer: the local DNS server over UDP. Each datagram goes through the
// fast path inline; the rest run as query tasks, at most kDnsInFlightCap at
// once. The resolver sits in a slot that reconfiguration can swap while the
// socket and the loop live on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/io_error.hpp"
#include "common/ip_addr.hpp"
#include "common/locked_value.hpp"
#include "dns/resolver.hpp"

namespace vesk::dns {

inline constexpr std::size_t kDnsInFlightCap = 512;
inline constexpr std::size_t kDnsReceiveBuffer = 4096;

// DnsResolverSlot: the resolver in force, replaced whole. Readers hold the
// lock only to use or copy the pointer.
using DnsResolverSlot = common::LockedValue<ResolverPtr>;

struct DnsSocket;  // the bound UDP socket; defined with the loop

struct DnsServer {
  common::SocketAddr listen;
  std::shared_ptr<DnsResolverSlot> resolver;
  // Set by bind_dns_server.
  std::shared_ptr<DnsSocket> socket;
  // Queries dropped at the in-flight cap or because a fast-path reply would
  // have had to wait.
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
};

// new_dns_server: an unbound server with `resolver` in a new slot.
DnsServer new_dns_server(common::SocketAddr listen, ResolverPtr resolver);

// bind_dns_server binds the UDP socket on `ex` and logs "DNS server listening
// on {}" with the address actually bound; the bind's I/O error otherwise
// (EADDRINUSE while any other socket holds the address). The socket lets
// later DNS server sockets of this user share its port (SO_REUSEPORT).
std::expected<DnsServer, common::IoError> bind_dns_server(DnsServer server, const boost::asio::any_io_executor& ex);

// bind_dns_server_beside: the same bind while our own server still listens at
// `running`. An address overlapping it (the same port, with the same address
// or a wildcard on either side) is bound next to it through the shared port,
// so the new server can serve before the old one stops; such a bind still
// fails when a socket of another program holds the address without sharing.
std::expected<DnsServer, common::IoError> bind_dns_server_beside(DnsServer server,
                                                                 const boost::asio::any_io_executor& ex,
                                                                 std::optional<common::SocketAddr> running);

// bound_address: the socket's local address (a bound server only).
common::SocketAddr bound_address(const DnsServer& server);

// serve_udp runs the receive loop of a bound server until its task is
// aborted; socket errors never end it. The query tasks it starts are its
// children: aborting it cancels them, and it ends once they have ended.
boost::asio::awaitable<void> serve_udp(DnsServer server);

}  // namespace vesk::dns
