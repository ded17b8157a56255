#include "transport/ws_layer.hpp"

#include <fmt/format.h>

#include "common/ascii_case.hpp"
#include "common/asio_frame_warning.hpp"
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

std::array<std::uint8_t, 16> draw_key(common::crypto::RandomSource& random) {
  std::array<std::uint8_t, 16> key{};
  random.fill(key);
  return key;
}

// A handshake failure: the stream's I/O error, or the check's text.
using HandshakeFailure = std::variant<common::IoError, std::string>;
using HandshakeResult = std::expected<std::unique_ptr<WsConnection>, HandshakeFailure>;

asio::awaitable<HandshakeResult> handshake(common::BoxedStream inner, WsRequest request,
                                           common::crypto::RandomSource& random) {
  try {
    co_await common::write_all(*inner, asio::buffer(request.bytes));
    co_await inner->flush();
    auto reading = read_http1_response_head(*inner);
    auto received = co_await std::move(reading);
    if (!received) co_return std::unexpected(HandshakeFailure(std::move(received.error())));
    auto head = parse_http1_response_head(received->head());
    if (!head)
      co_return std::unexpected(HandshakeFailure(fmt::format(
          "HTTP response parse error: {}", head.error().partial ? "incomplete head" : head.error().text)));
    if (auto ok = check_ws_response(*head, request); !ok) co_return std::unexpected(HandshakeFailure(ok.error()));
    co_return std::make_unique<WsConnection>(std::move(inner), received->leftover(), WsRole::Client, random);
  } catch (const common::IoError& e) {
    co_return std::unexpected(HandshakeFailure(e));
  }
}

std::string timed_out_text() { return fmt::format("ws upgrade timed out after {}s", kWsUpgradeTimeout.count()); }

WsHeaders without_host(const WsHeaders& headers) {
  WsHeaders out;
  for (const auto& h : headers)
    if (!common::equals_ignore_ascii_case(h.first, "host")) out.push_back(h);
  return out;
}

}  // namespace

WsLayer::WsLayer(WsConfig config, common::crypto::RandomSource& random)
    : config_(std::move(config)), random_(&random) {}

std::expected<std::shared_ptr<const WsLayer>, TransportError> WsLayer::create(WsConfig config,
                                                                              common::crypto::RandomSource& random) {
  if (!config.host_header)
    return std::unexpected(TransportError::config(
        "ws: host_header must be set; fall back to the proxy server address in the config layer"));
  std::optional<std::pair<std::string, std::string>> early;
  if (config.max_early_data != 0)
    early.emplace(config.early_data_header_name.value_or(std::string(kWsProtocolHeader)),
                  std::string(kEarlyDataPlaceholder));
  const auto uri = fmt::format("ws://{}{}", *config.host_header, config.path);
  if (auto trial = build_ws_request(uri, *config.host_header, config.extra_headers, early, {}); !trial)
    return std::unexpected(TransportError::config(fmt::format("ws: invalid request config: {}", trial.error())));
  for (const auto& h : config.extra_headers) {
    if (!common::equals_ignore_ascii_case(h.first, "host")) continue;
    VESK_WARN(kWsTarget,
              "ws: both host_header and extra_headers[\"Host\"] are set; host_header wins (extra Host entry dropped)");
    break;
  }
  return std::make_shared<const WsLayer>(std::move(config), random);
}

asio::awaitable<std::expected<common::BoxedStream, TransportError>> WsLayer::connect(common::BoxedStream inner) const {
  const std::string& host = *config_.host_header;
  const auto uri = fmt::format("ws://{}{}", host, config_.path);
  const WsHeaders extra = without_host(config_.extra_headers);
  std::size_t limit = config_.max_early_data;
  if (limit > kWsMaxEarlyData) {
    VESK_WARN(kWsTarget, "ws max-early-data {} exceeds the {}-byte ceiling; clamped", limit, kWsMaxEarlyData);
    limit = kWsMaxEarlyData;
  }
  auto request = build_ws_request(uri, host, extra, std::nullopt, draw_key(*random_));
  if (!request) co_return std::unexpected(TransportError::config(std::move(request.error())));
  auto op = common::with_timeout(kWsUpgradeTimeout, handshake(std::move(inner), std::move(*request), *random_));
  auto outcome = co_await std::move(op);
  if (!outcome) co_return std::unexpected(TransportError::websocket(timed_out_text()));
  if (!*outcome) {
    if (auto* io = std::get_if<common::IoError>(&outcome->error())) co_return std::unexpected(TransportError::io(*io));
    co_return std::unexpected(TransportError::websocket(std::get<std::string>(outcome->error())));
  }
  co_return std::make_unique<WsStream>(std::move(**outcome));
}

}  // namespace vesk::transport
