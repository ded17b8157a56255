#include "transport/reality_connect.hpp"

namespace vesk::transport {

boost::asio::awaitable<std::expected<common::BoxedStream, common::TransportError>> reality_connect(
    const TlsLayer&, common::BoxedStream inner) {
  inner.reset();
  co_return std::unexpected(common::TransportError::config("Reality TLS: handshake not available yet"));
}

}  // namespace vesk::transport
