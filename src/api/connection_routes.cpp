#include "api/connection_routes.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/api_error.hpp"
#include "api/connections.hpp"
#include "api/extract.hpp"
#include "common/async/race.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kUrnPrefix = "urn:uuid:";

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with hyphens after the 8th, 12th, 16th and 20th when
// `hyphenated`.
std::optional<tunnel::ConnectionId> parse_digits(std::string_view text, bool hyphenated) {
  if (text.size() != (hyphenated ? 36u : 32u)) return std::nullopt;
  constexpr std::array<std::size_t, 4> kHyphens = {8, 13, 18, 23};
  tunnel::ConnectionId id{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && std::find(kHyphens.begin(), kHyphens.end(), i) != kHyphens.end()) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    auto& byte = id.data[nibble / 2];
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
    ++nibble;
  }
  return id;
}

class SteadyFeedClock final : public FeedClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await std::move(wait);
  }
};

// The sending half of a push feed; returns when a send fails.
asio::awaitable<void> send_snapshots(WebSocketChannel& channel, SnapshotSource& snapshot,
                                     std::chrono::milliseconds interval, FeedClock& clock) {
  auto due = clock.now();
  for (;;) {
    auto build = snapshot();
    std::optional<std::string> text = co_await std::move(build);
    if (!text) co_return;
    auto send = channel.send_text(std::move(*text));
    if (!co_await std::move(send)) co_return;
    // The next tick is due one interval after the previous one was due, not
    // after this send ended: a slow send is followed by the missed ticks.
    due += interval;
    auto sleep = clock.sleep_until(due);
    co_await std::move(sleep);
  }
}

// The reading half: ends with the connection (close frame, end, error).
asio::awaitable<void> drain_until_closed(WebSocketChannel& channel) {
  for (;;) {
    auto next = channel.receive();
    auto message = co_await std::move(next);
    if (!message) co_return;
  }
}

}  // namespace

std::optional<tunnel::ConnectionId> parse_connection_id(std::string_view text) {
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return parse_digits(text.substr(1, 36), true);
  if (text.starts_with(kUrnPrefix)) return parse_digits(text.substr(kUrnPrefix.size()), true);
  return parse_digits(text, true);
}

asio::awaitable<ApiResponse> delete_connections(ApiState& state, ApiRequest&, const PathParams&) {
  if (state.tunnel) (void)state.tunnel->statistics()->close_all_connections();
  co_return status_response(204);
}

asio::awaitable<ApiResponse> delete_connection(ApiState& state, ApiRequest&, const PathParams& params) {
  const auto text = path_text(params, "id");
  if (!text) co_return status_response(400);
  const auto id = parse_connection_id(*text);
  if (!id) co_return status_response(400);
  if (state.tunnel) state.tunnel->statistics()->remove_connection(*id);
  co_return status_response(204);
}

FeedClock& steady_feed_clock() {
  static SteadyFeedClock clock;
  return clock;
}

asio::awaitable<void> run_push_feed(WebSocketChannel& channel, SnapshotSource snapshot,
                                    std::chrono::milliseconds interval, FeedClock& clock) {
  // Whichever half ends first ends the other: the client is not kept
  // waiting for the next tick (an interval may be years) to be noticed gone.
  auto sending = send_snapshots(channel, snapshot, interval, clock);
  auto reading = drain_until_closed(channel);
  auto raced = common::race(std::move(sending), std::move(reading));
  (void)co_await std::move(raced);
}

asio::awaitable<void> connections_push_feed(WebSocketChannel& channel, ApiState& state,
                                            std::chrono::milliseconds interval) {
  SnapshotSource snapshot = [&state] { return connections_snapshot(state); };
  auto feed = run_push_feed(channel, std::move(snapshot), interval, steady_feed_clock());
  co_await std::move(feed);
}

}  // namespace vesk::api
