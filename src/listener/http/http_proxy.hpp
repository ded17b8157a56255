// The HTTP proxy handler: one client connection, one request. A CONNECT is
// answered 200 and handed to the tunnel; any other method is routed here
// and forwarded with forward_http_request.
#pragma once

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "listener/inbound.hpp"

namespace vesk::listener::http {

// The whole request head must arrive within this long.
inline constexpr std::chrono::seconds kHandshakeTimeout{15};

inline constexpr std::string_view kTunnelEstablishedReply = "HTTP/1.1 200 Connection established\r\n\r\n";
inline constexpr std::string_view kBadRequestReply =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kAuthenticationRequiredReply =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"vesk\"\r\n"
    "Connection: close\r\n"
    "Content-Length: 0\r\n\r\n";

struct HttpProxyOptions {
  std::chrono::steady_clock::duration handshake_timeout = kHandshakeTimeout;
};

// handle_http_proxy reads and checks the request head (within the handshake
// time-out), authenticates the client when users are configured, and serves
// the request; it ends with the connection. Intake and routing failures are
// logged at debug as "HTTP proxy error from {}: {}" and answered 400, 407 or
// 502 as their kind says (a time-out, an early close or a read error gets
// no reply). Runs on the caller's executor, which must be a strand or a
// single-threaded context. Nothing is thrown but cancellation.
boost::asio::awaitable<void> handle_http_proxy(InboundContext ctx, HttpProxyOptions options = {});

}  // namespace vesk::listener::http
