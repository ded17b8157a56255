// Turning the outcome of a transport layer's connect into the outbound
// error: adapters that stack layers use these after each layer.
#pragma once

#include <expected>

#include "common/proxy_error.hpp"
#include "common/stream/proxy_stream.hpp"
#include "common/stream/transport_error.hpp"

namespace vesk::common {

// transport_error_to_proxy_error: Io keeps its I/O error (ProxyError::io);
// every other variant becomes ProxyError::proxy with the transport error's
// display text.
ProxyError transport_error_to_proxy_error(TransportError e);

// map_transport_result passes a stream through and converts an error.
std::expected<BoxedStream, ProxyError> map_transport_result(
    std::expected<BoxedStream, TransportError> result);

}  // namespace vesk::common
