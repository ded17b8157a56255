/*
 * Gives two requests a constant JSON answer and turns the third into a live feed of log entries.
 * The feed request goes through query extraction and then level parsing, and subscribes to the log
 * events once it has cleared both. The receiver it obtains then has one owner, either a WebSocket
 * session or the response's stream.
 */
#include "api/info_routes.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/api_error.hpp"
#include "api/extract.hpp"
#include "api/feeds.hpp"
#include "common/ascii_case.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;
using common::log::LogLevel;

struct LogsQuery {
  std::optional<std::string> level;
  std::optional<std::string> format;
};

// The text comes by value so that it can be lowered in place: "WARN" becomes "warn" and gives
// Warning. An empty text matches no name and gives none; the default is applied by the caller, for
// an absent level.
std::optional<LogLevel> log_threshold(std::string level) {
  for (char& c : level) c = common::ascii_lower(c);
  if (level == "debug") return LogLevel::Debug;
  if (level == "info") return LogLevel::Info;
  if (level == "warning" || level == "warn") return LogLevel::Warning;
  if (level == "error") return LogLevel::Error;
  if (level == "silent") return LogLevel::Silent;
  return std::nullopt;
}

}  // namespace

asio::awaitable<ApiResponse> get_hello(ApiState&, ApiRequest&, const PathParams&) {
  co_return json_response(R"({"hello":"vesk"})");
}

asio::awaitable<ApiResponse> get_version(ApiState&, ApiRequest&, const PathParams&) {
  co_return json_response(R"({"version":"v0.22.0","orvin":true})");
}

asio::awaitable<ApiResponse> get_logs(ApiState& state, ApiRequest& request, const PathParams&) {
  auto q = query<LogsQuery>(request, field("level", &LogsQuery::level), field("format", &LogsQuery::format));
  if (!q) co_return rejection_response(q.error());
  const auto threshold = log_threshold(q->level.value_or("info"));
  if (!threshold) co_return api_error_response(400, kBodyInvalid);
  // An absent format compares unequal, so it means plain lines. Unlike the level, this text is
  // compared with its case as sent.
  const bool structured = q->format == "structured";

  // Only what is logged from here on reaches the client.
  common::log::LogReceiver receiver = state.log_events.subscribe();
  ApiResponse res;
  if (request.upgradable && is_websocket_request(request)) {
    // The session is a copyable function: the receiver waits in a shared box.
    auto held = std::make_shared<common::log::LogReceiver>(std::move(receiver));
    const LogLevel min_level = *threshold;
    // Copies of this function share one box, and the first call moves the receiver out of it, so
    // the response can serve a single session.
    res.websocket = [held, min_level, structured](WebSocketChannel& channel) {
      return log_ws_writer(channel, std::move(*held), min_level, structured);
    };
    co_return res;
  }
  res.content_type = std::string(kJsonContentType);
  res.stream = log_line_stream(std::move(receiver), *threshold, structured);
  co_return res;
}

}  // namespace vesk::api
