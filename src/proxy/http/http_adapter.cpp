#include "proxy/http/http_adapter.hpp"

#include <cassert>

#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/outbound/transport_result.hpp"
#include "common/stream/stream_io.hpp"

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
using common::IoError;
using common::ProxyError;

constexpr std::string_view kLogTarget = "vesk_proxy::http";

// connect_target: the destination's display, except that an IPv6 literal
// host is bracketed, so that the proxy can tell the port from the address.
std::string connect_target(const common::Metadata& m) {
  if (!m.host.empty()) return fmt_server_addr(m.host.view(), m.destinationPort);
  return common::fmt_destination(common::metadata_destination(m));
}

}  // namespace

asio::awaitable<std::expected<void, ProxyError>> http_connect_exchange(common::ProxyStream& stream,
                                                                      std::string_view target,
                                                                      const ProxyCredentials* credentials,
                                                                      std::span<const HttpHeader> headers) {
  auto request = build_connect_request(target, credentials, headers);
  if (!request) co_return std::unexpected(std::move(request.error()));
  try {
    co_await common::write_all(stream, asio::buffer(*request));
    // One byte per read: whatever follows the head belongs to the tunnel and
    // must stay in the stream for the caller.
    ConnectResponseReader reader;
    for (;;) {
      std::uint8_t byte = 0;
      if (co_await stream.read(asio::buffer(&byte, 1)) == 0)
        co_return std::unexpected(ProxyError::io(IoError(common::IoErrorKind::UnexpectedEof)));
      auto step = reader.feed(byte);
      if (!step) co_return std::unexpected(std::move(step.error()));
      if (*step == ConnectResponseReader::Progress::Done) co_return std::expected<void, ProxyError>{};
    }
  } catch (const IoError& e) {
    co_return std::unexpected(ProxyError::io(e));
  }
}

HttpAdapter::HttpAdapter(HttpAdapterOptions options)
    : ServerAdapter(options.name, options.server, options.port), options_(std::move(options)) {
  assert(options_.dialer);
}

asio::awaitable<std::expected<common::BoxedStream, ProxyError>> HttpAdapter::handshake(
    common::BoxedStream stream, const common::Metadata& metadata) {
  if (options_.tls) {
    auto secured = common::map_transport_result(co_await options_.tls->connect(std::move(stream)));
    if (!secured) co_return std::unexpected(std::move(secured.error()));
    stream = std::move(*secured);
  }
  const std::string target = connect_target(metadata);
  const ProxyCredentials* creds = options_.credentials ? &*options_.credentials : nullptr;
  auto done = co_await http_connect_exchange(*stream, target, creds, options_.headers);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(stream);
}

asio::awaitable<std::expected<common::BoxedTunnelStream, ProxyError>> HttpAdapter::dial_tcp(
    const common::Metadata& metadata, common::DialContext& ctx) {
  VESK_DEBUG(kLogTarget, "http proxy: CONNECT {} via {}:{}", common::metadata_destination(metadata),
             options_.server, options_.port);
  auto stream = co_await options_.dialer->dial_host(ctx, options_.server, options_.port, wants_pass_through(metadata));
  if (!stream) co_return std::unexpected(ProxyError::io(std::move(stream.error())));
  auto tunnel = co_await handshake(std::move(*stream), metadata);
  if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
  co_return common::into_tunnel_stream(std::move(*tunnel));
}

asio::awaitable<std::expected<common::ProxyPacketConnPtr, ProxyError>> HttpAdapter::dial_udp(
    const common::Metadata&, common::DialContext&) {
  co_return std::unexpected(ProxyError::not_supported("http proxy: UDP not supported (HTTP CONNECT is TCP-only)"));
}

asio::awaitable<std::expected<common::BoxedStream, ProxyError>> HttpAdapter::connect_over(
    common::BoxedStream stream, const common::Metadata& metadata, common::DialContext&) {
  VESK_DEBUG(kLogTarget, "http proxy: CONNECT (relay) {} over existing stream",
             common::metadata_destination(metadata));
  co_return co_await handshake(std::move(stream), metadata);
}

}  // namespace vesk::proxy
