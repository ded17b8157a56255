/*
 * Sends one DNS message to an upstream over the transport its client carries and returns the
 * decoded reply once it matches the query. exchange builds the message and hands it to
 * exchange_message, which encodes it and picks a path by proxy and transport; the inner coroutines
 * borrow the encoded bytes and the query. Plain TCP, TLS and proxied paths share one
 * length-prefixed framing, and UDP moves to the TCP path when a reply is truncated. Direct TCP
 * connections go back to the client's cache, whose lock is held while taking or returning one, not
 * during network traffic. Failures come back as values, while cancellation unwinds as an
 * exception.
 */
#include "dns/exchange.hpp"

#include <array>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/rand.h>

#include "common/async/timeout.hpp"
#include "common/ip_addr_asio.hpp"
#include "common/log.hpp"
#include "common/metadata.hpp"
#include "common/outbound/outbound.hpp"
#include "common/proxy_error.hpp"
#include "common/socket_protect.hpp"
#include "common/stream/asio_error.hpp"
#include "common/stream/stream_io.hpp"
#include "common/stream/tcp_stream.hpp"
#include "dns/doh.hpp"
#include "dns/tcp_conn_cache.hpp"
#include "dns/upstream_tls.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::dns {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using common::IoError;
using common::IoErrorKind;
using Result = std::expected<Message, DnsClientError>;

constexpr std::string_view kExchangeTarget = "vesk_dns::upstream";
// The largest length that the two-byte prefix of a stream message can express.
constexpr std::size_t kMaxStreamMessage = 0xFFFF;
// Caps how much of a dropped datagram reaches the debug log.
constexpr std::size_t kInvalidPreviewBytes = 48;
constexpr std::string_view kDotAlpn = "dot";
constexpr std::string_view kProxiedTlsText =
    "DoT/DoH routing through a proxy is not implemented yet (issue #67 phase 2 follow-up); use plain udp:// or "
    "tcp:// for a #PROXY-tagged nameserver";
constexpr std::string_view kProxyDialContext = "dns-via-proxy dial";

std::uint16_t random_id() {
  // A query ID must not be predictable (RFC 5452 9.2): the CSPRNG, not a
  // seeded engine.
  std::uint32_t v = 0;
  RAND_bytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return static_cast<std::uint16_t>(v);
}

// check_aborted rethrows a cancellation, so that the coroutine unwinds.
void check_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// Turns a socket error into a returned Io error. The cancellation check has to come first:
// otherwise an aborted operation would look like an ordinary network failure and the caller would
// carry on.
DnsClientError io_from(const boost::system::error_code& ec) {
  check_aborted(ec);
  return DnsClientError::io(common::io_error_from(ec));
}

// Builds the reply without any network traffic. It copies the query's ID and questions, so the
// caller can pair it with its query like a reply from a server.
Message local_answer(const Message& query, Rcode rcode) {
  Message m;
  m.header.id = query.header.id;
  m.header.qr = true;
  m.header.opcode = Opcode::Query;
  m.header.rd = true;
  m.header.ra = true;
  m.questions = query.questions;
  m.set_rcode(rcode);
  return m;
}

// stream_exchange: the 2-byte length, the message, then one framed response.
awaitable<Result> stream_exchange(common::ProxyStream& stream, std::span<const std::uint8_t> bytes,
                                  const Message& query) {
  // Checked before the prefix is built: 65536 bytes would otherwise be announced as length 0,
  // since the casts below keep just the low 16 bits.
  if (bytes.size() > kMaxStreamMessage)
    co_return std::unexpected(DnsClientError::io(IoError(IoErrorKind::Other, "dns message too large")));
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size() + 2);
  // High byte first: a 300-byte message gets the prefix 0x01 0x2C. Prefix and message share one
  // buffer, so they go out in a single write_all.
  out.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  std::vector<std::uint8_t> response;
  // Only IoError becomes a result here; any other exception passes through to the caller.
  try {
    co_await common::write_all(stream, asio::buffer(out));
    co_await stream.flush();
    std::array<std::uint8_t, 2> len{};
    co_await common::read_exact(stream, asio::buffer(len));
    // Reverses the prefix: bytes 0x01 and 0x2C give 1 * 256 + 44 = 300. The shift binds tighter
    // than the OR. The two bytes bound the allocation at 65535.
    response.resize(std::size_t{len[0]} << 8 | len[1]);
    co_await common::read_exact(stream, asio::buffer(response));
  } catch (const IoError& e) {
    co_return std::unexpected(DnsClientError::io(e));
  }
  co_return validate_response(response, query);
}

// Opens a fresh connection (recording the generations first), exchanges on
// it and offers it back to the cache.
awaitable<Result> fresh_tcp_exchange(const UpstreamClient& client, common::SocketAddr server,
                                     std::span<const std::uint8_t> bytes, const Message& query) {
  TcpConnCache& cache = client.connections();
  // Read before connecting, so that a generation raised while the connection is being set up or
  // used leaves this record older than the one passed to give_back.
  const Generations opened = cache.current();
  auto sock = co_await common::connect_protected_tcp(server);
  if (!sock) co_return std::unexpected(DnsClientError::io(std::move(sock.error())));
  common::BoxedStream stream = std::make_unique<common::TcpStream>(std::move(*sock));
  auto result = co_await stream_exchange(*stream, bytes, query);
  // Only a stream that delivered a validated reply is offered for reuse. After a failure its read
  // position may be in the middle of a message, so it is destroyed on return.
  if (result) {
    auto guard = co_await cache.mutex().lock();
    cache.give_back({std::move(stream), opened, {}}, cache.current(), TcpConnCache::Clock::now());
  }
  co_return result;
}

// Tries an idle cached connection first, under a short deadline, then falls back to one fresh
// connection whose result is final.
awaitable<Result> tcp_exchange(const UpstreamClient& client, common::SocketAddr server,
                               std::span<const std::uint8_t> bytes, const Message& query) {
  TcpConnCache& cache = client.connections();
  const Generations now_gen = cache.current();
  std::optional<TcpConnCache::Idle> reused;
  {
    // The inner block releases the lock before any exchange starts. Other queries can then use the
    // cache, and fresh_tcp_exchange can lock the same mutex later.
    auto guard = co_await cache.mutex().lock();
    reused = cache.take(now_gen, TcpConnCache::Clock::now());
  }
  if (reused) {
    // Half the client's time-out, capped: 400 ms gives 200 ms, while 2000 ms gives 250 ms. This
    // leaves time for the fresh attempt within the caller's bound.
    const auto deadline = std::min<std::chrono::milliseconds>(client.timeout() / 2, kMaxReuseDeadline);
    auto attempt = co_await common::with_timeout(deadline, stream_exchange(*reused->stream, bytes, query));
    // The outer value tells whether the deadline was met, the inner one whether the exchange
    // succeeded; both are needed to keep the connection.
    if (attempt && *attempt) {
      auto guard = co_await cache.mutex().lock();
      // The entry goes back with the generations it was opened under, so reuse does not make an
      // old connection look current.
      cache.give_back(std::move(*reused), cache.current(), TcpConnCache::Clock::now());
      co_return std::move(*attempt);
    }
    // A stale connection (closed by the server while idle, or too slow):
    // drop it and the failure, and try once on a fresh one.
    VESK_DEBUG(kExchangeTarget, "cached TCP connection to {} failed; opening a new one", upstream_label(client));
    reused.reset();
  }
  co_return co_await fresh_tcp_exchange(client, server, bytes, query);
}

awaitable<Result> udp_exchange(const UpstreamClient& client, common::SocketAddr server,
                               std::span<const std::uint8_t> bytes, const Message& query) {
  namespace ip = asio::ip;
  auto exec = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  ip::udp::socket sock(exec);
  const bool v4_loopback = server.ip.is_v4() && server.ip.octets4()[0] == 127;
  const bool v6_loopback = server.ip.is_v6() && server.ip.is_loopback();
  if (v4_loopback || v6_loopback) {
    // Loopback servers get a plain loopback socket, never the interface binding.
    const auto local = v4_loopback ? ip::udp::endpoint(ip::address_v4::loopback(), 0)
                                   : ip::udp::endpoint(ip::address_v6::loopback(), 0);
    // The socket is opened for the server's address family; port 0 lets the kernel choose the
    // local port.
    sock.open(local.protocol(), ec);
    if (!ec) sock.bind(local, ec);
    if (ec) co_return std::unexpected(io_from(ec));
  } else {
    auto bound = common::bind_udp(exec, common::unspecified_local_for(server.ip));
    if (!bound) co_return std::unexpected(DnsClientError::io(std::move(bound.error())));
    sock = std::move(*bound);
  }
  // Connected: the kernel delivers only the server's datagrams.
  co_await sock.async_connect(common::to_asio_endpoint<ip::udp>(server), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(io_from(ec));
  co_await sock.async_send(asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(io_from(ec));

  std::array<std::uint8_t, kUdpReceiveBuffer> buf;
  // Waits until a datagram validates or the socket fails. A stray or late datagram is dropped
  // rather than ending the query, so a silent server is bounded by the caller's time-out alone.
  for (;;) {
    const std::size_t n =
        co_await sock.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_from(ec));
    const std::span<const std::uint8_t> datagram(buf.data(), n);
    auto response = validate_response(datagram, query);
    if (!response) {
      VESK_DEBUG(kExchangeTarget, "dropping invalid datagram from {}: {} ({})", upstream_label(client),
                 response.error().display(), hex_preview(datagram, kInvalidPreviewBytes));
      continue;
    }
    // Looked at after validation, so a datagram that does not match the query cannot cause the
    // switch to TCP.
    if (response->header.tc) {
      VESK_DEBUG(kExchangeTarget, "truncated answer from {}; retrying over TCP", upstream_label(client));
      sock.close(ec);
      // Sends the same bytes, ID included, so the reply is checked against the same query. If TCP
      // fails, its error is returned, not the truncated answer.
      auto over_tcp = co_await tcp_exchange(client, server, bytes, query);
      co_return over_tcp;
    }
    co_return std::move(*response);
  }
}

// Opens a new TLS connection per query and does not cache it. The upstream must have server_name
// set, as it is dereferenced unchecked.
awaitable<Result> tls_exchange(const TlsUpstream& t, std::span<const std::uint8_t> bytes, const Message& query) {
  auto connecting = connect_upstream_tls(t.server, *t.server_name, kDotAlpn);
  auto tls = co_await std::move(connecting);
  if (!tls) co_return std::unexpected(std::move(tls.error()));
  co_return co_await stream_exchange(**tls, bytes, query);
}

// Serves UDP upstreams as well as TCP ones: the dial is TCP in both cases and the query is
// length-framed. The stream is dropped after one exchange.
awaitable<Result> proxied_exchange(const UpstreamClient& client, common::SocketAddr server,
                                   std::span<const std::uint8_t> bytes, const Message& query,
                                   common::DialContext& ctx) {
  common::Metadata md = common::default_metadata();
  md.network = common::Network::Tcp;
  md.type = common::InboundType::Inner;
  md.destinationIP = server.ip;
  md.host = server.ip.to_string();
  md.destinationPort = server.port;
  auto stream = co_await client.proxy()->dial_tcp(md, ctx);
  if (!stream)
    co_return std::unexpected(
        DnsClientError::io(common::proxy_error_to_io_error(std::move(stream.error()), kProxyDialContext)));
  co_return co_await stream_exchange(**stream, bytes, query);
}

}  // namespace

Message query_message(const Query& query) {
  Message m;
  m.header.id = random_id();
  m.header.opcode = Opcode::Query;
  m.header.rd = true;
  m.questions.push_back({query.name, query.qtype, query.qclass});
  return m;
}

// The first failed check decides the error text.
std::expected<Message, DnsClientError> validate_response(std::span<const std::uint8_t> bytes, const Message& query) {
  auto decoded = decode_message(bytes);
  if (!decoded) return std::unexpected(DnsClientError::decode(decoded.error().text()));
  auto invalid = [](const char* text) { return std::unexpected(DnsClientError::invalid_response(text)); };
  const Message& m = *decoded;
  if (m.header.id != query.header.id) return invalid("response ID mismatch");
  if (!m.header.qr) return invalid("received DNS query as response");
  if (m.header.opcode != Opcode::Query) return invalid("response opcode mismatch");
  // Must precede the questions[0] access below, which is unchecked.
  if (m.questions.size() != 1) return invalid("response question count mismatch");
  const Question& got = m.questions[0];
  // The query needs a question: at(0) throws std::out_of_range on an empty list, which matters for
  // messages built by the caller.
  const Question& want = query.questions.at(0);
  if (!(got.name == want.name)) return invalid("response question name mismatch");
  if (got.qtype != want.qtype) return invalid("response question type mismatch");
  if (got.qclass != want.qclass) return invalid("response question class mismatch");
  return std::move(*decoded);
}

awaitable<Result> exchange(UpstreamClientPtr client, Query q, common::DialContext& ctx) {
  auto op = exchange_message(std::move(client), query_message(q), ctx);
  co_return co_await std::move(op);
}

// client and query are taken by value so that this coroutine's frame keeps them alive while the
// inner coroutines hold references to them. ctx is borrowed and must outlive the exchange.
awaitable<Result> exchange_message(UpstreamClientPtr client, Message query, common::DialContext& ctx) {
  // Answered before encoding, so this upstream kind needs neither a valid encoding nor a
  // connection.
  if (const auto* r = std::get_if<RcodeUpstream>(&client->transport())) co_return local_answer(query, r->rcode);
  auto encoded = encode_message(query);
  if (!encoded) co_return std::unexpected(DnsClientError::proto(std::string(encode_error_text(encoded.error()))));
  const std::span<const std::uint8_t> bytes = *encoded;

  // Tested before the direct paths: TLS and HTTPS upstreams with a proxy end in an error instead
  // of silently bypassing it.
  if (client->proxy()) {
    if (const auto* u = std::get_if<UdpUpstream>(&client->transport()))
      co_return co_await proxied_exchange(*client, u->server, bytes, query, ctx);
    if (const auto* t = std::get_if<TcpUpstream>(&client->transport()))
      co_return co_await proxied_exchange(*client, t->server, bytes, query, ctx);
    co_return std::unexpected(DnsClientError::tls(std::string(kProxiedTlsText)));
  }
  if (const auto* u = std::get_if<UdpUpstream>(&client->transport()))
    co_return co_await udp_exchange(*client, u->server, bytes, query);
  if (const auto* t = std::get_if<TcpUpstream>(&client->transport()))
    co_return co_await tcp_exchange(*client, t->server, bytes, query);
  if (const auto* t = std::get_if<TlsUpstream>(&client->transport())) co_return co_await tls_exchange(*t, bytes, query);
  co_return co_await doh_exchange(std::get<HttpsUpstream>(client->transport()), bytes, query);
}

std::size_t close_pooled_connections(UpstreamClient& client) {
  TcpConnCache& cache = client.connections();
  // Raised before the lock is tried, because connections taken out by running exchanges are not in
  // the cache and clear cannot reach them.
  cache.raise_generation();
  auto guard = cache.mutex().try_lock();
  if (!guard) return 0;
  return cache.clear();
}

}  // namespace vesk::dns
