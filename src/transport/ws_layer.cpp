/*
 * Turns an established stream into a WebSocket client stream as a WsConfig describes.
 * WsLayer::create checks the settings once, by building a trial request and discarding it.
 * WsLayer::connect then takes one of two paths: without early data it runs the upgrade under a
 * timeout and returns the finished stream; with early data it returns at once a WsStream that
 * holds everything the upgrade needs.
 */
#include "transport/ws_layer.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/ascii_case.hpp"
#include "common/asio_frame_warning.hpp"
#include "common/async/strand_base.hpp"
#include "common/async/timeout.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/stream/stream_io.hpp"
#include "transport/ws_stream.hpp"

namespace asio = boost::asio;

namespace vesk::transport {
namespace {

using common::TransportError;

constexpr const char* kWsTarget = "vesk_transport::ws";
// Stands in for early data in the request built to check the settings.
constexpr std::string_view kEarlyDataPlaceholder = "ZWFybHk";

// Drawn anew for each handshake, as RFC 6455 wants a fresh nonce per connection.
std::array<std::uint8_t, 16> draw_key(common::crypto::RandomSource& random) {
  std::array<std::uint8_t, 16> key{};
  random.fill(key);
  return key;
}

// The request already carries a Host line from host_header, so an entry in any spelling of the
// name would send a second one.
WsHeaders without_host(const WsHeaders& headers) {
  WsHeaders out;
  for (const auto& h : headers)
    if (!common::equals_ignore_ascii_case(h.first, "host")) out.push_back(h);
  return out;
}

}  // namespace

// Keeps only a pointer to `random`, which must outlive the layer. Nothing is checked here; that is
// left to create.
WsLayer::WsLayer(WsConfig config, common::crypto::RandomSource& random,
                 std::chrono::steady_clock::duration upgrade_timeout)
    : config_(std::move(config)), random_(&random), upgrade_timeout_(upgrade_timeout) {}

std::expected<std::shared_ptr<const WsLayer>, TransportError> WsLayer::create(
    WsConfig config, common::crypto::RandomSource& random, std::chrono::steady_clock::duration upgrade_timeout) {
  // connect dereferences host_header without a test and relies on this refusal.
  if (!config.host_header)
    return std::unexpected(TransportError::config(
        "ws: host_header must be set; fall back to the proxy server address in the config layer"));
  std::optional<std::pair<std::string, std::string>> early;
  // The placeholder must not be empty: build_ws_request skips empty early data, and a bad header
  // name would then go unnoticed until a connect.
  if (config.max_early_data != 0)
    early.emplace(config.early_data_header_name.value_or(std::string(kWsProtocolHeader)),
                  std::string(kEarlyDataPlaceholder));
  const auto uri = fmt::format("ws://{}{}", *config.host_header, config.path);
  // Only the success of the trial matters, so its key is irrelevant. Host entries are still among
  // the headers here, so even one that connect will drop must be well formed.
  if (auto trial = build_ws_request(uri, *config.host_header, config.extra_headers, early, {}); !trial)
    return std::unexpected(TransportError::config(fmt::format("ws: invalid request config: {}", trial.error())));
  for (const auto& h : config.extra_headers) {
    if (!common::equals_ignore_ascii_case(h.first, "host")) continue;
    VESK_WARN(kWsTarget,
              "ws: both host_header and extra_headers[\"Host\"] are set; host_header wins (extra Host entry dropped)");
    break;
  }
  return std::make_shared<const WsLayer>(std::move(config), random, upgrade_timeout);
}

asio::awaitable<std::expected<common::BoxedStream, TransportError>> WsLayer::connect(common::BoxedStream inner) const {
  const std::string& host = *config_.host_header;
  const auto uri = fmt::format("ws://{}{}", host, config_.path);
  const WsHeaders extra = without_host(config_.extra_headers);
  std::size_t limit = config_.max_early_data;
  // The clamp applies to this connect's copy; the configuration keeps its value, so the warning
  // comes back on each connect.
  if (limit > kWsMaxEarlyData) {
    VESK_WARN(kWsTarget, "ws max-early-data {} exceeds the {}-byte ceiling; clamped", limit, kWsMaxEarlyData);
    limit = kWsMaxEarlyData;
  }
  if (limit > 0) {
    const auto ex = common::beneath_strand(co_await asio::this_coro::executor);
    WsDeferred deferred{uri, host, extra,
                        config_.early_data_header_name.value_or(std::string(kWsProtocolHeader)), std::move(inner),
                        limit, upgrade_timeout_};
    // No handshake has been awaited here, so success does not yet mean that the server accepted
    // the upgrade.
    co_return std::make_unique<WsStream>(std::move(deferred), ex, *random_);
  }
  auto request = build_ws_request(uri, host, extra, std::nullopt, draw_key(*random_));
  if (!request) co_return std::unexpected(TransportError::config(std::move(request.error())));
  // The inner stream moves into the handshake, so a failure or timeout gives the caller only the
  // error.
  auto op = common::with_timeout(upgrade_timeout_, ws_client_handshake(std::move(inner), std::move(*request), *random_));
  auto outcome = co_await std::move(op);
  // The outer result is empty on a timeout. The inner one holds either the upgraded stream or a
  // fault, which is an I/O error or a text, and each maps to its own kind of TransportError.
  if (!outcome) co_return std::unexpected(TransportError::websocket(ws_upgrade_timed_out_text()));
  if (!*outcome) {
    if (auto* io = std::get_if<common::IoError>(&outcome->error())) co_return std::unexpected(TransportError::io(*io));
    co_return std::unexpected(TransportError::websocket(std::get<std::string>(outcome->error())));
  }
  co_return std::make_unique<WsStream>(std::move(**outcome));
}

}  // namespace vesk::transport
