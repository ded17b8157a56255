#include "tunnel/tcp_connection.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/race.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/log/escape.hpp"
#include "common/outbound/dial_context.hpp"
#include "tunnel/dial_deadline.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::tunnel {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTcpConnectionLogTarget = "vesk_tunnel::relay";
constexpr std::string_view kTcpConnectionWriteZeroText = "write zero bytes to writer";

struct DialFailed {
  common::ProxyError error;
};
struct PrefixFailed {
  common::IoError error;
};
struct Dialed {
  common::BoxedTunnelStream remote;
};
// How the dial and prefix went; a failure is logged by the connection unless
// the close signal ended it.
using Outcome = std::variant<std::monostate, DialFailed, PrefixFailed, Dialed>;

asio::awaitable<void> write_prefix(common::ProxyStream& remote, std::span<const std::uint8_t> prefix) {
  while (!prefix.empty()) {
    auto write = remote.write(asio::buffer(prefix.data(), prefix.size()));
    const std::size_t n = co_await std::move(write);
    if (n == 0) throw common::IoError(common::IoErrorKind::WriteZero, std::string(kTcpConnectionWriteZeroText));
    prefix = prefix.subspan(n);
  }
}

// dial_and_prefix: the dial under the deadline, then the prefix. The remote
// stream comes back only when both went well.
asio::awaitable<Outcome> dial_and_prefix(const RuleMatch& match, const common::Metadata& metadata,
                                         std::span<const std::uint8_t> prefix, RelayState& relay,
                                         ConnectionGuard& guard) {
  const common::OutboundProxyPtr& outbound = match.outbound;
  common::DialContext ctx;
  const auto deadline = dial_deadline_for(ctx);
  auto dial = dial_with_deadline(outbound->name(), deadline, ctx, outbound->dial_tcp(metadata, ctx));
  auto dialed = co_await std::move(dial);
  if (!dialed) co_return DialFailed{std::move(dialed.error())};
  common::BoxedTunnelStream remote = std::move(*dialed);

  std::optional<common::IoError> prefix_error;
  try {
    auto write = write_prefix(*remote, prefix);
    co_await std::move(write);
  } catch (const common::IoError& e) {
    prefix_error = e;
  }
  if (prefix_error) co_return PrefixFailed{std::move(*prefix_error)};
  if (!prefix.empty()) {
    guard.add_upload(prefix.size());
    // The prefix must reach the remote even if the client sends nothing more.
    relay.up.need_flush = true;
  }
  co_return Dialed{std::move(remote)};
}

std::string log_destination(const common::Metadata& metadata) {
  return common::log::escape_for_log(common::fmt_destination(common::metadata_destination(metadata)));
}

void log_dial_outcome(const Outcome& outcome, const common::Metadata& metadata) {
  const auto type = common::fmt_inbound_type(metadata.type);
  if (const auto* dial = std::get_if<DialFailed>(&outcome)) {
    VESK_WARN(kTcpConnectionLogTarget, "{} {} dial error: {}", type, log_destination(metadata), dial->error);
  } else if (const auto* prefix = std::get_if<PrefixFailed>(&outcome)) {
    VESK_WARN(kTcpConnectionLogTarget, "{} {} prefix write error: {}", type, log_destination(metadata),
              prefix->error.message());
  }
}

void log_relay_end(const std::expected<RelayAmounts, common::IoError>& result, const common::Metadata& metadata) {
  const auto type = common::fmt_inbound_type(metadata.type);
  if (result) {
    VESK_DEBUG(kTcpConnectionLogTarget, "{} {} relay closed: up={} down={}", type, log_destination(metadata),
               result->up, result->down);
  } else {
    VESK_DEBUG(kTcpConnectionLogTarget, "{} {} relay error: {}", type, log_destination(metadata),
               result.error().message());
  }
}

// dial_unless_closed: the dial and the prefix, raced against the close
// signal in a frame of their own, gone once the relay runs. The remote
// stream, or null when the connection was closed (silently) or the dial or
// prefix failed (logged).
asio::awaitable<common::BoxedTunnelStream> dial_unless_closed(const RuleMatch& match,
                                                              const common::Metadata& metadata,
                                                              std::span<const std::uint8_t> prefix,
                                                              RelayState& relay, ConnectionGuard& guard) {
  auto raced = common::race(guard.closed(), dial_and_prefix(match, metadata, prefix, relay, guard));
  auto ended = co_await std::move(raced);
  auto& work = std::get<1>(ended.outcomes);
  // Closed (also while the work was finishing): end without a log line.
  if (guard.counters().close_signal.is_set()) co_return nullptr;
  if (!work) std::rethrow_exception(work.error());
  auto* dialed = std::get_if<Dialed>(&*work);
  if (!dialed) {
    log_dial_outcome(*work, metadata);
    co_return nullptr;
  }
  co_return std::move(dialed->remote);
}

}  // namespace

asio::awaitable<std::expected<RoutedConnection, RouteRefusal>> route_connection(Tunnel& tunnel,
                                                                                common::Metadata& metadata) {
  if (tunnel.pre_handle_metadata(metadata)) co_return std::unexpected(RouteRefusal::UnmappedFakeIp);
  // Read before routing: a cold reload in between refuses the registration.
  const std::uint64_t generation = tunnel.tcp_generation();
  auto route = tunnel.match_connection(metadata);
  RuleMatch match = co_await std::move(route);
  if (!match.outbound) co_return std::unexpected(RouteRefusal::NoOutbound);
  VESK_INFO(kTcpConnectionLogTarget, "{}", routed_connection_line(metadata, match));
  std::optional<ConnectionGuard> guard = tunnel.new_connection_record(generation, metadata, match);
  if (!guard) co_return std::unexpected(RouteRefusal::Invalidated);
  co_return RoutedConnection{std::move(match), std::move(*guard)};
}

asio::awaitable<void> handle_tcp_connection(TunnelPtr tunnel, common::Metadata metadata, common::BoxedStream client,
                                            std::vector<std::uint8_t> prefix, RelayOptions relay_options) {
  auto route = route_connection(*tunnel, metadata);
  auto routed = co_await std::move(route);
  if (!routed) co_return;
  const RuleMatch& match = routed->match;
  ConnectionGuard& guard = routed->guard;

  // Declared after the guard and the match so that, on every way out, the
  // streams and buffers go first, then the record, then the routing snapshot.
  RelayState relay;
  const common::BoxedStream client_stream = std::move(client);

  // The close signal wins a tie: a connection closed before the race starts
  // dials nothing.
  if (guard.counters().close_signal.is_set()) co_return;
  auto dial = dial_unless_closed(match, metadata, prefix, relay, guard);
  const common::BoxedTunnelStream remote = co_await std::move(dial);
  if (!remote) co_return;
  // The bytes the listener took are the remote's now; an idle relay keeps
  // no copy of them.
  std::vector<std::uint8_t>().swap(prefix);
  // The relay watches the close signal itself: one race for the whole
  // relay keeps an idle connection small.
  relay_options.end_on_close = true;
  auto run = relay_streams(*client_stream, *remote, relay, guard, relay_options);
  auto result = co_await std::move(run);
  if (guard.counters().close_signal.is_set()) co_return;
  log_relay_end(result, metadata);
}

}  // namespace vesk::tunnel
