// handle_socks5: the SOCKS5 server for one client connection of the mixed
// port: the handshake under one deadline, then a CONNECT handed to the
// tunnel or a UDP association run on this connection.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "common/inbound_auth.hpp"
#include "common/ip_addr.hpp"
#include "config/inbound_auth_settings.hpp"
#include "listener/inbound.hpp"

namespace vesk::listener::socks5 {

// Every handshake read together must complete within this long.
inline constexpr std::chrono::seconds kHandshakeTimeout{15};

struct Socks5Options {
  std::chrono::steady_clock::duration handshake_timeout = kHandshakeTimeout;
};

// socks5_login_users: the logins a client at `client` must present one of,
// or null when it needs none: no users configured, or `client` in a
// skip-auth prefix of its own family (an IPv4 prefix never covers an IPv6
// address, IPv4-mapped ones included).
const common::InboundUsers* socks5_login_users(const config::InboundAuthSettings* auth,
                                               const common::IpAddr& client) noexcept;

// handle_socks5 serves the client of `ctx`, whose stream starts at the
// greeting. Each read of the handshake must complete before one deadline of
// `handshake_timeout` taken at the start (bytes already received always
// complete a read); writes are not under it. A CONNECT is answered success
// before anything is dialled, then given to the tunnel; a failed dial shows
// only as a close. Failures are logged at debug (target
// vesk_listener::socks5) as "SOCKS5 error from {}: {}", or "SOCKS5 UDP
// ASSOCIATE error from {}: {}" for an association, with the reply the
// handshake step calls for written first; nothing is thrown but
// cancellation.
boost::asio::awaitable<void> handle_socks5(InboundContext ctx, Socks5Options options = {});

}  // namespace vesk::listener::socks5
