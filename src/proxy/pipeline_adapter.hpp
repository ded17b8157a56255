// PipelineAdapter: the one way a protocol client reaches its destination:
// its dialer opens a connection to the server, the configured transport
// layers wrap it in order (the first layer sits on the connection), and the
// adapter's own handshake runs over the stream that comes out. A relay hop
// (connect_over) runs the same layers and handshake over the stream it is
// given. An adapter writes only its handshake and its options.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/outbound/outbound.hpp"
#include "common/stream/transport_layer.hpp"
#include "proxy/dialer/tcp_dialer.hpp"
#include "proxy/server_adapter.hpp"

namespace vesk::proxy {

using TransportStack = std::vector<common::TransportLayerPtr>;

struct PipelineEndpoint {
  std::string name;
  std::string server;
  std::uint16_t port = 0;
  // Precondition: set.
  TcpDialerPtr dialer;
  TransportStack layers;
};

class PipelineAdapter : public ServerAdapter {
 public:
  // dial_tcp: trace, precheck, the dialer's dial_host to the server
  // (pass-through by wants_pass_through), the layers, the handshake. A dial
  // error is ProxyError::io, a layer's error converted by
  // transport_error_to_proxy_error.
  boost::asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> dial_tcp(
      const common::Metadata& metadata, common::DialContext& ctx) final;
  // connect_over: trace, precheck, the layers over `stream`, the handshake.
  boost::asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> connect_over(
      common::BoxedStream stream, const common::Metadata& metadata, common::DialContext& ctx) final;

 protected:
  explicit PipelineAdapter(PipelineEndpoint endpoint);

  // trace logs the start of a dial (`relayed` for connect_over); nothing by
  // default.
  virtual void trace(const common::Metadata& metadata, bool relayed) const;
  // precheck: what the adapter refuses before anything is dialled.
  virtual std::expected<void, common::ProxyError> precheck(const common::Metadata& metadata) const;
  // handshake runs the adapter's protocol for `metadata`'s destination over
  // the stacked stream and returns the stream that carries the
  // destination's bytes.
  virtual boost::asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> handshake(
      common::BoxedStream stream, const common::Metadata& metadata, common::DialContext& ctx) = 0;

  // open_stack: the connection to the server with the layers on it, for
  // the adapter's own connections beyond dial_tcp (a UDP association's
  // control connection).
  boost::asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> open_stack(
      const common::Metadata& metadata, common::DialContext& ctx);

  const PipelineEndpoint& endpoint() const noexcept { return endpoint_; }

 private:
  boost::asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> apply_layers(
      common::BoxedStream stream) const;

  PipelineEndpoint endpoint_;
};

}  // namespace vesk::proxy
