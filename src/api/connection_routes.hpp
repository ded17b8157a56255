// The routes that act on the tracked connections: closing all of them,
// closing one by its id, and the push feed that sends the connection
// snapshot to a WebSocket client at a fixed interval.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/http_message.hpp"
#include "api/router.hpp"
#include "tunnel/statistics.hpp"

namespace vesk::api {

// parse_connection_id reads a UUID written as 32 hex digits, hyphenated
// (8-4-4-4-12), hyphenated in braces, or hyphenated after "urn:uuid:"; the
// digits in either case. Nothing for any other text.
std::optional<tunnel::ConnectionId> parse_connection_id(std::string_view text);

// DELETE /connections: closes every tracked connection; 204.
boost::asio::awaitable<ApiResponse> delete_connections(ApiState& state, ApiRequest& request,
                                                       const PathParams& params);
// DELETE /connections/{id}: closes the connection `id` when it is tracked;
// 204 either way, 400 with an empty body when `id` is no UUID.
boost::asio::awaitable<ApiResponse> delete_connection(ApiState& state, ApiRequest& request,
                                                      const PathParams& params);

// FeedClock: the time a push feed keeps, apart from the steady clock so
// that tests can drive it.
class FeedClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~FeedClock() = default;
  virtual time_point now() const = 0;
  // sleep_until completes at `deadline`, at once when it has passed;
  // cancellable.
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;
};

// steady_feed_clock: the steady clock, with timers on the caller's executor.
FeedClock& steady_feed_clock();

// SnapshotSource: one complete snapshot as JSON text, or none when it could
// not be written.
using SnapshotSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// run_push_feed sends a snapshot at once, then one at every interval after
// that (ticks at start + k * interval; ticks missed while a send was slow
// are sent at once, one after the other, until the feed has caught up),
// each as one text message. It reads the socket meanwhile: a close frame,
// the end of the connection or a read error ends it at once; other
// messages are ignored. A failed send or a snapshot that could not be
// written ends it too. Nothing is logged.
boost::asio::awaitable<void> run_push_feed(WebSocketChannel& channel, SnapshotSource snapshot,
                                           std::chrono::milliseconds interval, FeedClock& clock);

// connections_push_feed: run_push_feed of the connection snapshots of
// `state` on the steady clock; `interval` is already clamped. `state`
// outlives the session (the router holds it).
boost::asio::awaitable<void> connections_push_feed(WebSocketChannel& channel, ApiState& state,
                                                   std::chrono::milliseconds interval);

}  // namespace vesk::api
