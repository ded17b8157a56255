#include "dns/upstream_tls.hpp"

#include <mutex>
#include <vector>

#include "common/socket_protect.hpp"
#include "dns/exchange.hpp"
#include "common/stream/tcp_stream.hpp"
#include "transport/tls_config.hpp"
#include "transport/tls_layer.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::dns {
namespace {

std::mutex g_roots_mutex;
std::vector<std::string> g_extra_roots;

std::vector<std::string> extra_roots() {
  std::lock_guard lock(g_roots_mutex);
  return g_extra_roots;
}

}  // namespace

boost::asio::awaitable<std::expected<common::BoxedStream, DnsClientError>> connect_upstream_tls(
    common::SocketAddr server, std::string server_name, std::string_view alpn) {
  transport::TlsConfig config(server_name);
  config.alpn = {std::string(alpn)};
  config.additional_roots = extra_roots();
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

void detail::set_dot_extra_roots(std::vector<std::string> der_certificates) {
  std::lock_guard lock(g_roots_mutex);
  g_extra_roots = std::move(der_certificates);
}

}  // namespace vesk::dns
