#include "proxy/builtin/direct_adapter.hpp"

#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/async/timeout.hpp"
#include "common/socket_protect.hpp"
#include "proxy/dialer/default_tcp_dialer.hpp"
#include "proxy/dialer/udp_packet_conn.hpp"

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
using common::IoError;
using common::ProxyError;
using common::SocketAddr;

// fmt_duration renders a duration as the time-out texts show it: "5s",
// "1.5s", "200ms", "750µs", "20ns".
std::string fmt_duration(std::chrono::steady_clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  struct Unit {
    long long per;
    const char* suffix;
  };
  for (Unit u : {Unit{1'000'000'000, "s"}, Unit{1'000'000, "ms"}, Unit{1'000, "µs"}}) {
    if (ns < u.per) continue;
    std::string frac = fmt::format("{:0{}}", ns % u.per, u.per == 1'000 ? 3 : u.per == 1'000'000 ? 6 : 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return frac.empty() ? fmt::format("{}{}", ns / u.per, u.suffix)
                        : fmt::format("{}.{}{}", ns / u.per, frac, u.suffix);
  }
  return fmt::format("{}ns", ns);
}

// The addresses a destination stands for:
// 1. the destination IP, when the metadata has one;
// 2. else the host, when it is an IP literal (brackets allowed), with no
//    lookup;
// 3. else nothing to go on: Proxy "direct: metadata has no destination";
// 4. else the host through the adapter's resolver (Dns errors "direct:
//    failed to resolve {}" and "direct: no address for {}"), or without one
//    through the operating system's (Dns "direct: no address for {}:{}" when
//    empty; its own error unchanged).
// Steps 1 and 2 are literal_destination, steps 3 and 4 resolve_named.
std::optional<common::IpAddr> literal_destination(const common::Metadata& m) {
  if (m.destinationIP) return m.destinationIP;
  return common::parse_ip_host(m.host.view());
}

asio::awaitable<std::expected<std::vector<SocketAddr>, ProxyError>> resolve_named(
    const common::Metadata& m, common::DialContext& ctx, const dns::HostLookupPtr& resolver) {
  const std::uint16_t port = m.destinationPort;
  if (m.host.empty()) co_return std::unexpected(ProxyError::proxy("direct: metadata has no destination"));
  std::string host(m.host.view());
  if (resolver) {
    auto ips = co_await resolver->lookup(ctx, host);
    if (!ips) co_return std::unexpected(ProxyError::dns(fmt::format("direct: failed to resolve {}", host)));
    if (ips->empty()) co_return std::unexpected(ProxyError::dns(fmt::format("direct: no address for {}", host)));
    co_return common::socket_addrs_with_port(*ips, port);
  }
  auto addrs = co_await common::resolve_system_addrs(host, port);
  if (!addrs) co_return std::unexpected(ProxyError::io(std::move(addrs.error())));
  if (addrs->empty())
    co_return std::unexpected(ProxyError::dns(fmt::format("direct: no address for {}:{}", host, port)));
  co_return std::move(*addrs);
}

asio::awaitable<std::expected<common::BoxedStream, IoError>> connect_bounded(
    TcpDialer& dialer, common::DialContext& ctx, const SocketAddr& addr, std::chrono::steady_clock::duration limit) {
  auto bounded = co_await common::with_timeout(limit, dialer.dial_addr(ctx, addr, /*pass_through=*/false));
  if (!bounded)
    co_return std::unexpected(IoError(common::IoErrorKind::TimedOut,
                                      fmt::format("direct: connect to {} timed out after {}", addr,
                                                  fmt_duration(limit))));
  co_return std::move(*bounded);
}

}  // namespace

DirectAdapter::DirectAdapter(common::AdapterType kind, DirectOptions options)
    : BuiltinAdapter(kind), options_(std::move(options)) {
  if (!options_.dialer) options_.dialer = std::make_shared<DefaultTcpDialer>();
}

std::string_view DirectAdapter::name() const {
  return adapter_type() == common::AdapterType::Compatible ? "COMPATIBLE" : "DIRECT";
}

asio::awaitable<std::expected<common::BoxedTunnelStream, ProxyError>> DirectAdapter::dial_tcp(
    const common::Metadata& metadata, common::DialContext& ctx) {
  std::vector<SocketAddr> addrs;
  if (auto ip = literal_destination(metadata)) {
    addrs.push_back(SocketAddr{*ip, metadata.destinationPort});
  } else {
    auto named = co_await resolve_named(metadata, ctx, options_.resolver);
    if (!named) co_return std::unexpected(std::move(named.error()));
    addrs = std::move(*named);
  }
  std::optional<ProxyError> kept;
  for (const SocketAddr& addr : addrs) {
    // Two statements, not one conditional expression: g++ 12 miscompiles a
    // co_await inside ?: (the result is destroyed twice).
    std::optional<std::expected<common::BoxedStream, IoError>> stream;
    if (options_.connect_timeout)
      stream.emplace(co_await connect_bounded(*options_.dialer, ctx, addr, *options_.connect_timeout));
    else
      stream.emplace(co_await options_.dialer->dial_addr(ctx, addr, /*pass_through=*/false));
    if (*stream) co_return common::into_tunnel_stream(std::move(**stream));
    kept = common::prefer_proxy_error(std::move(kept), ProxyError::io(std::move(stream->error())));
  }
  if (kept) co_return std::unexpected(std::move(*kept));
  co_return std::unexpected(ProxyError::proxy("direct: no reachable address"));
}

asio::awaitable<std::expected<common::ProxyPacketConnPtr, ProxyError>> DirectAdapter::dial_udp(
    const common::Metadata& metadata, common::DialContext& ctx) {
  const auto ex = co_await asio::this_coro::executor;
  const std::optional<common::IpAddr> literal = literal_destination(metadata);

  if (!literal && !metadata.host.empty()) {
    auto addrs = co_await resolve_named(metadata, ctx, options_.resolver);
    if (!addrs) co_return std::unexpected(std::move(addrs.error()));
    std::optional<IoError> kept;
    for (const SocketAddr& addr : *addrs) {
      auto conn = co_await options_.dialer->dial_udp_to(ctx, addr, /*pass_through=*/false);
      if (conn) co_return std::move(*conn);
      kept = common::pick_dial_error(std::move(kept), std::move(conn.error()));
    }
    if (kept) co_return std::unexpected(ProxyError::io(std::move(*kept)));
    co_return std::unexpected(ProxyError::io(IoError(
        common::IoErrorKind::NotFound,
        fmt::format("direct udp: no candidates for {}", common::metadata_destination(metadata)))));
  }

  // IPv4 when no family can be told.
  const common::IpAddr family = literal.value_or(common::IpAddr::v4({}));
  auto socket = common::bind_udp(ex, common::unspecified_local_for(family));
  if (!socket) co_return std::unexpected(ProxyError::io(std::move(socket.error())));
  co_return std::make_shared<UdpPacketConn>(std::move(*socket), std::nullopt);
}

asio::awaitable<std::expected<common::BoxedStream, ProxyError>> DirectAdapter::connect_over(
    common::BoxedStream stream, const common::Metadata&, common::DialContext&) {
  co_return std::move(stream);
}

}  // namespace vesk::proxy
