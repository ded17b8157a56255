// forward_http_request: one plain request, routed already, forwarded through
// its outbound: the rewritten head, exactly one request body, the response
// heads rewritten, the response relayed; after a protocol switch, raw bytes
// both ways. The connection carries nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/metadata.hpp"
#include "common/outbound/outbound.hpp"
#include "common/stream/proxy_stream.hpp"
#include "listener/http/request_head.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/statistics.hpp"

namespace vesk::listener::http {

// Client bytes read past the request body, and held while an upgrade is
// undecided, are capped at this many.
inline constexpr std::size_t kMaxDiscardedBytes = 65536;
inline constexpr std::size_t kMaxHeldBytes = 65536;
// Reads that hold or discard client bytes take at most this many at a time.
inline constexpr std::size_t kSideReadChunk = 1024;
// Once one direction has ended, the relay ends when the other moves nothing
// for this long.
inline constexpr std::chrono::seconds kForwardLinger = tunnel::kHalfCloseLinger;

// The 66-byte reply to a request whose outbound could not be dialled.
inline constexpr std::string_view kBadGatewayReply =
    "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

struct ForwardRequest {
  common::ProxyStream& client;
  // Bytes the client sent after the request head.
  std::span<const std::uint8_t> early;
  const ParsedRequest& request;
  // The path of the request line sent upstream.
  std::string_view path;
  const common::Metadata& metadata;
  common::OutboundProxyPtr outbound;
  // The connection's record: counts both directions.
  tunnel::ConnectionGuard& guard;
};

struct ForwardOptions {
  std::chrono::steady_clock::duration linger = kForwardLinger;
};

// forward_http_request dials `outbound` under the dial deadline (a failure
// logs "{}:{} HTTP dial error: {}", destination and error, at warn and
// answers 502), then relays in the caller's task until both directions
// ended, one failed, or the linger ran out; it logs "HTTP single-request
// relay closed: up={} down={}" or "HTTP single-request relay error: {}" at
// debug. Everything it is given is borrowed until it completes. Cancelling
// the caller ends it and throws.
boost::asio::awaitable<void> forward_http_request(ForwardRequest req, ForwardOptions options = {});

}  // namespace vesk::listener::http
