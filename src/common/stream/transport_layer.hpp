// TransportLayer: a stackable stream transport (TLS, WebSocket, HTTP/2, ...).
// An outbound applies its layers in configuration order, each connect taking
// the stream the one below produced.
#pragma once

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/stream/proxy_stream.hpp"
#include "common/stream/transport_error.hpp"

namespace vesk::common {

class TransportLayer {
 public:
  virtual ~TransportLayer() = default;

  // connect runs the layer's handshake over `inner` and returns the wrapped
  // stream. It takes ownership of `inner`: on failure, and when the operation
  // is cancelled, the inner stream is destroyed with it. I/O failures of the
  // inner stream come back as TransportError::io, never thrown; cancellation
  // still unwinds (see ProxyStream). The layer is built once from
  // configuration and shared read-only by any number of concurrent connects.
  virtual boost::asio::awaitable<std::expected<BoxedStream, TransportError>> connect(
      BoxedStream inner) const = 0;
};

using TransportLayerPtr = std::shared_ptr<const TransportLayer>;

}  // namespace vesk::common
