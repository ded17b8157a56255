/*
 * Opens the encrypted connection in three steps, each of which ends the coroutine with its own
 * error: build the TLS layer, connect TCP, run the handshake. The layer comes first, so a server
 * name it rejects costs no connection.
 */
#include "dns/upstream_tls.hpp"

#include "common/socket_protect.hpp"
#include "common/stream/tcp_stream.hpp"
#include "transport/tls_config.hpp"
#include "transport/tls_layer.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::dns {

boost::asio::awaitable<std::expected<common::BoxedStream, DnsClientError>> connect_upstream_tls(
    common::SocketAddr server, std::string server_name, std::string_view alpn) {
  // server_name is not moved, because the error text below still needs it.
  transport::TlsConfig config(server_name);
  config.alpn = {std::string(alpn)};
  // The weak function has a null address when nothing defines it, so it must be tested before the
  // call.
  if (dot_test_roots != nullptr) config.additional_roots = dot_test_roots();
  auto layer = transport::build_tls_layer(config);
  if (!layer)
    co_return std::unexpected(
        DnsClientError::tls(fmt::format("invalid SNI '{}': {}", server_name, layer.error().display())));
  auto sock = co_await common::connect_protected_tcp(server);
  if (!sock) co_return std::unexpected(DnsClientError::io(std::move(sock.error())));
  auto tls = co_await (*layer)->connect(std::make_unique<common::TcpStream>(std::move(*sock)));
  if (!tls) co_return std::unexpected(DnsClientError::tls(tls.error().display()));
  co_return std::move(*tls);
}

}  // namespace vesk::dns
