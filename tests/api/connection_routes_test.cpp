// Closing connections by id and all at once, and the push feed driven by a
// fake clock over a scripted WebSocket.
#include "api/connection_routes.hpp"

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include "common/async/notify.hpp"
#include "common/async/task.hpp"
#include "support/async_test.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ParseConnectionId, Forms) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
      {"67e5504410b1426f9247bb680e5fe0c8", true},
      {"67E5504410B1426F9247BB680E5FE0C8", true},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
      {"{67E55044-10b1-426F-9247-bb680e5fe0c8}", true},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8", true},
      {"", false},
      {"not-a-uuid", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", false},     // one digit short
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a", false},   // one digit long
      {"67e5504410b1426f9247bb680e5fe0c", false},         // 31 digits
      {"67e55044-10b1-426f-9247bb680e5fe0c8-", false},    // hyphen moved
      {"67e55044_10b1_426f_9247_bb680e5fe0c8", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0g8", false},    // not hex
      {"{67e5504410b1426f9247bb680e5fe0c8}", false},      // braces need hyphens
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8}", false},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", false},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", false},
      {"urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}", false},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", false},
      {"+7e55044-10b1-426f-9247-bb680e5fe0c8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto id = parse_connection_id(c.text);
    ASSERT_EQ(id.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(boost::uuids::to_string(*id), canonical);
    }
  }
}

class ConnectionRoutes : public test::AsyncTest {
 protected:
  ApiState state_{common::log::make_log_broadcast()};
  void SetUp() override { state_.tunnel = tunnel::Tunnel::create(); }

  tunnel::ConnectionGuard open() {
    common::Metadata md;
    md.network = common::Network::Tcp;
    return tunnel::Statistics::insert_connection(state_.tunnel->statistics(), md, "MATCH", "", "DIRECT");
  }
  ApiResponse close_one(std::string id) {
    ApiRequest request;
    request.method = "DELETE";
    PathParams params;
    params.values.emplace_back("id", std::move(id));
    return run(delete_connection(state_, request, params));
  }
};

TEST_F(ConnectionRoutes, CloseOneByAnyFormAndCloseAll) {
  auto kept = open();
  const std::string kept_id = tunnel::fmt_connection_id(kept.id());
  std::vector<tunnel::ConnectionGuard> guards;
  std::vector<std::string> forms;
  for (int i = 0; i < 3; ++i) guards.push_back(open());
  std::string upper = tunnel::fmt_connection_id(guards[0].id());
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  forms.push_back(upper);
  forms.push_back("%7B" + tunnel::fmt_connection_id(guards[1].id()) + "%7D");  // braces, as a client encodes them
  forms.push_back("urn:uuid:" + tunnel::fmt_connection_id(guards[2].id()));
  for (std::size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(forms[i]);
    const ApiResponse r = close_one(forms[i]);
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(guards[i].counters().close_signal.is_set());
    EXPECT_EQ(state_.tunnel->statistics()->find_connection(guards[i].id()), nullptr);
  }
  // An id no connection has, and one that is no UUID.
  EXPECT_EQ(close_one("00000000-0000-0000-0000-000000000000").status, 204);
  const ApiResponse bad = close_one(kept_id + "0");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.empty());
  EXPECT_TRUE(bad.content_type.empty());
  EXPECT_FALSE(kept.counters().close_signal.is_set());
  EXPECT_EQ(state_.tunnel->statistics()->connection_count(), 1u);

  auto another = open();
  ApiRequest request;
  const ApiResponse all = run(delete_connections(state_, request, PathParams{}));
  EXPECT_EQ(all.status, 204);
  EXPECT_EQ(state_.tunnel->statistics()->connection_count(), 0u);
  EXPECT_TRUE(kept.counters().close_signal.is_set());
  EXPECT_TRUE(another.counters().close_signal.is_set());
}

// FakeClock: time moves only when a send takes it forward or a feed sleeps
// until a deadline before `horizon`; a later deadline never comes (the
// sleep waits until it is cancelled).
class FakeClock final : public FeedClock {
 public:
  time_point now() const override { return now_; }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    if (deadline - start > horizon) {
      asio::steady_timer never(co_await asio::this_coro::executor, time_point::max());
      co_await never.async_wait(asio::use_awaitable);
    }
    now_ = std::max(now_, deadline);
    co_return;
  }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start);
  }

  const time_point start = std::chrono::steady_clock::time_point{} + 1000h;
  time_point now_ = start;
  std::chrono::steady_clock::duration horizon = 1h;
};

// ScriptedSocket: records each send with the fake time it started; a send
// may take time (`send_costs`) or fail (from `fail_from` on). receive hands
// out `incoming` and then waits until `close()`; after that it reports the
// connection gone.
class ScriptedSocket final : public WebSocketChannel {
 public:
  explicit ScriptedSocket(FakeClock& clock) : clock_(clock) {}

  asio::awaitable<bool> send_text(std::string text) override {
    const std::size_t index = sent.size();
    sent.push_back({clock_.elapsed(), std::move(text)});
    if (index >= fail_from) co_return false;
    if (auto it = send_costs.find(index); it != send_costs.end()) clock_.now_ += it->second;
    co_return true;
  }
  asio::awaitable<std::optional<std::string>> receive() override {
    ++receives;
    if (!incoming.empty()) {
      std::string m = std::move(incoming.front());
      incoming.pop_front();
      co_return m;
    }
    if (!closed_) co_await gone_.notified();
    co_return std::nullopt;
  }
  void close() {
    closed_ = true;
    gone_.notify_one();
  }

  struct Sent {
    std::chrono::milliseconds at;
    std::string text;
  };
  std::vector<Sent> sent;
  std::map<std::size_t, std::chrono::milliseconds> send_costs;
  std::size_t fail_from = SIZE_MAX;
  std::deque<std::string> incoming;
  int receives = 0;

 private:
  FakeClock& clock_;
  common::Notify gone_;
  bool closed_ = false;
};

SnapshotSource counting_source(int& built) {
  return [&built]() -> asio::awaitable<std::optional<std::string>> {
    ++built;
    co_return "{\"n\":" + std::to_string(built) + "}";
  };
}

class PushFeed : public test::AsyncTest {
 protected:
  FakeClock clock_;
  ScriptedSocket socket_{clock_};
  int built_ = 0;

  // settle runs every handler that is ready.
  void settle() {
    io_.restart();
    while (io_.poll() > 0) {
    }
  }
};

TEST_F(PushFeed, FirstSnapshotAtOnceThenOnTheGridWithMissedTicksInABurst) {
  socket_.send_costs[1] = 350ms;  // the tick at 100 ms sends until 450 ms
  socket_.fail_from = 7;
  run(run_push_feed(socket_, counting_source(built_), 100ms, clock_));
  std::vector<long> at;
  for (const auto& s : socket_.sent) at.push_back(static_cast<long>(s.at.count()));
  // 200, 300 and 400 were missed and go out at once; 500 is on time again.
  EXPECT_EQ(at, (std::vector<long>{0, 100, 450, 450, 450, 500, 600, 700}));
  EXPECT_EQ(socket_.sent[0].text, R"({"n":1})");
  EXPECT_EQ(socket_.sent[3].text, R"({"n":4})");
  // The failed send ended it: nothing was built after it.
  EXPECT_EQ(built_, 8);
}

TEST_F(PushFeed, AClosingClientEndsTheFeedWithoutWaitingForATick) {
  socket_.incoming = {"ignored", "also ignored"};
  auto feed = common::spawn(io_.get_executor(), run_push_feed(socket_, counting_source(built_), 24h, clock_));
  settle();
  // One snapshot, the client's messages read and passed over, and the next
  // tick a day away.
  EXPECT_EQ(socket_.sent.size(), 1u);
  EXPECT_EQ(socket_.receives, 3);
  EXPECT_FALSE(feed.is_finished());
  socket_.close();
  settle();
  ASSERT_TRUE(feed.is_finished());
  EXPECT_EQ(socket_.sent.size(), 1u);
}

TEST_F(PushFeed, ASnapshotThatCannotBeWrittenEndsIt) {
  int calls = 0;
  SnapshotSource failing = [&calls]() -> asio::awaitable<std::optional<std::string>> {
    if (++calls == 3) co_return std::nullopt;
    co_return "{}";
  };
  run(run_push_feed(socket_, std::move(failing), 100ms, clock_));
  EXPECT_EQ(socket_.sent.size(), 2u);
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace vesk::api
