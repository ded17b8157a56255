// The connect operation of the REALITY backend of TlsLayer.
#pragma once

#include <chrono>
#include <expected>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "common/crypto/random.hpp"
#include "common/stream/proxy_stream.hpp"
#include "common/stream/transport_error.hpp"

namespace vesk::transport {

class TlsLayer;
struct RealityTlsLayer;

// The whole handshake must finish within this time.
inline constexpr std::chrono::seconds kRealityHandshakeTimeout{10};

// RealityConnectOptions: where the handshake takes its time-out, randomness
// and clock from; the defaults are the production ones.
struct RealityConnectOptions {
  std::chrono::steady_clock::duration timeout = kRealityHandshakeTimeout;
  // Borrowed; null: the system's generator.
  common::crypto::RandomSource* random = nullptr;
  // Null: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// reality_connect runs the REALITY handshake (reality_handshake.hpp) over
// `inner` and returns a RealityStream. `layer` must outlive the operation
// (TlsLayer::connect holds it). Past kRealityHandshakeTimeout the handshake
// and `inner` are dropped and it fails with Tls "Reality TLS: handshake did
// not complete within 10s".
boost::asio::awaitable<std::expected<common::BoxedStream, common::TransportError>> reality_connect(
    const TlsLayer& layer, common::BoxedStream inner);

// reality_connect_with: the same with the layer's REALITY part and `options`
// (the time-out's text shows it, as "10s" or "250ms").
boost::asio::awaitable<std::expected<common::BoxedStream, common::TransportError>> reality_connect_with(
    const RealityTlsLayer& layer, common::BoxedStream inner, RealityConnectOptions options);

}  // namespace vesk::transport
