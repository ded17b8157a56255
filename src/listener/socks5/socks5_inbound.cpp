/*
 * Serves one SOCKS5 client from its greeting to the end of its connection. The context passes by
 * value from handle_socks5 into serve, which runs the handshake and branches on its outcome: a
 * rejection becomes a text, a CONNECT takes the context over to the tunnel, and a UDP association
 * runs while serve still holds the stream. Bytes are read here but judged by ServerHandshake,
 * which says how many it needs next and what to answer. An IoError on the way becomes a Failure,
 * and handle_socks5 logs it.
 */
#include "listener/socks5/socks5_inbound.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/buffer.hpp>

#include "common/async/timeout.hpp"
#include "common/log.hpp"
#include "common/log/escape.hpp"
#include "common/short_text.hpp"
#include "common/io_error.hpp"
#include "common/stream/prefixed_stream.hpp"
#include "common/stream/stream_io.hpp"
#include "listener/socks5/udp_relay.hpp"
#include "protocol/socks5/server_handshake.hpp"
#include "tunnel/tcp_connection.hpp"

namespace vesk::listener::socks5 {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using protocol::socks5::ConnectRequest;
using protocol::socks5::HandshakeFailed;
using protocol::socks5::kConnectSucceeded;
using protocol::socks5::kSocks5MaxDomainLen;
using protocol::socks5::NeedMore;
using protocol::socks5::ServerHandshake;
using protocol::socks5::Socks5Domain;
using protocol::socks5::Step;
using protocol::socks5::UdpAssociateRequest;

constexpr std::string_view kSocks5InboundLogTarget = "vesk_listener::socks5";
// The longest single handshake read: a domain's 255 bytes and its port.
constexpr std::size_t kMaxRead = kSocks5MaxDomainLen + 2;

// read_exact_by fills `buf` before `deadline`. Bytes that have arrived
// complete a read even just past the deadline: a stream read takes what is
// there before it waits, and one that completes as the deadline fires keeps
// its bytes.
asio::awaitable<void> read_exact_by(common::ProxyStream& stream, std::span<std::uint8_t> buf,
                                    Clock::time_point deadline) {
  std::size_t filled = 0;
  while (filled < buf.size()) {
    // Worked out again for each partial read, so a client sending one byte at a time still has one
    // budget: with a 15 s limit and 14 s gone, the next read gets 1 s. A negative rest is raised
    // to zero.
    const Clock::duration left = std::max(deadline - Clock::now(), Clock::duration::zero());
    auto read = common::with_timeout(left, stream.read(asio::buffer(buf.data() + filled, buf.size() - filled)));
    const auto got = co_await std::move(read);
    if (!got) throw common::IoError(common::IoErrorKind::TimedOut, "SOCKS5 handshake timed out");
    // A read of zero bytes is the end of the stream. Without this check `filled` would stop
    // growing and the loop would never end.
    if (*got == 0) throw common::IoError(common::IoErrorKind::UnexpectedEof, "early eof");
    filled += *got;
  }
}

asio::awaitable<void> write_all(common::ProxyStream& stream, std::span<const std::uint8_t> bytes) {
  auto write = common::write_all(stream, asio::buffer(bytes.data(), bytes.size()));
  co_await std::move(write);
}

// run_handshake drives the engine up to its outcome, writing each step's reply.
asio::awaitable<Step> run_handshake(InboundContext& ctx, Clock::duration timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  // The engine gets a raw pointer to logins reached through `ctx`, so `ctx` must stay in place
  // during the loop; serve moves it on only after this coroutine has returned.
  ServerHandshake handshake(socks5_login_users(ctx.authenticator.get(), ctx.peer.ip));
  std::array<std::uint8_t, kMaxRead> buf{};
  for (;;) {
    // Exactly as many bytes as the engine asks for, so whatever the client sends behind the
    // handshake stays in the stream. need() must not exceed kMaxRead, since the span is not
    // checked against the array.
    const std::span<std::uint8_t> want(buf.data(), handshake.need());
    auto read = read_exact_by(*ctx.stream, want, deadline);
    co_await std::move(read);
    Step step = handshake.feed(want);
    // Written before the outcome is looked at, so a client that is turned down still gets its
    // answer.
    if (!step.reply.empty()) {
      auto write = write_all(*ctx.stream, step.reply);
      co_await std::move(write);
    }
    if (!std::holds_alternative<NeedMore>(step.outcome)) co_return step;
  }
}

// An address destination sets destinationIP and leaves `host` alone; a name sets `host` and leaves
// destinationIP alone.
common::Metadata connect_metadata(const InboundContext& ctx, const ConnectRequest& request) {
  common::Metadata m = common::default_metadata();
  m.network = common::Network::Tcp;
  m.type = common::InboundType::Socks5;
  m.sourceIP = ctx.peer.ip;
  m.sourcePort = ctx.peer.port;
  if (const auto* sa = std::get_if<common::SocketAddr>(&request.destination)) {
    m.destinationIP = sa->ip;
    m.destinationPort = sa->port;
  } else {
    const auto& d = std::get<Socks5Domain>(request.destination);
    m.host = common::push_ascii_lowercase(d.host);
    m.destinationPort = d.port;
  }
  m.inboundName = common::ShortText(ctx.name);
  m.inboundPort = ctx.inbound_port;
  if (request.user) m.inboundUser = common::ShortText(*request.user);
  return m;
}

asio::awaitable<void> serve_connect(InboundContext ctx, ConnectRequest request) {
  // Success has to go out before sniffing: a SOCKS5 client normally holds its data back until it
  // has this reply, so there would be nothing to sniff.
  auto reply = write_all(*ctx.stream, kConnectSucceeded);
  co_await std::move(reply);
  common::Metadata metadata = connect_metadata(ctx, request);
  if (ctx.sniffer) {
    // Works on the stream and the metadata while both are still here; they are moved away below.
    auto sniff = sniff_connection(*ctx.sniffer, ctx.stream, metadata);
    co_await std::move(sniff);
  }
  VESK_DEBUG(kSocks5InboundLogTarget, "SOCKS5 CONNECT to {}",
             common::log::escape_for_log(common::fmt_destination(common::metadata_destination(metadata))));
  // The handshake read the mixed port's first byte: drop its spent layer.
  common::BoxedStream client = common::PrefixedStream::with_prefix({}, std::move(ctx.stream));
  auto relay = tunnel::handle_tcp_connection(ctx.tunnel, std::move(metadata), std::move(client), {});
  co_await std::move(relay);
}

// Handshake and set-up failures, as the text that is logged.
struct Failure {
  std::string text;
  bool association = false;
};

// Catches IoError alone, so cancellation passes through to the caller.
asio::awaitable<std::optional<Failure>> serve(InboundContext ctx, Socks5Options options) {
  Step step;
  try {
    auto handshake = run_handshake(ctx, options.handshake_timeout);
    step = co_await std::move(handshake);
  } catch (const common::IoError& e) {
    co_return Failure{e.message()};
  }
  if (auto* failed = std::get_if<HandshakeFailed>(&step.outcome)) co_return Failure{std::move(failed->text)};
  if (auto* connect = std::get_if<ConnectRequest>(&step.outcome)) {
    try {
      // `ctx` is given away here, which is fine because each path out of this branch returns.
      auto run = serve_connect(std::move(ctx), std::move(*connect));
      co_await std::move(run);
    } catch (const common::IoError& e) {
      co_return Failure{e.message()};
    }
    co_return std::nullopt;
  }
  auto& udp = std::get<UdpAssociateRequest>(step.outcome);
  // Reads `udp.user` before `udp` is moved in the next statement. `ctx` stays in this frame until
  // the association has ended, as the association uses the stream by reference.
  AssociationInbound inbound{ctx.name, ctx.inbound_port, udp.user, ctx.tunnel};
  auto run = run_socks5_association(*ctx.stream, ctx.local, ctx.peer, std::move(udp), std::move(inbound));
  auto ended = co_await std::move(run);
  if (!ended) co_return Failure{std::move(ended.error()), /*association=*/true};
  co_return std::nullopt;
}

}  // namespace

const common::InboundUsers* socks5_login_users(const config::InboundAuthSettings* auth,
                                               const common::IpAddr& client) noexcept {
  if (auth == nullptr || !auth->users || auth->users->empty()) return nullptr;
  // IpNet::contains never matches across families.
  if (auth->skip_prefixes && std::any_of(auth->skip_prefixes->begin(), auth->skip_prefixes->end(),
                                         [&](const common::IpNet& net) { return net.contains(client); }))
    return nullptr;
  // Borrowed: the list stays owned by what `auth` holds, and the caller must not free it.
  return auth->users.get();
}

asio::awaitable<void> handle_socks5(InboundContext ctx, Socks5Options options) {
  // Copied out first, because `ctx` is moved into serve and the log lines still need the address.
  const common::SocketAddr peer = ctx.peer;
  auto run = serve(std::move(ctx), options);
  const std::optional<Failure> failure = co_await std::move(run);
  if (!failure) co_return;
  if (failure->association) {
    VESK_DEBUG(kSocks5InboundLogTarget, "SOCKS5 UDP ASSOCIATE error from {}: {}", peer, failure->text);
  } else {
    VESK_DEBUG(kSocks5InboundLogTarget, "SOCKS5 error from {}: {}", peer, failure->text);
  }
}

}  // namespace vesk::listener::socks5
