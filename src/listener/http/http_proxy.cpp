#include "listener/http/http_proxy.hpp"

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/race.hpp"
#include "common/async/timeout.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/log/escape.hpp"
#include "common/short_text.hpp"
#include "common/stream/stream_io.hpp"
#include "common/stream/prefixed_stream.hpp"
#include "listener/http/forward.hpp"
#include "protocol/http1/syntax.hpp"
#include "listener/http/proxy_auth.hpp"
#include "listener/http/request_head.hpp"
#include "listener/http/request_target.hpp"
#include "listener/sniffer.hpp"
#include "tunnel/tcp_connection.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::listener::http {

using namespace protocol::http1;
namespace {

namespace asio = boost::asio;

constexpr std::string_view kHttpProxyTarget = "vesk_listener::http";

// read_request_head reads in kRequestHeadReadChunk steps until `reader` has
// a whole head and returns its length.
asio::awaitable<std::expected<std::size_t, IntakeError>> read_request_head(common::ProxyStream& client,
                                                                            RequestHeadReader& reader) {
  std::array<std::uint8_t, kRequestHeadReadChunk> chunk;
  for (;;) {
    std::size_t n = 0;
    try {
      auto read = client.read(asio::buffer(chunk));
      n = co_await std::move(read);
    } catch (const common::IoError& e) {
      co_return std::unexpected(IntakeError{IntakeErrorKind::ReadFailed, e.message()});
    }
    if (n == 0) co_return std::unexpected(IntakeError{IntakeErrorKind::ClosedBeforeHeaders, {}});
    auto fed = reader.feed({chunk.data(), n});
    if (!fed) co_return std::unexpected(fed.error());
    if (*fed) co_return **fed;
  }
}

// reject logs an intake or routing failure and sends the reply its kind
// asks for; a failed write ends the connection without more noise.
asio::awaitable<void> reject(const InboundContext& ctx, common::ProxyStream& client, const IntakeError& error) {
  VESK_DEBUG(kHttpProxyTarget, "HTTP proxy error from {}: {}", ctx.peer.to_string(),
             common::log::escape_for_log(intake_error_text(error)));
  std::string_view reply;
  switch (intake_error_reply(error.kind)) {
    case IntakeReply::None: co_return;
    case IntakeReply::BadRequest: reply = kBadRequestReply; break;
    case IntakeReply::AuthenticationRequired: reply = kAuthenticationRequiredReply; break;
    case IntakeReply::BadGateway: reply = kBadGatewayReply; break;
  }
  try {
    auto write = common::write_all(client, asio::buffer(reply));
    co_await std::move(write);
  } catch (const common::IoError&) {
  }
}

// request_metadata: the connection as the listener knows it, going to
// `destination` (host lower-cased; an IP literal also as the address).
common::Metadata request_metadata(const InboundContext& ctx, HostPort destination, common::InboundType type,
                                  std::optional<std::string> user) {
  common::Metadata m = connection_metadata(ctx, type);
  m.host = common::push_ascii_lowercase(destination.host);
  m.destinationIP = common::parse_ip_host(destination.host);
  m.destinationPort = destination.port;
  if (user) m.inboundUser = common::ShortText(*user);
  return m;
}

// wait_closed ends when the record's close signal is set, and quietly when
// the forward ended first and the race cancelled it.
asio::awaitable<void> wait_closed(const tunnel::ConnectionGuard& guard) {
  auto closed = guard.counters().close_signal.wait_unless_cancelled();
  (void)co_await std::move(closed);
}

// forward_until_closed runs the forwarding step until it ends or the
// record's close signal (API close, cold reload) abandons it.
asio::awaitable<void> forward_until_closed(ForwardRequest req) {
  if (req.guard.counters().close_signal.is_set()) co_return;
  const tunnel::ConnectionGuard& guard = req.guard;
  auto raced = common::race(forward_http_request(req), wait_closed(guard));
  auto ended = co_await std::move(raced);
  const auto& forwarded = std::get<0>(ended.outcomes);
  // A forward cut short by the close signal ends silently.
  if (ended.order[0] == 0 && !forwarded) std::rethrow_exception(forwarded.error());
}

}  // namespace

asio::awaitable<void> handle_http_proxy(InboundContext ctx, HttpProxyOptions options) {
  common::ProxyStream& client = *ctx.stream;

  RequestHeadReader reader;
  auto read = read_request_head(client, reader);
  auto timed = common::with_timeout(options.handshake_timeout, std::move(read));
  const auto got = co_await std::move(timed);
  if (!got || !*got) {
    const IntakeError error = got ? got->error() : IntakeError{IntakeErrorKind::HandshakeTimedOut, {}};
    auto rejected = reject(ctx, client, error);
    co_await std::move(rejected);
    co_return;
  }
  const std::span<const std::uint8_t> head = reader.bytes().first(**got);
  const std::span<const std::uint8_t> early = reader.bytes().subspan(**got);

  const auto request = parse_request_head(head);
  if (!request) {
    auto rejected = reject(ctx, client, request.error());
    co_await std::move(rejected);
    co_return;
  }
  std::optional<std::string> user;
  if (ctx.authenticator && ctx.authenticator->users && !ctx.authenticator->users->empty()) {
    const std::span<const common::IpNet> skip =
        ctx.authenticator->skip_prefixes ? std::span<const common::IpNet>(*ctx.authenticator->skip_prefixes)
                                         : std::span<const common::IpNet>();
    auto admitted = authenticate_proxy_request(*request, *ctx.authenticator->users, skip, ctx.peer.ip);
    if (!admitted) {
      auto rejected = reject(ctx, client, admitted.error());
      co_await std::move(rejected);
      co_return;
    }
    user = std::move(*admitted);
  }

  if (equals_ignore_ascii_case(request->method, "CONNECT")) {
    common::Metadata metadata = request_metadata(ctx, split_authority(request->target, kConnectDefaultPort),
                                                 common::InboundType::HTTPS, std::move(user));
    VESK_DEBUG(kHttpProxyTarget, "HTTP CONNECT to {}:{}", common::log::escape_for_log(metadata.host.view()),
               metadata.destinationPort);
    try {
      auto write = common::write_all(client, asio::buffer(kTunnelEstablishedReply));
      co_await std::move(write);
    } catch (const common::IoError&) {
      co_return;
    }
    // Bytes that came with the head are the client's first; the sniff looks
    // at them before it reads on.
    if (ctx.sniffer) {
      auto sniff = sniff_connection(*ctx.sniffer, ctx.stream, metadata, early);
      co_await std::move(sniff);
    }
    // The head read the mixed port's first byte: drop its spent layer.
    common::BoxedStream stream = common::PrefixedStream::with_prefix({}, std::move(ctx.stream));
    auto tunnelled = tunnel::handle_tcp_connection(ctx.tunnel, std::move(metadata), std::move(stream),
                                                   std::vector<std::uint8_t>(early.begin(), early.end()));
    co_await std::move(tunnelled);
    co_return;
  }

  const auto target = parse_plain_target(request->target);
  if (!target) {
    auto rejected = reject(ctx, client, target.error());
    co_await std::move(rejected);
    co_return;
  }
  common::Metadata metadata = request_metadata(ctx, target->destination, common::InboundType::HTTP, std::move(user));
  if (ctx.sniffer) sniff_http_request_host(*ctx.sniffer, head, metadata);
  VESK_DEBUG(kHttpProxyTarget, "HTTP {} to {}:{}", request->method, common::log::escape_for_log(metadata.host.view()),
             metadata.destinationPort);
  auto route = tunnel::route_connection(*ctx.tunnel, metadata);
  auto routed = co_await std::move(route);
  if (!routed) {
    // A registration refused after a cold reload is logged by the tunnel;
    // the client gets no reply.
    if (routed.error() == tunnel::RouteRefusal::Invalidated) co_return;
    const IntakeError error{routed.error() == tunnel::RouteRefusal::UnmappedFakeIp ? IntakeErrorKind::UnmappedFakeIp
                                                                                    : IntakeErrorKind::NoMatchingRule,
                            {}};
    auto rejected = reject(ctx, client, error);
    co_await std::move(rejected);
    co_return;
  }
  // The head read the mixed port's first byte: drop its spent layer.
  const common::BoxedStream stream = common::PrefixedStream::with_prefix({}, std::move(ctx.stream));
  auto forward = forward_until_closed(
      ForwardRequest{*stream, early, *request, target->path, metadata, routed->match.outbound, routed->guard});
  co_await std::move(forward);
}

}  // namespace vesk::listener::http
