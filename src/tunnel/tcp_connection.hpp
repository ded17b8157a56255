// The tunnel's entry for TCP connections: route_connection routes and
// registers a connection from its metadata; handle_tcp_connection carries one
// accepted connection of the HTTP proxy, SOCKS5 and mixed listeners from its
// metadata to its end.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/metadata.hpp"
#include "common/stream/proxy_stream.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/tunnel.hpp"

namespace vesk::tunnel {

// RoutedConnection: a connection the tunnel routed and registered. The guard
// is declared last so that it goes first: the record is removed before the
// match lets go of its routing snapshot.
struct RoutedConnection {
  RuleMatch match;
  ConnectionGuard guard;
};

// Why route_connection gave no RoutedConnection.
enum class RouteRefusal : std::uint8_t {
  // pre_handle_metadata dropped it: a fake IP with no name to go by.
  UnmappedFakeIp,
  // Routing chose no outbound.
  NoOutbound,
  // A cold reload moved the generation while it was being routed
  // (new_connection_record logs it).
  Invalidated,
};

// route_connection pre-handles `metadata`, reads the TCP generation, routes
// with match_connection (which may store a resolved address into
// `metadata`), logs routed_connection_line at info and registers the
// connection. Nothing is logged for the first two refusals; the caller
// decides what the client sees.
boost::asio::awaitable<std::expected<RoutedConnection, RouteRefusal>> route_connection(Tunnel& tunnel,
                                                                                       common::Metadata& metadata);

// handle_tcp_connection routes and registers the connection with
// route_connection (a refused connection ends here, without a dial), dials
// the chosen outbound under the dial deadline, writes `prefix`
// (bytes the listener already took from the client or built for the remote;
// may be empty; counted as upload) and relays both directions until the
// connection ends. Failures are logged here ("{} {} dial error: {}", "{} {}
// prefix write error: {}" at warn, "{} {} relay error: {}" at debug) and
// never thrown; a normal end logs "{} {} relay closed: up={} down={}" at
// debug. The record's close signal (API close, cold reload) ends the dial or
// relay at once, silently. Both streams are closed (destroyed) and the
// record removed before it completes; no reply is sent to the client.
// Cancelling the caller ends the connection the same way and throws. Runs
// on the caller's executor, which must be a strand (every common::spawn task
// has one) or a single-threaded context.
boost::asio::awaitable<void> handle_tcp_connection(TunnelPtr tunnel, common::Metadata metadata,
                                                   common::BoxedStream client, std::vector<std::uint8_t> prefix,
                                                   RelayOptions relay_options = {});

}  // namespace vesk::tunnel
