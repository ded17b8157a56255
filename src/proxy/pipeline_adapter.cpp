/*
 * Runs a connection through fixed stages: trace, precheck, transport layers, then the derived
 * adapter's handshake. dial_tcp gets its stream from the dialer through open_stack, while
 * connect_over starts from the caller's stream. The stream is moved from stage to stage, and the
 * first error ends the run.
 */
#include "proxy/pipeline_adapter.hpp"

#include <cassert>

#include "common/outbound/transport_result.hpp"

namespace vesk::proxy {

namespace asio = boost::asio;
using common::ProxyError;

// The base class is initialised first, so it copies the name and server before endpoint is moved
// into endpoint_.
PipelineAdapter::PipelineAdapter(PipelineEndpoint endpoint)
    : ServerAdapter(endpoint.name, endpoint.server, endpoint.port), endpoint_(std::move(endpoint)) {
  assert(endpoint_.dialer);
}

void PipelineAdapter::trace(const common::Metadata&, bool) const {}

std::expected<void, ProxyError> PipelineAdapter::precheck(const common::Metadata&) const { return {}; }

asio::awaitable<std::expected<common::BoxedStream, ProxyError>> PipelineAdapter::apply_layers(
    common::BoxedStream stream) const {
  // Each layer consumes the stream and its result replaces it, so layers {A, B} give B over A over
  // the connection. An empty list returns the stream unchanged.
  for (const auto& layer : endpoint_.layers) {
    auto wrapped = common::map_transport_result(co_await layer->connect(std::move(stream)));
    if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));
    stream = std::move(*wrapped);
  }
  co_return std::move(stream);
}

asio::awaitable<std::expected<common::BoxedStream, ProxyError>> PipelineAdapter::open_stack(
    const common::Metadata& metadata, common::DialContext& ctx) {
  auto raw = co_await endpoint_.dialer->dial_host(ctx, endpoint_.server, endpoint_.port, wants_pass_through(metadata));
  if (!raw) co_return std::unexpected(ProxyError::io(std::move(raw.error())));
  co_return co_await apply_layers(std::move(*raw));
}

asio::awaitable<std::expected<common::BoxedTunnelStream, ProxyError>> PipelineAdapter::dial_tcp(
    const common::Metadata& metadata, common::DialContext& ctx) {
  trace(metadata, /*relayed=*/false);
  // Refusing here costs no connection, since nothing has been dialled yet.
  if (auto ok = precheck(metadata); !ok) co_return std::unexpected(std::move(ok.error()));
  auto stacked = co_await open_stack(metadata, ctx);
  if (!stacked) co_return std::unexpected(std::move(stacked.error()));
  auto tunnel = co_await handshake(std::move(*stacked), metadata, ctx);
  if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
  co_return common::into_tunnel_stream(std::move(*tunnel));
}

asio::awaitable<std::expected<common::BoxedStream, ProxyError>> PipelineAdapter::connect_over(
    common::BoxedStream stream, const common::Metadata& metadata, common::DialContext& ctx) {
  trace(metadata, /*relayed=*/true);
  if (auto ok = precheck(metadata); !ok) co_return std::unexpected(std::move(ok.error()));
  // The dialer is not used on this path; the given stream takes the place of the connection to the
  // server.
  auto stacked = co_await apply_layers(std::move(stream));
  if (!stacked) co_return std::unexpected(std::move(stacked.error()));
  co_return co_await handshake(std::move(*stacked), metadata, ctx);
}

}  // namespace vesk::proxy
