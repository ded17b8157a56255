// The deadline every dial the tunnel starts runs under (TCP and UDP alike):
// the outermost dial sets it, and the dials nested in it (groups trying
// members, relay chains, dialer proxies, resolution through a proxy) read it
// from the DialContext and stay within it.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/async/timeout.hpp"
#include "common/outbound/dial_context.hpp"
#include "common/proxy_error.hpp"

namespace vesk::tunnel {

// kDialDeadline: how long a dial the tunnel starts may take, nested dials included.
inline constexpr std::chrono::seconds kDialDeadline{5};

// dial_deadline_for: the deadline a new dial takes: the enclosing scope's
// (ctx.current_dial_deadline()) when there is one, else now + kDialDeadline.
common::DialContext::Clock::time_point dial_deadline_for(const common::DialContext& ctx);

// dial_deadline_error: Io of kind TimedOut, "dial via {} exceeded the {}s
// deadline" with `outbound_name` and kDialDeadline's seconds, whatever
// deadline the dial had.
common::ProxyError dial_deadline_error(std::string_view outbound_name);

// dial_with_deadline awaits `dial` (an outbound's dial_tcp or dial_udp made
// with `ctx`, not yet started) inside a dial scope of `ctx` carrying
// `deadline`, and races it against a timer that fires at `deadline`. Yields
// the dial's result, or dial_deadline_error(outbound_name) when the timer
// fired first; the dial is then cancelled and waited for before this
// returns. A dial that completes by the time the timer fires wins the tie.
// `outbound_name` and `ctx` are borrowed until it completes. Cancelling the
// caller cancels the dial and throws.
template <class T>
boost::asio::awaitable<std::expected<T, common::ProxyError>> dial_with_deadline(
    std::string_view outbound_name, common::DialContext::Clock::time_point deadline, common::DialContext& ctx,
    boost::asio::awaitable<std::expected<T, common::ProxyError>> dial) {
  auto scope = ctx.enter_dial_scope(deadline);
  std::optional<std::expected<T, common::ProxyError>> out;
  // Named, not a temporary of the co_await expression (g++ 12).
  auto inner = common::detail::store_into(std::move(dial), out);
  auto race = common::detail::run_with_deadline(deadline - common::DialContext::Clock::now(), std::move(inner));
  const bool completed = co_await std::move(race);
  if (!completed) co_return std::unexpected(dial_deadline_error(outbound_name));
  co_return std::move(*out);
}

}  // namespace vesk::tunnel
