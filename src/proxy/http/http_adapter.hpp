// HttpAdapter: the outbound of a `type: http` entry. It asks an HTTP proxy
// for a tunnel with CONNECT, optionally over TLS, with optional Basic
// credentials and extra request headers. TCP only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/outbound/outbound.hpp"
#include "proxy/http/http_connect.hpp"
#include "proxy/pipeline_adapter.hpp"
#include "proxy/proxy_credentials.hpp"

namespace vesk::proxy {

struct HttpAdapterOptions {
  std::string name = {};
  std::string server = {};
  std::uint16_t port = 0;
  TcpDialerPtr dialer = nullptr;
  // The layers run over the connection to the server (TLS); none = plain.
  TransportStack layers = {};
  std::optional<ProxyCredentials> credentials = std::nullopt;
  std::vector<HttpHeader> headers = {};
};

// The dial and relay hop are the pipeline's; the stream returned is the
// dialer's (or the last layer's) own, positioned at the first byte after
// the response head.
class HttpAdapter final : public PipelineAdapter {
 public:
  // Precondition: options.dialer is set.
  explicit HttpAdapter(HttpAdapterOptions options);

  common::AdapterType adapter_type() const override { return common::AdapterType::Http; }
  bool support_udp(const common::DialContext&) const override { return false; }

  // dial_udp fails NotSupported at once.
  boost::asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> dial_udp(
      const common::Metadata& metadata, common::DialContext& ctx) override;

 private:
  void trace(const common::Metadata& metadata, bool relayed) const override;
  // handshake: the CONNECT exchange.
  boost::asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> handshake(
      common::BoxedStream stream, const common::Metadata& metadata, common::DialContext& ctx) override;

  std::optional<ProxyCredentials> credentials_;
  std::vector<HttpHeader> headers_;
};

// http_connect_exchange writes the CONNECT request for `target` and reads the
// response head byte by byte. Nothing is written when the request cannot be
// built. I/O failures come back as ProxyError::io, the stream ending inside
// the head as UnexpectedEof.
boost::asio::awaitable<std::expected<void, common::ProxyError>> http_connect_exchange(
    common::ProxyStream& stream, std::string_view target, const ProxyCredentials* credentials,
    std::span<const HttpHeader> headers);

}  // namespace vesk::proxy
