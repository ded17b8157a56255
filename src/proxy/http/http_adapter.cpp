/*
 * Opens a TCP tunnel through an HTTP proxy with a CONNECT request. handshake() derives the target
 * from the metadata and passes the stream to http_connect_exchange(), which writes the request and
 * reads the response head. On success the same stream is handed back, positioned at the first byte
 * of the tunnel; on failure the caller gets an error and no stream.
 */
#include "proxy/http/http_adapter.hpp"

#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/stream/stream_io.hpp"

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
using common::IoError;
using common::ProxyError;

constexpr std::string_view kHttpAdapterLogTarget = "vesk_proxy::http";

// connect_target: the destination's display, except that an IPv6 literal
// host is bracketed, so that the proxy can tell the port from the address.
std::string connect_target(const common::Metadata& m) {
  // Host 2001:db8::1 with port 443 becomes [2001:db8::1]:443; without a host the destination's own
  // display form is used.
  if (!m.host.empty()) return fmt_server_addr(m.host.view(), m.destinationPort);
  return common::fmt_destination(common::metadata_destination(m));
}

}  // namespace

asio::awaitable<std::expected<void, ProxyError>> http_connect_exchange(common::ProxyStream& stream,
                                                                      std::string_view target,
                                                                      const ProxyCredentials* credentials,
                                                                      std::span<const HttpHeader> headers) {
  auto request = build_connect_request(target, credentials, headers);
  // A request that cannot be built fails here, before anything has been written to the stream.
  if (!request) co_return std::unexpected(std::move(request.error()));
  try {
    // The request lives in the coroutine frame, so the buffer stays valid while the write is
    // suspended.
    co_await common::write_all(stream, asio::buffer(*request));
    // One byte per read: whatever follows the head belongs to the tunnel and
    // must stay in the stream for the caller.
    ConnectResponseReader reader;
    for (;;) {
      std::uint8_t byte = 0;
      // A read of zero bytes means the peer closed before the head was complete, which is an error
      // and not the end of a response.
      if (co_await stream.read(asio::buffer(&byte, 1)) == 0)
        co_return std::unexpected(ProxyError::io(IoError(common::IoErrorKind::UnexpectedEof)));
      auto step = reader.feed(byte);
      if (!step) co_return std::unexpected(std::move(step.error()));
      // Returning on the very byte that completes the head leaves the next read to the tunnel's
      // own data.
      if (*step == ConnectResponseReader::Progress::Done) co_return std::expected<void, ProxyError>{};
    }
  } catch (const IoError& e) {
    // Stream failures arrive as thrown IoError; turning them into the error value here lets
    // callers check one result instead of also catching.
    co_return std::unexpected(ProxyError::io(e));
  }
}

HttpAdapter::HttpAdapter(HttpAdapterOptions options)
    : PipelineAdapter(PipelineEndpoint{.name = std::move(options.name),
                                       .server = std::move(options.server),
                                       .port = options.port,
                                       .dialer = std::move(options.dialer),
                                       .layers = std::move(options.layers)}),
      credentials_(std::move(options.credentials)),
      headers_(std::move(options.headers)) {}

// A relayed request runs over a stream handed in from outside, so its message names no server; the
// other one shows the server and port of the endpoint.
void HttpAdapter::trace(const common::Metadata& metadata, bool relayed) const {
  if (relayed)
    VESK_DEBUG(kHttpAdapterLogTarget, "http proxy: CONNECT (relay) {} over existing stream",
               common::metadata_destination(metadata));
  else
    VESK_DEBUG(kHttpAdapterLogTarget, "http proxy: CONNECT {} via {}:{}", common::metadata_destination(metadata),
               endpoint().server, endpoint().port);
}

asio::awaitable<std::expected<common::BoxedStream, ProxyError>> HttpAdapter::handshake(
    common::BoxedStream stream, const common::Metadata& metadata, common::DialContext&) {
  // Kept as a local string because the exchange takes only a view of it and may suspend many times
  // before it is done.
  const std::string target = connect_target(metadata);
  // Null means no credentials. The pointer and headers_ refer into this adapter, so it must
  // outlive the handshake.
  const ProxyCredentials* creds = credentials_ ? &*credentials_ : nullptr;
  auto done = co_await http_connect_exchange(*stream, target, creds, headers_);
  // The half-negotiated stream is not returned; it is released with this coroutine's parameters.
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(stream);
}

asio::awaitable<std::expected<common::ProxyPacketConnPtr, ProxyError>> HttpAdapter::dial_udp(
    const common::Metadata&, common::DialContext&) {
  // Refused without dialing the server, whatever the metadata says.
  co_return std::unexpected(ProxyError::not_supported("http proxy: UDP not supported (HTTP CONNECT is TCP-only)"));
}

}  // namespace vesk::proxy
