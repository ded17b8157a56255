/*
 * Runs an outbound's TCP dial against a deadline. One already set in the dial context wins over a
 * fresh one, and the scope for it is entered before the dial is created.
 */
#include "listener/http/dial.hpp"

#include <chrono>
#include <fmt/format.h>

#include "common/async/timeout.hpp"

namespace vesk::listener::http {
namespace {

// TODO(M1-11): the tunnel's dial_with_deadline and kDialDeadline replace this.
constexpr std::chrono::seconds kDialDeadline{5};

}  // namespace

boost::asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> dial_outbound_tcp(
    const common::OutboundProxyPtr& outbound, const common::Metadata& metadata, common::DialContext& ctx) {
  const auto deadline = ctx.current_dial_deadline().value_or(common::DialContext::Clock::now() + kDialDeadline);
  auto scope = ctx.enter_dial_scope(deadline);
  auto dial = outbound->dial_tcp(metadata, ctx);
  // The timer takes a duration, so the deadline is turned into the time still left.
  auto raced = common::with_timeout(deadline - common::DialContext::Clock::now(), std::move(dial));
  auto result = co_await std::move(raced);
  // An empty outer result means the time ran out; the dial's own failure sits in the inner result
  // and is returned unchanged below.
  if (!result)
    co_return std::unexpected(common::ProxyError::io(common::IoError(
        common::IoErrorKind::TimedOut,
        fmt::format("dial via {} exceeded the {}s deadline", outbound->name(), kDialDeadline.count()))));
  co_return std::move(*result);
}

}  // namespace vesk::listener::http
