/*
 * Opens the UDP and TCP sockets used for outgoing traffic, pinning them to the outbound interface
 * where one applies, and resolves the host names they dial. A TCP dial by name runs from
 * resolve_host_addrs, which picks between literal, resolver hook and system resolver, to
 * connect_protected_tcp for one address after another. UDP goes through bind_udp, which hands over
 * to protect_socket when an interface binding is active. Failures come back as IoError values,
 * while cancellation is checked separately after the waits on asio.
 */
#include "common/socket_protect.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/basic_resolver.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/host_resolver_hook.hpp"
#include "common/ip_addr_asio.hpp"
#include "common/log.hpp"
#include "common/outbound_iface.hpp"
#include "common/proxy_error.hpp"
#include "common/stream/asio_error.hpp"

namespace vesk::common {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

constexpr std::string_view kSocketProtectLogTarget = "vesk_common::socket_protect";

IoError no_address(std::string_view host, std::uint16_t port) {
  return IoError(IoErrorKind::InvalidInput, fmt::format("resolve: no address for {}:{}", host, port));
}

std::vector<SocketAddr> with_port(const std::vector<IpAddr>& ips, std::uint16_t port) {
  std::vector<SocketAddr> out;
  out.reserve(ips.size());
  for (const IpAddr& ip : ips) out.push_back(SocketAddr{ip, port});
  return out;
}

}  // namespace

// Opens, pins, binds and makes non-blocking, in that order. The pin needs an open descriptor and
// is done before the bind, so a socket that cannot be pinned is never bound or returned.
std::expected<udp::socket, IoError> protect_socket(const asio::any_io_executor& executor,
                                                   const SocketAddr& local) {
  udp::endpoint endpoint = to_asio_endpoint<udp>(local);
  udp::socket socket(executor);
  boost::system::error_code ec;
  // The socket object closes itself on every early return.
  socket.open(endpoint.protocol(), ec);
  if (ec) return std::unexpected(io_error_from(ec));
  if (needs_iface_binding(local.ip)) {
    if (auto pinned = bind_socket_to_iface(socket.native_handle()); !pinned)
      return std::unexpected(pinned.error());
  }
  socket.bind(endpoint, ec);
  // Each step runs only if the one before it succeeded, so ec holds the first failure for the
  // shared check below.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return std::unexpected(io_error_from(ec));
  return socket;
}

// With an interface binding active only the first candidate is tried, and its failure is final.
// Without one, candidates are tried in order until a socket opens, binds and turns non-blocking.
std::expected<udp::socket, IoError> bind_udp(const asio::any_io_executor& executor,
                                            std::span<const SocketAddr> candidates) {
  if (outbound_iface_binding()) {
    if (candidates.empty())
      return std::unexpected(IoError(IoErrorKind::InvalidInput, "bind_udp: no address resolved"));
    return protect_socket(executor, candidates.front());
  }
  std::optional<IoError> last;
  for (const SocketAddr& local : candidates) {
    udp::endpoint endpoint = to_asio_endpoint<udp>(local);
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.bind(endpoint, ec);
    if (!ec) socket.non_blocking(true, ec);
    if (!ec) return socket;
    // Overwritten on each failure, so the caller sees the error of the last candidate tried; it
    // stays unset only when the list was empty.
    last = io_error_from(ec);
  }
  if (last) return std::unexpected(std::move(*last));
  return std::unexpected(IoError(IoErrorKind::InvalidInput, "could not resolve to any address"));
}

std::expected<udp::socket, IoError> bind_udp(const asio::any_io_executor& executor, const SocketAddr& local) {
  return bind_udp(executor, std::span<const SocketAddr>(&local, 1));
}

SocketAddr unspecified_local_for(const IpAddr& peer) noexcept {
  return SocketAddr{peer.is_v6() ? IpAddr::v6({}) : IpAddr::v4({}), 0};
}

std::expected<udp::socket, IoError> connect_protected_udp(const asio::any_io_executor& executor,
                                                         const SocketAddr& peer) {
  auto socket = bind_udp(executor, unspecified_local_for(peer.ip));
  if (!socket) return socket;
  boost::system::error_code ec;
  // Connecting a UDP socket sends nothing; it fixes the default destination and limits what is
  // received to datagrams from that peer.
  socket->connect(to_asio_endpoint<udp>(peer), ec);
  if (ec) return std::unexpected(io_error_from(ec));
  return socket;
}

// No AI_ADDRCONFIG: every address the name has is a candidate.
asio::awaitable<std::expected<std::vector<SocketAddr>, IoError>> resolve_system_addrs(const std::string& host,
                                                                                     std::uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // The port is passed as decimal text, and numeric_service keeps the resolver from looking it up
  // as a service name.
  auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                 tcp::resolver::numeric_service,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  // Checked before the error is mapped, so that a cancelled wait leaves by exception and is not
  // taken for a failed lookup.
  throw_if_cancelled(ec);
  if (ec) co_return std::unexpected(io_error_from(ec));
  std::vector<SocketAddr> out;
  for (const auto& entry : results) out.push_back(from_asio_endpoint(entry.endpoint()));
  co_return out;
}

asio::awaitable<std::expected<tcp::socket, IoError>> connect_protected_tcp(SocketAddr destination) {
  tcp::endpoint endpoint = to_asio_endpoint<tcp>(destination);
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // The socket is opened by hand here because pinning needs a descriptor before the connect
  // starts. Otherwise it stays closed and async_connect opens it with the endpoint's protocol.
  if (needs_iface_binding(destination.ip)) {
    socket.open(endpoint.protocol(), ec);
    if (ec) co_return std::unexpected(io_error_from(ec));
    // With no binding active this leaves the socket as it is, which is the
    // ordinary connect.
    if (auto pinned = bind_socket_to_iface(socket.native_handle()); !pinned)
      co_return std::unexpected(pinned.error());
  }
  // The connect is non-blocking; an in-progress connect is waited for here.
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  // An exception here also leaves the loop in connect_tcp_host, so a cancelled dial does not move
  // on to the next address.
  throw_if_cancelled(ec);
  if (ec) co_return std::unexpected(io_error_from(ec));
  co_return socket;
}

// The host is taken by value so that the coroutine frame owns it across suspensions; ctx is held
// by reference and must outlive the call. On success the list has at least one address, because
// each branch turns an empty answer into an error or passes it by.
asio::awaitable<std::expected<std::vector<SocketAddr>, IoError>> resolve_host_addrs(
    DialContext& ctx, std::string host, std::uint16_t port) {
  // An address literal needs no lookup and skips both the hook and the system resolver.
  if (auto ip = parse_ip_host(host)) co_return std::vector<SocketAddr>{SocketAddr{*ip, port}};

  if (HostResolverHookPtr hook = host_resolver()) {
    // For a call from outside a lookup the hook's answer is final: its error or empty result is
    // returned, with no fall back to the system resolver.
    if (!ctx.in_host_resolver()) {
      std::expected<std::vector<IpAddr>, IoError> answer;
      {
        // The guard has to live across the co_await, so that a nested call with the same ctx takes
        // the re-entrant path below; the block drops it once the answer is in.
        auto inside = ctx.enter_host_resolver();
        answer = co_await hook->resolve_all(ctx, host);
      }
      if (!answer) co_return std::unexpected(std::move(answer.error()));
      if (answer->empty()) co_return std::unexpected(no_address(host, port));
      co_return with_port(*answer, port);
    }
    // Called from inside a lookup, for example by a DNS upstream that is
    // reached through a proxy whose server is named: entering the hook again
    // could wait on the lookup that is already running.
    if (auto cached = hook->resolve_cached(host); cached && !cached->empty())
      co_return with_port(*cached, port);
    VESK_LOG_FIELDS(log::Level::Debug, kSocketProtectLogTarget,
                    "resolve: re-entrant host-resolver call (a DNS upstream dials through a proxy) — "
                    "using the system resolver for this hop to avoid a lookup cycle",
                    {"host", host});
  }
  // Reached when no hook is installed, or from inside a lookup when the hook's cache has nothing
  // for the host.
  auto addrs = co_await resolve_system_addrs(host, port);
  if (addrs && addrs->empty()) co_return std::unexpected(no_address(host, port));
  co_return addrs;
}

// Tries the resolved addresses strictly in order, each attempt starting after the previous one has
// failed, and returns the first socket that connects.
asio::awaitable<std::expected<tcp::socket, IoError>> connect_tcp_host(DialContext& ctx, std::string host,
                                                                     std::uint16_t port) {
  auto addrs = co_await resolve_host_addrs(ctx, host, port);
  if (!addrs) co_return std::unexpected(std::move(addrs.error()));
  std::optional<IoError> kept;
  for (const SocketAddr& addr : *addrs) {
    auto attempt = co_await connect_protected_tcp(addr);
    if (attempt) co_return std::move(*attempt);
    // Folds each new failure into the one kept so far, so a single error stands for the whole list
    // when no address connects.
    kept = pick_dial_error(std::move(kept), std::move(attempt.error()));
  }
  if (kept) co_return std::unexpected(std::move(*kept));
  co_return std::unexpected(IoError(IoErrorKind::InvalidInput, "connect_tcp_host: no addresses resolved"));
}

}  // namespace vesk::common
