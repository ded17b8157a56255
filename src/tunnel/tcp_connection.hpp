// handle_tcp_connection: the tunnel's part of one accepted TCP connection of
// the HTTP proxy, SOCKS5 and mixed listeners, from its metadata to its end.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/metadata.hpp"
#include "common/stream/proxy_stream.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/tunnel.hpp"

namespace vesk::tunnel {

// handle_tcp_connection pre-handles and routes `metadata`, logs the routed
// connection, registers it (a refused registration ends here, without a
// dial), dials the chosen outbound under the dial deadline, writes `prefix`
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
