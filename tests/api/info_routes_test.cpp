// GET /logs through the router: the level and format read from the query,
// only entries logged after the request, one line per chunk, and the same
// JSON without a line end over a WebSocket.
#include "api/info_routes.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "api/routes.hpp"
#include "support/api_requests.hpp"
#include "support/async_test.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;
using common::log::LogLevel;
using common::log::LogRecord;

// The time is fixed at three hours past midnight UTC, which is why the structured lines below must
// read 03:00:00 on every machine.
LogRecord logs_record(LogLevel level, std::string message) {
  return LogRecord{std::move(message), std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(3),
                   level};
}

// A WebSocket that keeps what is sent and fails the send after `limit`
// messages; the client never writes.
class RecordingChannel final : public WebSocketChannel {
 public:
  explicit RecordingChannel(std::size_t limit) : limit_(limit) {}
  asio::awaitable<bool> send_text(std::string text) override {
    // Tested before storing, so the refused message is not kept: with a limit of 2 the third call
    // returns false and sent still holds two.
    if (sent.size() == limit_) co_return false;
    sent.push_back(std::move(text));
    co_return true;
  }
  // Stays pending for an hour, like a client that is connected but silent. In the test's time only
  // a failed send can therefore end the feed.
  asio::awaitable<std::optional<std::string>> receive() override {
    asio::steady_timer idle(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await idle.async_wait(asio::use_awaitable);
    co_return std::nullopt;
  }
  std::vector<std::string> sent;

 private:
  std::size_t limit_;
};

class LogsRoute : public test::AsyncTest {
 protected:
  // The tunnel is set before the router is built from the state. Both the router and the tests
  // hold the same state, so what a test sends on log_events reaches the route's feeds.
  LogsRoute() : state_(std::make_shared<ApiState>(common::log::make_log_broadcast())) {
    state_->tunnel = tunnel::Tunnel::create();
    router_ = build_router(state_);
  }

  // Runs the dispatch to its end, so the feed is already subscribed when this returns and entries
  // sent afterwards are not missed.
  ApiResponse get_logs(std::string query, bool upgrade = false) {
    ApiRequest request = test::loopback_api_request("GET", "/logs", std::move(query));
    if (upgrade) request = test::as_websocket_upgrade(std::move(request));
    return run(router_->dispatch(std::move(request)));
  }

  // Sends one entry for each level, from Debug up to Error, with the level's name as its message,
  // so a received payload tells which entries passed the filter.
  void publish_levels() {
    for (const auto level : {LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error})
      (void)state_->log_events.send(logs_record(level, std::string(common::log::log_level_name(level))));
  }

  std::shared_ptr<ApiState> state_;
  std::shared_ptr<const Router> router_;
};

TEST_F(LogsRoute, LevelAndFormatFromTheQuery) {
  struct Case {
    std::string query;
    std::vector<std::string> lines;  // the first lines streamed after the four entries
  };
  const std::vector<Case> cases{
      {"", {R"({"payload":"info","type":"info"})", R"({"payload":"warning","type":"warning"})"}},
      {"level=WARN", {R"({"payload":"warning","type":"warning"})", R"({"payload":"error","type":"error"})"}},
      {"level=warning", {R"({"payload":"warning","type":"warning"})"}},
      {"level=Debug", {R"({"payload":"debug","type":"debug"})"}},
      {"level=error", {R"({"payload":"error","type":"error"})"}},
      {"level=warn&format=structured",
       {R"({"fields":[],"level":"warn","message":"warning","time":"03:00:00"})"}},
      {"level=error&format=Structured&other=1", {R"({"payload":"error","type":"error"})"}},
  };
  // The entry sent first is an Error, which would pass each level used here; if the feed replayed
  // older entries, it would come out as the first line. Only the listed lines are read: with an
  // empty query the error entry remains unread.
  for (const auto& c : cases) {
    (void)state_->log_events.send(logs_record(LogLevel::Error, "before the request"));
    const ApiResponse res = get_logs(c.query);
    ASSERT_TRUE(res.stream) << c.query;
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.content_type, "application/json");
    publish_levels();
    for (const auto& line : c.lines) {
      const auto got = run(res.stream->next());
      ASSERT_TRUE(got) << c.query;
      EXPECT_EQ(*got, line + "\n") << c.query;
    }
  }
}

TEST_F(LogsRoute, RefusedLevels) {
  // An empty value, a level the query does not know, and a trailing encoded space are all refused;
  // the value is not trimmed. No stream may be attached to a refusal.
  for (const char* query : {"level=trace", "level=", "level=verbose", "level=info%20"}) {
    const ApiResponse res = get_logs(query);
    EXPECT_EQ(res.status, 400) << query;
    EXPECT_EQ(res.body, R"({"message":"Body invalid"})") << query;
    EXPECT_FALSE(res.stream) << query;
  }
  EXPECT_EQ(get_logs("level=a&level=b").status, 400);  // a field given twice
}

// A wait for silence would never end, so the test closes the channel instead. Had one of the four
// entries passed the filter, next() would return it before it reported the end.
TEST_F(LogsRoute, SilentSendsNothingAndTheWebSocketDropsTheLineEnd) {
  const ApiResponse silent = get_logs("level=silent");
  ASSERT_TRUE(silent.stream);
  publish_levels();
  // Replacing the only sender closes the channel: the feed ends, having sent nothing.
  state_->log_events = common::log::make_log_broadcast();
  EXPECT_EQ(run(silent.stream->next()), std::nullopt);
}

TEST_F(LogsRoute, WebSocketSendsTheSameJsonWithoutLineEnd) {
  const ApiResponse res = get_logs("level=warning&format=structured", /*upgrade=*/true);
  ASSERT_TRUE(res.websocket);
  EXPECT_FALSE(res.stream);
  publish_levels();
  // Each round leaves two entries at level warning or above. Two rounds give four, so there is a
  // third message for the channel to refuse after its limit of 2; with one round the feed would go
  // on waiting.
  publish_levels();
  RecordingChannel channel(2);
  run(res.websocket(channel));  // ends when the third send fails
  EXPECT_EQ(channel.sent, (std::vector<std::string>{
                              R"({"fields":[],"level":"warn","message":"warning","time":"03:00:00"})",
                              R"({"fields":[],"level":"error","message":"error","time":"03:00:00"})"}));
}

}  // namespace
}  // namespace vesk::api
