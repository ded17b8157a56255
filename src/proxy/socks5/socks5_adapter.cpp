/*
 * Carries TCP and UDP traffic through a SOCKS5 server. For TCP, the pipeline calls handshake,
 * which negotiates the method with socks5_handshake and then requests the destination with
 * socks5_connect on the same stream. For UDP, dial_udp opens its own control connection through
 * open_stack, asks for an association, works out where the relay is and opens a separate datagram
 * transport to it. The control stream then moves into a background task whose handle goes to the
 * returned packet connection. Helpers that read from a stream let IoError escape, and their
 * callers turn it into ProxyError::io.
 */
#include "proxy/socks5/socks5_adapter.hpp"

#include <array>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/socket_protect.hpp"
#include "common/stream/stream_io.hpp"
#include "protocol/socks5/address.hpp"
#include "protocol/socks5/client.hpp"
#include "proxy/dialer/front_proxy_dialer.hpp"
#include "proxy/dialer/udp_packet_conn.hpp"
#include "proxy/socks5/socks5_packet_conn.hpp"

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
using common::IoError;
using common::ProxyError;
using namespace protocol::socks5;

constexpr std::string_view kSocks5AdapterLogTarget = "vesk_proxy::socks";
// The control connection is only watched for its end.
constexpr std::size_t kControlReadBuffer = 16;

// Everything a dial can refuse on its own, before a connection is opened.
std::expected<void, ProxyError> socks5_precheck(const ProxyCredentials* creds, const common::Metadata* connect_to) {
  // Null credentials mean none are configured, and there is nothing to check.
  if (creds)
    if (auto ok = check_socks5_credentials(creds->username, creds->password); !ok) return ok;
  // The request is built just for its error and thrown away; socks5_connect builds it again when
  // it is time to send it. dial_udp passes null because it sends no CONNECT.
  if (connect_to)
    if (auto req = socks5_connect_request(*connect_to); !req) return std::unexpected(std::move(req.error()));
  return {};
}

// The host shown for a destination in the log lines: the host, else the IP.
std::string dest_host(const common::Metadata& m) {
  // Empty when the metadata has neither a host nor an IP, so a log line then shows just ":port".
  if (!m.host.empty()) return std::string(m.host.view());
  return m.destinationIP ? m.destinationIP->to_string() : std::string();
}

// Reads the reply head and the bound address behind it, returning the ATYP
// and the address bytes (for 0x03 the length byte included). A relay
// announcement may not name an empty domain; that is refused before more is
// read.
asio::awaitable<std::expected<std::pair<std::uint8_t, std::vector<std::uint8_t>>, ProxyError>> read_reply(
    common::ProxyStream& stream, bool udp_associate) {
  std::array<std::uint8_t, kSocks5ReplyHeadLen> head{};
  // An IoError thrown by these reads is not caught here; both callers have a handler around the
  // call.
  co_await common::read_exact(stream, asio::buffer(head));
  auto atyp = check_reply_head(head);
  if (!atyp) co_return std::unexpected(std::move(atyp.error()));
  std::vector<std::uint8_t> body;
  if (*atyp == kSocks5AtypDomain) {
    std::uint8_t len = 0;
    co_await common::read_exact(stream, asio::buffer(&len, 1));
    // For a CONNECT reply an empty name is accepted, and the two port bytes after it are still
    // read.
    if (udp_associate && len == 0)
      co_return std::unexpected(ProxyError::proxy("socks5: empty domain in UDP associate reply"));
    // Length byte, name and two port bytes: a name of 11 bytes gives a body of 14. The length has
    // already been taken from the stream, so it is stored by hand and the read fills the other 13
    // bytes from offset 1.
    body.resize(1 + std::size_t{len} + 2);
    body[0] = len;
    co_await common::read_exact(stream, asio::buffer(body) + 1);
  } else {
    // The other address types have a length fixed by the type, and a type without one is an error,
    // as the reply's end could not be found.
    auto n = bound_addr_len(*atyp);
    if (!n) co_return std::unexpected(std::move(n.error()));
    body.resize(*n);
    co_await common::read_exact(stream, asio::buffer(body));
  }
  co_return std::pair{*atyp, std::move(body)};
}

// Keeps the association's control connection open until the server ends it.
asio::awaitable<void> hold_control(common::BoxedStream control) {
  // The stream is taken by value, so the coroutine frame owns it and it lives as long as this task
  // does.
  std::array<std::uint8_t, kControlReadBuffer> sink{};
  try {
    // Whatever the server sends is overwritten and ignored. A read of 0 bytes or an IoError ends
    // the loop, and both count as a normal end.
    while (co_await control->read(asio::buffer(sink)) > 0) {
    }
  } catch (const IoError&) {
  }
}

// The relay's name as a (host, port) target for a step that needs an
// address: the server's own address for Server (first of the announced
// family, else the first), the name's first address for Domain.
asio::awaitable<std::expected<common::SocketAddr, ProxyError>> resolve_relay(common::DialContext& ctx,
                                                                            const Socks5Relay& relay,
                                                                            const std::string& server) {
  // Must not be called with a Socks5RelayAddr: the std::get below would throw. dial_udp calls it
  // only while its target is still a host name, which rules that case out.
  if (const auto* s = std::get_if<Socks5RelayServer>(&relay)) {
    auto addrs = co_await common::resolve_host_addrs(ctx, server, s->port);
    if (addrs && !addrs->empty()) {
      // With addresses {IPv6, IPv4} and an announced IPv4 relay, this picks the second. If no
      // address has the announced family, the first one is used rather than failing.
      for (const auto& a : *addrs)
        if (a.ip.is_v6() == s->ipv6) co_return a;
      co_return addrs->front();
    }
    co_return std::unexpected(ProxyError::proxy(fmt::format("socks5: cannot resolve relay host {}", server)));
  }
  const auto& d = std::get<Socks5RelayDomain>(relay);
  auto addrs = co_await common::resolve_host_addrs(ctx, d.host, d.port);
  if (addrs && !addrs->empty()) co_return addrs->front();
  co_return std::unexpected(ProxyError::proxy(fmt::format("socks5: cannot resolve bound {}", d.host)));
}

std::string fmt_udp_target(const UdpTarget& t) {
  if (const auto* a = std::get_if<common::SocketAddr>(&t)) return a->to_string();
  const auto& hp = std::get<HostPort>(t);
  return fmt::format("{}:{}", hp.host, hp.port);
}

}  // namespace

// Leaves the stream ready for a request such as CONNECT or UDP ASSOCIATE. It must run once, before
// either of them, and borrows the stream without taking ownership.
asio::awaitable<std::expected<void, ProxyError>> socks5_handshake(common::ProxyStream& stream,
                                                                 const ProxyCredentials* credentials) {
  // Checked before the greeting, so credentials that cannot be encoded fail with nothing written.
  // The adapter's precheck has done the same, but this function can also be called without it.
  if (credentials)
    if (auto ok = check_socks5_credentials(credentials->username, credentials->password); !ok) co_return ok;
  try {
    // Whether credentials exist decides what the greeting offers, and the same flag is passed to
    // check_method_selection so that the server's choice is judged against that offer.
    const auto greeting = socks5_greeting(credentials != nullptr);
    co_await common::write_all(stream, asio::buffer(greeting));
    std::array<std::uint8_t, 2> choice{};
    co_await common::read_exact(stream, asio::buffer(choice));
    auto method = check_method_selection(choice, credentials != nullptr);
    if (!method) co_return std::unexpected(std::move(method.error()));
    // Dereferencing credentials here relies on check_method_selection refusing UserPass when it
    // was not offered. With any other accepted method the negotiation is already complete.
    if (*method == Socks5Method::UserPass) {
      const auto auth = socks5_auth_request(credentials->username, credentials->password);
      co_await common::write_all(stream, asio::buffer(auth));
      std::array<std::uint8_t, 2> status{};
      co_await common::read_exact(stream, asio::buffer(status));
      if (auto ok = check_auth_reply(status); !ok) co_return ok;
    }
  } catch (const IoError& e) {
    co_return std::unexpected(ProxyError::io(e));
  }
  co_return std::expected<void, ProxyError>{};
}

// Precondition: socks5_handshake has succeeded on this stream.
asio::awaitable<std::expected<void, ProxyError>> socks5_connect(common::ProxyStream& stream,
                                                                const common::Metadata& metadata) {
  auto request = socks5_connect_request(metadata);
  if (!request) co_return std::unexpected(std::move(request.error()));
  try {
    co_await common::write_all(stream, asio::buffer(*request));
    // The bound address is not used, but it has to be read in full: bytes left behind would appear
    // to the caller as the start of the destination's data.
    auto reply = co_await read_reply(stream, /*udp_associate=*/false);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
  } catch (const IoError& e) {
    co_return std::unexpected(ProxyError::io(e));
  }
  co_return std::expected<void, ProxyError>{};
}

// The base takes the name, server, dialer and layers, and options_ keeps just the credentials and
// the UDP switch. Everything else is read back through endpoint().
Socks5Adapter::Socks5Adapter(Socks5AdapterOptions options)
    : PipelineAdapter(PipelineEndpoint{.name = std::move(options.name),
                                       .server = std::move(options.server),
                                       .port = options.port,
                                       .dialer = std::move(options.dialer),
                                       .layers = std::move(options.layers)}),
      options_{.credentials = std::move(options.credentials), .udp = options.udp} {}

// A direct dialer needs only the switch, since the relay is then reached over a local socket.
// Behind a front proxy the answer depends on whether that front can carry datagrams, the same test
// dial_udp makes.
bool Socks5Adapter::support_udp(const common::DialContext& ctx) const {
  if (!options_.udp) return false;
  if (endpoint().dialer->is_front_proxy_dialer()) return endpoint().dialer->carries_udp(ctx);
  return true;
}

void Socks5Adapter::trace(const common::Metadata& metadata, bool relayed) const {
  if (relayed)
    VESK_DEBUG(kSocks5AdapterLogTarget, "socks5: CONNECT (relay) {}:{} over existing stream", dest_host(metadata),
               metadata.destinationPort);
  else
    VESK_DEBUG(kSocks5AdapterLogTarget, "socks5: CONNECT {}:{} via {}:{}", dest_host(metadata), metadata.destinationPort,
               endpoint().server, endpoint().port);
}

// Passing the metadata also tests that the destination fits a CONNECT request, before the pipeline
// dials.
std::expected<void, ProxyError> Socks5Adapter::precheck(const common::Metadata& metadata) const {
  return socks5_precheck(credentials(), &metadata);
}

asio::awaitable<std::expected<common::BoxedStream, ProxyError>> Socks5Adapter::handshake(
    common::BoxedStream stream, const common::Metadata& metadata, common::DialContext&) {
  // Both steps work on a reference, so the stream stays owned here. On success that same stream is
  // returned, as SOCKS5 adds no framing to TCP data after the reply.
  auto shaken = co_await socks5_handshake(*stream, credentials());
  if (!shaken) co_return std::unexpected(std::move(shaken.error()));
  auto connected = co_await socks5_connect(*stream, metadata);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return std::move(stream);
}

// g++ 12 flags the coroutine frame's own operator new/delete pair as
// mismatched in this function (a false positive of its inliner); the frame is
// allocated and freed by Asio's frame allocator alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<common::ProxyPacketConnPtr, ProxyError>> Socks5Adapter::dial_udp(
    const common::Metadata& metadata, common::DialContext& ctx) {
  if (!options_.udp)
    co_return std::unexpected(ProxyError::not_supported("socks5: UDP ASSOCIATE not enabled (set `udp: true`)"));
  // These are references into the adapter's endpoint and are used after suspension points, so the
  // adapter must outlive this coroutine.
  const TcpDialerPtr& dialer = endpoint().dialer;
  const std::string& server = endpoint().server;
  const bool chained = dialer->is_front_proxy_dialer();
  // The cast serves only to name the front in messages; chained decides the path, and the name is
  // empty if the dialer is of another type.
  const auto* front = dynamic_cast<const FrontProxyTcpDialer*>(dialer.get());
  const std::string front_name = front ? front->ref().front : std::string();
  // Tested before the control connection is opened. Falling back to a direct socket would show the
  // relay this host's own address instead of the front's.
  if (chained && !dialer->carries_udp(ctx))
    co_return std::unexpected(ProxyError::not_supported(fmt::format(
        "socks5: `dialer-proxy` front cannot carry UDP (unsupported or unresolvable); refusing to leak the real "
        "source path ({})",
        front_name)));
  // Set only for a domain destination, whose name is then handed to the packet connection
  // unresolved. The length limit exists because SOCKS5 stores a name's length in one byte.
  std::optional<HostPort> domain_target;
  if (auto domain = common::domain_destination(metadata)) {
    if (domain->first.size() > kSocks5MaxDomainLen)
      co_return std::unexpected(ProxyError::not_supported("socks5: domain UDP target exceeds ATYP_DOMAIN length"));
    domain_target = HostPort{std::string(domain->first.view()), domain->second};
  }
  if (auto ok = socks5_precheck(credentials(), nullptr); !ok) co_return std::unexpected(std::move(ok.error()));

  // The transport layers wrap this control connection only; datagrams travel over the separate
  // transport opened below. Until the stream is moved into its task, an early return destroys it
  // and so gives up the association.
  auto control = co_await open_stack(metadata, ctx);
  if (!control) co_return std::unexpected(std::move(control.error()));
  if (auto shaken = co_await socks5_handshake(**control, credentials()); !shaken)
    co_return std::unexpected(std::move(shaken.error()));
  Socks5Relay relay;
  try {
    const auto associate = socks5_udp_associate_request();
    co_await common::write_all(**control, asio::buffer(associate.data(), associate.size()));
    auto reply = co_await read_reply(**control, /*udp_associate=*/true);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto parsed = parse_associate_relay(reply->first, reply->second);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    relay = std::move(*parsed);
  } catch (const IoError& e) {
    co_return std::unexpected(ProxyError::io(e));
  }
  // Port 0 cannot receive datagrams, so the association is useless even though the server accepted
  // it.
  if (socks5_relay_port(relay) == 0)
    co_return std::unexpected(
        ProxyError::proxy(fmt::format("socks5: server advertised unusable relay {}", fmt_socks5_relay(relay))));

  // An announced address or name is used as it stands. Otherwise the server's own host is combined
  // with the announced port: server "proxy.example" and port 40000 give proxy.example:40000.
  UdpTarget target;
  if (const auto* a = std::get_if<Socks5RelayAddr>(&relay)) {
    target = a->addr;
  } else if (const auto* d = std::get_if<Socks5RelayDomain>(&relay)) {
    target = HostPort{d->host, d->port};
  } else {
    target = HostPort{server, socks5_relay_port(relay)};
  }
  // Computed before target may be replaced by a resolved address, so it is based on the relay as
  // announced, by name where there was one. Moving it below the resolution would change what it
  // holds.
  const auto expected_peer = std::visit(
      [](const auto& t) {
        if constexpr (std::is_same_v<std::decay_t<decltype(t)>, common::SocketAddr>)
          return common::expected_peer_from_host(t.ip.to_string(), t.port);
        else
          return common::expected_peer_from_host(t.host, t.port);
      },
      target);

  common::ProxyPacketConnPtr transport;
  if (chained) {
    // The name is offered to the front first, so that it can be resolved on the far side. Only an
    // Unsupported error on a host name leads to local resolution and one retry; other errors, and
    // a failed retry, are reported below.
    auto conn = co_await dialer->dial_udp_to(ctx, target, wants_pass_through(metadata));
    if (!conn && conn.error().kind() == common::IoErrorKind::Unsupported && std::holds_alternative<HostPort>(target)) {
      auto resolved = co_await resolve_relay(ctx, relay, server);
      if (!resolved) co_return std::unexpected(std::move(resolved.error()));
      target = *resolved;
      conn = co_await dialer->dial_udp_to(ctx, target, wants_pass_through(metadata));
    }
    if (!conn)
      co_return std::unexpected(
          ProxyError::proxy(fmt::format("socks5 udp via dialer-proxy {}: {}", front_name, conn.error().message())));
    VESK_DEBUG(kSocks5AdapterLogTarget, "socks5: UDP chained to relay {} via {}", fmt_udp_target(target), front_name);
    transport = std::move(*conn);
  } else {
    // A local socket needs an address, so a name is resolved first. After this block target holds
    // a SocketAddr in either case, which the std::get below depends on.
    if (!std::holds_alternative<common::SocketAddr>(target)) {
      auto resolved = co_await resolve_relay(ctx, relay, server);
      if (!resolved) co_return std::unexpected(std::move(resolved.error()));
      target = *resolved;
    }
    const auto relay_addr = std::get<common::SocketAddr>(target);
    // Connected, so that the kernel delivers only the relay's datagrams.
    auto socket = common::connect_protected_udp(co_await asio::this_coro::executor, relay_addr);
    if (!socket) co_return std::unexpected(ProxyError::io(std::move(socket.error())));
    transport = std::make_shared<UdpPacketConn>(std::move(*socket), relay_addr);
  }
  VESK_DEBUG(kSocks5AdapterLogTarget, "socks5: UDP ASSOCIATE via {}:{} → relay {}", server, endpoint().port,
             fmt_udp_target(target));

  // Started last, once nothing after it returns an error, so no failed dial leaves the task
  // running. The server may end the association when its control connection closes, so the stream
  // has to stay open while datagrams flow.
  auto control_task = common::spawn(co_await asio::this_coro::executor, hold_control(std::move(*control)));
  co_return std::make_shared<Socks5PacketConn>(Socks5PacketConn::Options{
      .transport = std::move(transport),
      .chained = chained,
      .relay = std::move(target),
      .domain_target = std::move(domain_target),
      .expected_peer = expected_peer,
      .control = std::move(control_task),
  });
}
#pragma GCC diagnostic pop

}  // namespace vesk::proxy
