// The connect operation of the REALITY backend of TlsLayer.
#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "common/stream/proxy_stream.hpp"
#include "common/stream/transport_error.hpp"

namespace vesk::transport {

class TlsLayer;

// reality_connect runs the REALITY handshake over `inner`; `layer` must
// outlive the operation (TlsLayer::connect holds it). Not built yet: it
// fails with Config "Reality TLS: handshake not available yet", destroying
// `inner` unused.
boost::asio::awaitable<std::expected<common::BoxedStream, common::TransportError>> reality_connect(
    const TlsLayer& layer, common::BoxedStream inner);

}  // namespace vesk::transport
