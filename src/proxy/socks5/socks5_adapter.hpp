// Socks5Adapter: the outbound of a `type: socks5` entry, a SOCKS5 client
// (RFC 1928, RFC 1929) for CONNECT and, when enabled, UDP ASSOCIATE,
// optionally over TLS.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/outbound/outbound.hpp"
#include "proxy/pipeline_adapter.hpp"
#include "proxy/proxy_credentials.hpp"

namespace vesk::proxy {

struct Socks5AdapterOptions {
  std::string name = {};
  std::string server = {};
  std::uint16_t port = 0;
  TcpDialerPtr dialer = nullptr;
  // The layers run over the connection to the server (TLS); none = plain.
  TransportStack layers = {};
  std::optional<ProxyCredentials> credentials = std::nullopt;
  // The entry's `udp` switch.
  bool udp = false;
};

// The dial and relay hop are the pipeline's: every length is checked before
// anything is dialled, then method negotiation and CONNECT run over the
// stacked stream. The stream returned is the dialer's (or the last layer's)
// own.
class Socks5Adapter final : public PipelineAdapter {
 public:
  // Precondition: options.dialer is set.
  explicit Socks5Adapter(Socks5AdapterOptions options);

  common::AdapterType adapter_type() const override { return common::AdapterType::Socks5; }
  // support_udp: off with the switch; through a front proxy, whether the
  // front carries UDP; else true.
  bool support_udp(const common::DialContext& ctx) const override;

  // dial_udp: a UDP association. The control connection stays open in a
  // task until the returned connection is closed or destroyed, or the
  // server closes it. Datagrams go through a protected local socket
  // connected to the relay, or, behind a front proxy, through the front's
  // packet connection.
  boost::asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> dial_udp(
      const common::Metadata& metadata, common::DialContext& ctx) override;

 private:
  void trace(const common::Metadata& metadata, bool relayed) const override;
  std::expected<void, common::ProxyError> precheck(const common::Metadata& metadata) const override;
  boost::asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> handshake(
      common::BoxedStream stream, const common::Metadata& metadata, common::DialContext& ctx) override;

  const ProxyCredentials* credentials() const { return options_.credentials ? &*options_.credentials : nullptr; }

  // What the pipeline does not hold.
  struct Options {
    std::optional<ProxyCredentials> credentials;
    bool udp = false;
  } options_;
};

// socks5_handshake negotiates the method on `stream` and authenticates.
// The credential lengths are checked before the greeting is written.
boost::asio::awaitable<std::expected<void, common::ProxyError>> socks5_handshake(
    common::ProxyStream& stream, const ProxyCredentials* credentials);

// socks5_connect_request writes CONNECT for the metadata's destination and
// reads the reply; on success the stream carries the destination's bytes.
boost::asio::awaitable<std::expected<void, common::ProxyError>> socks5_connect(common::ProxyStream& stream,
                                                                               const common::Metadata& metadata);

}  // namespace vesk::proxy
