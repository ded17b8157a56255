// The TLS connection of the encrypted upstreams (DNS over TLS and over
// HTTPS): TCP to the server, then a TLS handshake with verification on.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/ip_addr.hpp"
#include "common/stream/proxy_stream.hpp"
#include "dns/client_error.hpp"

namespace vesk::dns {

// connect_upstream_tls opens a protected TCP connection to `server` and runs
// the TLS handshake with `server_name` as SNI, `alpn` as the one ALPN
// protocol and every other setting at its default. Errors: Tls "invalid SNI
// '{}': {}" when the layer cannot be built, Io when the connect fails, Tls
// with the handshake's text when the handshake fails. Cancellation throws
// boost::system::system_error (operation_aborted).
boost::asio::awaitable<std::expected<common::BoxedStream, DnsClientError>> connect_upstream_tls(
    common::SocketAddr server, std::string server_name, std::string_view alpn);

// dot_test_roots: trust anchors (one DER certificate each) that tests add for
// servers carrying a test CA. Only the test support library defines it
// (tests/support/dot_test_roots.cpp); the program has no definition, so the
// weak reference is null there and nothing but the built-in roots is
// trusted. No setting or API route reaches it.
[[gnu::weak]] std::vector<std::string> dot_test_roots();

}  // namespace vesk::dns
