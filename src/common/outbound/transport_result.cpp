/*
 * Converts transport errors to ProxyError, testing the kind first because only Io errors carry
 * over as I/O errors; the rest keep just their text.
 */
#include "common/outbound/transport_result.hpp"

namespace vesk::common {

ProxyError transport_error_to_proxy_error(TransportError e) {
  if (e.kind() == TransportError::Kind::Io) return ProxyError::io(e.io_error());
  return ProxyError::proxy(e.display());
}

std::expected<BoxedStream, ProxyError> map_transport_result(
    std::expected<BoxedStream, TransportError> result) {
  if (!result) return std::unexpected(transport_error_to_proxy_error(std::move(result.error())));
  return std::move(*result);
}

}  // namespace vesk::common
