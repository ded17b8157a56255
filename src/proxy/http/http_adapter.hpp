// HttpAdapter: the outbound of a `type: http` entry. It asks an HTTP proxy
// for a tunnel with CONNECT, optionally over TLS, with optional Basic
// credentials and extra request headers. TCP only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/outbound/outbound.hpp"
#include "common/stream/transport_layer.hpp"
#include "proxy/dialer/tcp_dialer.hpp"
#include "proxy/http/http_connect.hpp"
#include "proxy/proxy_credentials.hpp"
#include "proxy/server_adapter.hpp"

namespace vesk::proxy {

struct HttpAdapterOptions {
  std::string name = {};
  std::string server = {};
  std::uint16_t port = 0;
  TcpDialerPtr dialer = nullptr;
  // The TLS layer run over the connection to the server; none = plain.
  common::TransportLayerPtr tls = nullptr;
  std::optional<ProxyCredentials> credentials = std::nullopt;
  std::vector<HttpHeader> headers = {};
};

class HttpAdapter final : public ServerAdapter {
 public:
  // Precondition: options.dialer is set.
  explicit HttpAdapter(HttpAdapterOptions options);

  common::AdapterType adapter_type() const override { return common::AdapterType::Http; }
  bool support_udp() const override { return false; }

  // dial_tcp: the dialer's dial_host to the server (pass-through when the
  // metadata carries the mark or comes from a Tunnel inbound), the TLS layer,
  // then the CONNECT exchange. The stream returned is the dialer's (or the
  // TLS layer's) own, positioned at the first byte after the response head.
  boost::asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> dial_tcp(
      const common::Metadata& metadata, common::DialContext& ctx) override;
  // dial_udp fails NotSupported at once.
  boost::asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> dial_udp(
      const common::Metadata& metadata, common::DialContext& ctx) override;
  // connect_over: the TLS layer and the CONNECT exchange over `stream`.
  boost::asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> connect_over(
      common::BoxedStream stream, const common::Metadata& metadata, common::DialContext& ctx) override;

 private:
  boost::asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> handshake(
      common::BoxedStream stream, const common::Metadata& metadata);

  HttpAdapterOptions options_;
};

// http_connect_exchange writes the CONNECT request for `target` and reads the
// response head byte by byte. Nothing is written when the request cannot be
// built. I/O failures come back as ProxyError::io, the stream ending inside
// the head as UnexpectedEof.
boost::asio::awaitable<std::expected<void, common::ProxyError>> http_connect_exchange(
    common::ProxyStream& stream, std::string_view target, const ProxyCredentials* credentials,
    std::span<const HttpHeader> headers);

}  // namespace vesk::proxy
