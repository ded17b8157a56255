// WsLayer: a WebSocket client (RFC 6455) over the inner stream, carrying the
// layer above's bytes in Binary messages, with optional early data: the
// first bytes written travel base64url-encoded in a header of the upgrade
// request.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/crypto/random.hpp"
#include "common/stream/transport_layer.hpp"
#include "transport/ws_handshake.hpp"
#include "transport/ws_stream.hpp"

namespace vesk::transport {

// Early data beyond this is clamped at connect.
inline constexpr std::size_t kWsMaxEarlyData = 2048;

struct WsConfig {
  std::string path;  // request target, optionally with a query
  WsHeaders extra_headers;
  std::optional<std::string> host_header;
  std::optional<std::string> early_data_header_name;  // absent: Sec-WebSocket-Protocol
  std::size_t max_early_data = 0;                     // 0: no early data
};

class WsLayer final : public common::TransportLayer {
 public:
  // create checks `config` (kept as given): Config "ws: host_header must be
  // set; fall back to the proxy server address in the config layer", or
  // Config "ws: invalid request config: {}" when a trial request (with the
  // early-data placeholder "ZWFybHk" when early data is on) does not build.
  // An extra Host header is warned about once; host_header wins. Keys come
  // from `random`, which must outlive the layer. `upgrade_timeout` is
  // kWsUpgradeTimeout but for tests, which shorten it; the time-out's text
  // names kWsUpgradeTimeout whatever the limit.
  static std::expected<std::shared_ptr<const WsLayer>, common::TransportError> create(
      WsConfig config, common::crypto::RandomSource& random = common::crypto::system_random(),
      std::chrono::steady_clock::duration upgrade_timeout = kWsUpgradeTimeout);

  const WsConfig& config() const noexcept { return config_; }

  // connect: extra Host headers dropped, max_early_data clamped to 2048 (a
  // warning at each connect). With early data it returns a WsStream at once
  // and the upgrade starts with the first read, flush or shutdown, or once
  // the writes fill the limit. Without, it runs the handshake under
  // kWsUpgradeTimeout: WebSocket "ws upgrade timed out after 10s", Io for
  // the stream's failures, WebSocket with the check's text otherwise.
  boost::asio::awaitable<std::expected<common::BoxedStream, common::TransportError>> connect(
      common::BoxedStream inner) const override;

  // Use create.
  WsLayer(WsConfig config, common::crypto::RandomSource& random, std::chrono::steady_clock::duration upgrade_timeout);

 private:
  WsConfig config_;
  common::crypto::RandomSource* random_;
  std::chrono::steady_clock::duration upgrade_timeout_;
};

}  // namespace vesk::transport
