// The live feeds: GET /traffic and GET /memory stream one sample a second to
// any number of clients, over a WebSocket or as a chunked body of JSON
// lines. One feed task per kind samples and broadcasts; it starts with the
// first subscriber and ends at the first tick without one. The line stream
// and the JSON of a log event serve GET /logs as well.
//
// Every writer and body also reads its client's socket: a client that
// closes or goes away ends them at once and drops its receiver, so that an
// abandoned client leaves no feed task behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/http_message.hpp"
#include "api/router.hpp"
#include "common/log/broadcast.hpp"
#include "tunnel/statistics.hpp"

namespace vesk::api {

// A receiver more than this many samples behind loses the oldest.
inline constexpr std::size_t kFeedCapacity = 2;
inline constexpr std::chrono::seconds kFeedPeriod{1};
// Every /memory stream starts with this text, before the first sample.
inline constexpr std::string_view kFirstMemoryText = R"({"inuse":0,"oslimit":0})";

using FeedReceiver = common::broadcast::Receiver<std::string>;

// FeedTicker: a feed task's clock.
class FeedTicker {
 public:
  virtual ~FeedTicker() = default;
  // tick completes at once the first time, then one period after the
  // previous tick.
  virtual boost::asio::awaitable<void> tick() = 0;
};

// interval_ticker: a FeedTicker on the steady clock.
std::unique_ptr<FeedTicker> interval_ticker(std::chrono::steady_clock::duration period);

// memory_hub: the process-wide hub of the memory feed.
const FeedHubPtr& memory_hub();

// subscribe_traffic_feed: a new receiver of the traffic feed of `state`,
// starting the feed on `ex` when none runs. A starting subscriber takes one
// traffic sample first, so that the feed's first sample covers the time
// since then.
FeedReceiver subscribe_traffic_feed(ApiState& state, const boost::asio::any_io_executor& ex);
// subscribe_memory_feed: the same for the memory feed.
FeedReceiver subscribe_memory_feed(const boost::asio::any_io_executor& ex);

// traffic_text: the TrafficResponse {"up":..,"down":..,"upTotal":..,"downTotal":..}.
std::string traffic_text(const tunnel::TrafficSample& sample);
// memory_text: {"inuse":N,"oslimit":0}.
std::string memory_text(std::uint64_t inuse);

// feed_line_stream: a body of one line per text ("{}\n"): `first` when
// given, then the feed's texts; lost samples are skipped silently, and the
// body ends when the feed does.
std::shared_ptr<BodyStream> feed_line_stream(FeedReceiver receiver, std::optional<std::string> first = std::nullopt);

// log_event_json: structured {"fields":[],"level":L,"message":M,"time":"hh:mm:ss"}
// with L "debug", "info", "warn" or "error"; plain {"payload":M,"type":L}
// with L "debug", "info", "warning" or "error". The time of day is UTC.
std::string log_event_json(const common::log::LogRecord& event, bool structured);

// log_line_stream: a body of one line per event at `min_level` or above,
// rendered by log_event_json; lost events are skipped silently.
std::shared_ptr<BodyStream> log_line_stream(common::log::LogReceiver receiver, common::log::LogLevel min_level,
                                            bool structured);

// traffic_ws_writer sends each text of `receiver` as a Text message until a
// send fails, the feed ends, or the client closes or goes away.
boost::asio::awaitable<void> traffic_ws_writer(WebSocketChannel& channel, FeedReceiver receiver);
// log_ws_writer sends each event at `min_level` or above as a Text message
// (log_event_json, no line end) until a send fails, the broadcast closes, or
// the client closes or goes away; lost events are skipped silently.
boost::asio::awaitable<void> log_ws_writer(WebSocketChannel& channel, common::log::LogReceiver receiver,
                                           common::log::LogLevel min_level, bool structured);
// memory_ws_writer sends the first memory text, only then subscribes to the
// memory feed, and goes on like traffic_ws_writer.
boost::asio::awaitable<void> memory_ws_writer(WebSocketChannel& channel);

// GET /traffic and GET /memory: a WebSocket for an upgrade request, else
// 200 "application/json" with a chunked body of lines.
boost::asio::awaitable<ApiResponse> get_traffic(ApiState& state, ApiRequest& request, const PathParams& params);
boost::asio::awaitable<ApiResponse> get_memory(ApiState& state, ApiRequest& request, const PathParams& params);

}  // namespace vesk::api
