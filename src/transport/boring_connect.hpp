// The per-connection half of the library backend: the client handshake over
// an inner stream, with the layer's versions, ECH list and certificate
// checks, and the mapping of its failures to TransportError.
#pragma once

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/stream/proxy_stream.hpp"
#include "common/stream/transport_error.hpp"
#include "transport/boring_stream.hpp"

namespace vesk::transport {

class TlsLayer;

// boring_connect makes a client connection from `layer`'s connector (built on
// the first call) and runs its handshake over `inner`, with no time limit of
// its own. SNI is sent unless the server name is an IP address; a pin
// replaces chain and name checks, `verify_name` replaces the name checked;
// an ECH list forces TLS 1.3. Errors: Config "boring TLS init: {}" and the
// set-up texts; Tls "boring TLS handshake: {}"; Io of the inner stream's kind
// with "boring TLS handshake: {}"; Tls "boring TLS handshake (ECH rejected;
// retry_configs={}): {}" after rotating the layer's ECH list to the server's
// retry configurations (only when the server's certificate was checked).
// `inner` is destroyed on failure. Library backend only. `layer` must outlive
// the operation (TlsLayer::connect and connect_typed hold it).
boost::asio::awaitable<std::expected<std::unique_ptr<BoringStream>, common::TransportError>>
boring_connect(const TlsLayer& layer, common::BoxedStream inner);

// BoringConnectFailure: a failed connect's error and the inner stream, handed
// back with whatever the handshake left in it.
struct BoringConnectFailure {
  common::TransportError error;
  common::BoxedStream inner;
  // The server had sent its certificate chain before the failure.
  bool peer_sent_certificates = false;
};

// boring_connect_returning is boring_connect that hands `inner` back on
// failure instead of destroying it, for callers that keep using the stream
// the handshake ran over. Same errors.
boost::asio::awaitable<std::expected<std::unique_ptr<BoringStream>, BoringConnectFailure>>
boring_connect_returning(const TlsLayer& layer, common::BoxedStream inner);

}  // namespace vesk::transport
