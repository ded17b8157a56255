// The shadow-tls client: a genuine TLS handshake with a cover server, relayed
// by the shadow-tls server, inside which the client proves that it knows the
// password; the stream it returns then carries the proxy protocol.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/stream/proxy_stream.hpp"
#include "common/stream/transport_error.hpp"
#include "transport/tls_layer.hpp"

namespace vesk::transport {

// shadow_tls_handshake runs the cover handshake of `version` (1, 2 or 3)
// over `inner` with the `cover` layer (the cover name and ALPN list) and
// returns the data stream: `inner` itself (version 1, behind the bytes read
// ahead), a ShadowTlsV2Stream or a ShadowTlsV3Stream. `strict` requires a
// TLS 1.3 cover. The cover connection's keys are never used; in version 3 the
// library's handshake normally fails after the ServerHello, and the stream is
// built when the server proved itself.
// Errors: Config "shadow-tls: unknown protocol version {} (expected 1, 2 or
// 3)"; Tls "shadow-tls: strict-mode requires a TLS 1.3 cover", "shadow-tls:
// handshake completed but the peer produced no authenticated record —
// traffic hijacked?", "shadow-tls: missing server random", "shadow-tls: cover
// handshake failed before authorization: {}", "shadow-tls: cover certificate
// verification failed: {}", "shadow-tls: inner stream lost after handshake";
// a failure of the cover layer that left no stream behind, unchanged.
boost::asio::awaitable<std::expected<common::BoxedStream, common::TransportError>> shadow_tls_handshake(
    common::BoxedStream inner, TlsLayerPtr cover, std::uint8_t version, std::string password, bool strict);

}  // namespace vesk::transport
