/*
 * Runs the REALITY handshake for a layer under a deadline and wraps the result in a stream. The
 * layer's settings are copied into handshake parameters, randomness and clock come from the
 * options or the system, and the handshake coroutine runs inside a time-out. The caller gets a
 * stream holding the application keys, the handshake's own error, or a time-out error.
 */
#include "transport/reality_connect.hpp"

#include <fmt/format.h>

#include "common/async/timeout.hpp"
#include "transport/reality_handshake.hpp"
#include "transport/reality_stream.hpp"
#include "transport/tls_layer.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using common::TransportError;
using RealityConnectConnected = std::expected<common::BoxedStream, TransportError>;

// The duration as the time-out's text shows it: whole seconds as "10s",
// anything else in milliseconds.
std::string duration_text(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // 10000 ms gives "10s" and 1500 ms gives "1500ms"; the cast above has already cut off fractions
  // of a millisecond.
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

asio::awaitable<RealityConnectConnected> handshake_to_stream(common::BoxedStream inner, RealityHandshakeParams params,
                                               common::crypto::RandomSource& random,
                                               std::chrono::system_clock::time_point now) {
  auto done = co_await reality_handshake(std::move(inner), std::move(params), random, now);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::make_unique<RealityStream>(std::move(done->stream), std::move(done->read_keys),
                                            std::move(done->write_keys));
}

}  // namespace

asio::awaitable<RealityConnectConnected> reality_connect_with(const RealityTlsLayer& layer, common::BoxedStream inner,
                                                RealityConnectOptions options) {
  RealityHandshakeParams params;
  params.server_name = layer.server_name;
  params.alpn = layer.alpn;
  params.profile = layer.profile;
  params.server_public_key = layer.options.public_key;
  params.short_id = layer.options.short_id;
  common::crypto::RandomSource& random = options.random ? *options.random : common::crypto::system_random();
  const auto now = options.now ? options.now() : std::chrono::system_clock::now();
  // Nothing runs yet: the coroutine starts when with_timeout awaits it. It borrows `random`, so a
  // source given in the options must live until the operation ends.
  auto handshake = handshake_to_stream(std::move(inner), std::move(params), random, now);
  auto outcome = co_await common::with_timeout(options.timeout, std::move(handshake));
  // The outer result tells only whether the time limit held; the handshake's own error sits in the
  // inner one and passes through unchanged below.
  if (!outcome)
    co_return std::unexpected(TransportError::tls(
        fmt::format("Reality TLS: handshake did not complete within {}", duration_text(options.timeout))));
  co_return std::move(*outcome);
}

asio::awaitable<RealityConnectConnected> reality_connect(const TlsLayer& layer, common::BoxedStream inner) {
  return reality_connect_with(layer.reality(), std::move(inner), {});
}

}  // namespace vesk::transport
