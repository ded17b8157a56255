// The live feeds: the texts of the traffic and memory samples and of log
// events; the feed task's start, sharing, lagging and end on a manual
// clock; and the chunked and WebSocket forms over a loopback server, where
// a client that leaves must end its feed task.
#include "api/feeds.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http_server.hpp"
#include "api/routes.hpp"
#include "common/async/semaphore.hpp"
#include "common/async/task.hpp"
#include "common/log/pipeline.hpp"
#include "support/async_test.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using common::log::LogLevel;
using common::log::LogRecord;

// ManualTicker: the first tick at once, each later one when the test
// advances the shared clock by a period.
struct ManualClock {
  // One permit stands for one period. The semaphore is shared, so a ticker can outlive the clock
  // object that made it. Two tickers of one clock compete for permits: an advance() lets only one
  // of them go on.
  std::shared_ptr<common::Semaphore> periods = std::make_shared<common::Semaphore>(0);

  std::function<std::unique_ptr<FeedTicker>()> factory() const {
    // The lambda copies the shared pointer and does not capture `this`, so a hub may keep the
    // factory after the ManualClock is gone.
    return [periods = periods] { return std::make_unique<Ticker>(periods); };
  }
  // A permit added while no ticker waits is kept, so the next tick passes at once.
  void advance() const { periods->add_permits(1); }

  struct Ticker final : FeedTicker {
    explicit Ticker(std::shared_ptr<common::Semaphore> p) : periods(std::move(p)) {}
    asio::awaitable<void> tick() override {
      // exchange() returns the old value, so the first call finishes without a permit and later
      // calls go on to wait.
      if (std::exchange(first, false)) co_return;
      auto acquire = periods->acquire();
      auto permit = co_await std::move(acquire);
      // Uses the permit up. If it went back to the semaphore, a single advance() would let every
      // later tick through.
      if (permit) permit->forget();
    }
    std::shared_ptr<common::Semaphore> periods;
    bool first = true;
  };
};

std::shared_ptr<ApiState> make_state() {
  auto state = std::make_shared<ApiState>(common::log::make_log_broadcast());
  state->tunnel = tunnel::Tunnel::create();
  return state;
}

// wait_until polls `done` for up to two seconds.
bool wait_until(const std::function<bool()>& done) {
  // 400 turns of 5 ms make the two seconds.
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more look after the last sleep, in case the condition came true during it.
  return done();
}

// Only the time of day reaches the texts, so the day is arbitrary. sys_days is midnight UTC, and
// 7h + 5min + 9s must therefore print as 07:05:09 whatever the machine's time zone.
LogRecord record(LogLevel level, std::string message, std::chrono::seconds since_midnight) {
  const auto day = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17};
  return LogRecord{std::move(message), day + since_midnight, level};
}

TEST(FeedTexts, SamplesAndLogEvents) {
  EXPECT_EQ(traffic_text({.up_delta = 1, .down_delta = 2, .up_total = 30, .down_total = 40}),
            R"({"up":1,"down":2,"upTotal":30,"downTotal":40})");
  // A total above the signed 64-bit range is cut to 2^63 - 1 and does not turn negative. The
  // members left out are zero.
  EXPECT_EQ(traffic_text({.up_total = 18'446'744'073'709'551'615ull}),
            R"({"up":0,"down":0,"upTotal":9223372036854775807,"downTotal":0})");
  EXPECT_EQ(memory_text(123456), R"({"inuse":123456,"oslimit":0})");

  struct Case {
    LogRecord event;
    std::string structured;
    std::string plain;
  };
  // The two forms name levels differently: Warning is "warn" in the structured text and "warning"
  // in the plain one.
  const std::vector<Case> cases{
      {record(LogLevel::Warning, "disk \"low\"", 7h + 5min + 9s),
       R"({"fields":[],"level":"warn","message":"disk \"low\"","time":"07:05:09"})",
       R"({"payload":"disk \"low\"","type":"warning"})"},
      {record(LogLevel::Debug, "a\nb", 0s), R"({"fields":[],"level":"debug","message":"a\nb","time":"00:00:00"})",
       R"({"payload":"a\nb","type":"debug"})"},
      {record(LogLevel::Info, "x", 23h + 59min + 59s), R"({"fields":[],"level":"info","message":"x","time":"23:59:59"})",
       R"({"payload":"x","type":"info"})"},
      {record(LogLevel::Error, "bad \xFF byte", 12h), R"({"fields":[],"level":"error","message":"bad \uFFFD byte","time":"12:00:00"})",
       R"({"payload":"bad \uFFFD byte","type":"error"})"},
  };
  for (const Case& c : cases) {
    // The expectations spell U+FFFD as an escape; the writer sends its bytes.
    const auto unescape = [](std::string s) {
      // Each turn replaces one six-character escape by three bytes. The loop ends because the
      // replacement holds no escape itself.
      for (std::size_t at; (at = s.find("\\uFFFD")) != std::string::npos;) s.replace(at, 6, "\xEF\xBF\xBD");
      return s;
    };
    EXPECT_EQ(log_event_json(c.event, true), unescape(c.structured));
    EXPECT_EQ(log_event_json(c.event, false), unescape(c.plain));
  }
}

TEST(FeedTexts, LogLinesFilterByLevelAndTraceArrivesAsDebug) {
  asio::io_context io;
  std::shared_ptr<BodyStream> warning_up, everything, silent;
  {
    // The real pipeline publishes what the streams read.
    common::log::LogBroadcast events = common::log::make_log_broadcast();
    common::log::LogPipeline pipeline(common::log::LogPipelineOptions{.filter = {}, .sink = nullptr, .broadcast = events});
    // All three streams subscribe before the first emit, since a subscriber gets only what is
    // published after it joined.
    warning_up = log_line_stream(events.subscribe(), LogLevel::Warning, false);
    everything = log_line_stream(events.subscribe(), LogLevel::Debug, true);
    silent = log_line_stream(events.subscribe(), LogLevel::Silent, false);
    using L = common::log::Level;
    const std::vector<std::pair<L, std::string>> emitted{{L::Trace, "t"}, {L::Info, "i"}, {L::Warn, "w"}, {L::Error, "e"}};
    // The field given here must not come out: the structured text is checked below for an empty
    // "fields" array.
    for (const auto& [level, text] : emitted) pipeline.emit(level, "vesk_test", text, {{"field", "dropped"}});
  }  // every sender gone: each stream ends after what it holds

  // Reads until next() yields nothing. That happens only because the senders are gone; with one
  // still alive the last read would wait on.
  const auto drain = [&](BodyStream& s) {
    std::vector<std::string> got;
    while (auto line = test::run_awaitable(io, s.next())) got.push_back(*line);
    return got;
  };
  EXPECT_EQ(drain(*warning_up), (std::vector<std::string>{"{\"payload\":\"w\",\"type\":\"warning\"}\n",
                                                          "{\"payload\":\"e\",\"type\":\"error\"}\n"}));
  const auto all = drain(*everything);
  ASSERT_EQ(all.size(), 4u);
  // The order is that of the emits, so all[0] is the trace event, reported as "debug", and all[2]
  // is the warning.
  const auto first = nlohmann::json::parse(all[0]);
  EXPECT_EQ(first["level"], "debug");
  EXPECT_EQ(first["message"], "t");
  EXPECT_EQ(first["fields"], nlohmann::json::array());
  EXPECT_EQ(nlohmann::json::parse(all[2])["level"], "warn");
  EXPECT_TRUE(drain(*silent).empty());
}

class FeedTask : public test::AsyncTest {
 protected:
  // The clock has to be in place before a test subscribes, because the first subscriber starts the
  // feed task.
  FeedTask() : state_(make_state()) { state_->traffic_hub->clock = clock_.factory(); }

  std::string next(BodyStream& s) {
    auto got = run(s.next());
    // The marker turns an ended stream into an ordinary mismatch in the comparison.
    return got.value_or("<end>");
  }
  // settle runs what is ready (the feed's steps after a tick).
  void settle() {
    // An io_context that ran out of work stays stopped, and poll() would do nothing without
    // restart(). poll() runs only what is ready, so a feed waiting for its next period does not
    // block the test.
    io_.restart();
    io_.poll();
  }

  ManualClock clock_;
  std::shared_ptr<ApiState> state_;
};

TEST_F(FeedTask, StartsAtOnceIsSharedSkipsWhatALateClientLostAndEndsWithTheLastClient) {
  const auto& stats = state_->tunnel->statistics();
  FeedHub& hub = *state_->traffic_hub;
  // Counted before the feed exists, so it must show in upTotal but not in the first "up".
  stats->add_upload(100);
  auto first = feed_line_stream(subscribe_traffic_feed(*state_, io_.get_executor()));
  EXPECT_EQ(hub.live_tasks, 1u);
  // The starting subscriber's own sample leaves the first line near 0.
  EXPECT_EQ(next(*first), "{\"up\":0,\"down\":0,\"upTotal\":100,\"downTotal\":0}\n");

  // A joining client shares the task and gets the next tick's line.
  auto joining = subscribe_traffic_feed(*state_, io_.get_executor());
  EXPECT_EQ(hub.live_tasks, 1u);
  settle();
  // No period has passed since it joined, and a joining client is not handed the earlier line.
  EXPECT_EQ(joining.try_recv().error().kind, common::broadcast::RecvErrorKind::Empty);
  stats->add_download(5);
  clock_.advance();
  settle();
  auto line = joining.try_recv();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"up":0,"down":5,"upTotal":100,"downTotal":5})");

  // `first` reads late: of four samples it gets the last two, in order.
  EXPECT_EQ(next(*first), *line + "\n");
  // The uploads 1 to 4 raise the total from 100 to 101, 103, 106 and 110. Nobody reads meanwhile,
  // and only the samples at 106 and 110 are still held, so the queue keeps two.
  for (int i = 1; i <= 4; ++i) {
    stats->add_upload(i);
    clock_.advance();
    settle();
  }
  EXPECT_EQ(next(*first), "{\"up\":3,\"down\":0,\"upTotal\":106,\"downTotal\":5}\n");
  EXPECT_EQ(next(*first), "{\"up\":4,\"down\":0,\"upTotal\":110,\"downTotal\":5}\n");

  // The last client leaves: the task ends at the next tick, not before.
  first.reset();
  { auto gone = std::move(joining); }
  settle();
  // The task is still waiting in tick(), so it has not yet seen that nobody listens.
  EXPECT_EQ(hub.live_tasks, 1u);
  clock_.advance();
  settle();
  EXPECT_EQ(hub.live_tasks, 0u);
  // The cleared sender lets the next subscriber start a fresh task.
  EXPECT_FALSE(hub.sender);
  // The next client starts a new one.
  auto again = feed_line_stream(subscribe_traffic_feed(*state_, io_.get_executor()));
  EXPECT_EQ(hub.live_tasks, 1u);
  // The new task has a new ticker, so its first line needs no advance(). The totals live in the
  // tunnel and carry on at 110, while the differences start again from 0.
  EXPECT_EQ(next(*again), "{\"up\":0,\"down\":0,\"upTotal\":110,\"downTotal\":5}\n");
  again.reset();
  clock_.advance();
  settle();
  EXPECT_EQ(hub.live_tasks, 0u);
}

TEST_F(FeedTask, MemoryStreamStartsWithTheFixedText) {
  // This hub comes from a function without arguments and not from the state, so it outlives the
  // fixture and whatever is set on it must be undone.
  const FeedHubPtr& hub = memory_hub();
  hub->clock = clock_.factory();
  auto body = feed_line_stream(subscribe_memory_feed(io_.get_executor()), std::string(kFirstMemoryText));
  EXPECT_EQ(next(*body), "{\"inuse\":0,\"oslimit\":0}\n");
  // The second line is a real measurement, so only its being above zero can be checked.
  const auto sample = nlohmann::json::parse(next(*body));
  EXPECT_GT(sample["inuse"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(sample["oslimit"], 0);
  body.reset();
  clock_.advance();
  settle();
  EXPECT_EQ(hub->live_tasks, 0u);
  // Takes this test's factory out of the shared hub again.
  hub->clock = nullptr;
}

// The routes over a loopback server on its own thread.
class FeedServer : public ::testing::Test {
 protected:
  // Both hubs get the manual clock before the server thread starts, so no feed can begin on
  // another one. They share its permits, which works because each test runs a single feed. Port 0
  // lets the system pick a free port, read before the acceptor is moved away.
  FeedServer() : guard_(io_.get_executor()), state_(make_state()) {
    state_->traffic_hub->clock = clock_.factory();
    memory_hub()->clock = clock_.factory();
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    task_ = common::spawn(io_.get_executor(), serve(std::move(acceptor), build_router(state_)));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FeedServer() override {
    // The abort is posted so that it runs on the server's thread. Dropping the guard then lets
    // run() return, and the join must come before the hub's clock is cleared and before members
    // that the thread uses are destroyed.
    asio::post(io_, [this] { task_.abort(); });
    guard_.reset();
    thread_.join();
    memory_hub()->clock = nullptr;
  }
  static asio::awaitable<void> serve(tcp::acceptor a, std::shared_ptr<const Router> router) {
    // Drops the result of serve_http so that the task fits a TaskHandle<void>.
    auto run = serve_http(std::move(a), std::move(router));
    (void)co_await std::move(run);
  }

  tcp::socket get(const std::string& path, const std::string& extra = "") {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    // Each line in `extra` must bring its own line end; the final one here is the blank line that
    // closes the head.
    asio::write(s, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n"));
    return s;
  }
  // Ends when the hub's task has ended, advancing the clock meanwhile.
  bool feed_ends(const FeedHub& hub) {
    return wait_until([&] {
      // Unused permits stay in the semaphore, so a feed started later in the same test may tick
      // several times at once.
      clock_.advance();
      return hub.live_tasks == 0;
    });
  }

  ManualClock clock_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::shared_ptr<ApiState> state_;
  // Never run: the client side uses blocking calls only.
  asio::io_context client_io_;
  std::uint16_t port_ = 0;
  common::TaskHandle<void> task_;
  std::thread thread_;
};

TEST_F(FeedServer, ChunkedLinesAndAClientThatLeaves) {
  auto s = get("/traffic");
  asio::streambuf buf;
  asio::read_until(s, buf, "\r\n\r\n");
  std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  const std::string head = all.substr(0, all.find("\r\n\r\n") + 4);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  // read_until may have read past the blank line, so only the head is removed and the start of the
  // body stays in the buffer.
  buf.consume(head.size());
  asio::read_until(s, buf, "}\n\r\n");
  all.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  // 0x2c is 44: 43 characters of JSON and the newline. The clock has not been advanced, so there
  // can be no second chunk behind it.
  EXPECT_EQ(all, "2c\r\n{\"up\":0,\"down\":0,\"upTotal\":0,\"downTotal\":0}\n\r\n");
  EXPECT_EQ(state_->traffic_hub->live_tasks, 1u);
  // The client goes without a word; no further write is needed to notice.
  s.close();
  EXPECT_TRUE(feed_ends(*state_->traffic_hub));
}

TEST_F(FeedServer, MemoryWebSocketSendsTheFixedTextFirstAndEndsOnCloseOrDisconnect) {
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  for (bool close_frame : {true, false}) {
    SCOPED_TRACE(close_frame);
    auto s = get("/memory", upgrade);
    asio::streambuf buf;
    asio::read_until(s, buf, "\r\n\r\n");
    std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    EXPECT_TRUE(all.starts_with("HTTP/1.1 101 ")) << all;
    buf.consume(all.find("\r\n\r\n") + 4);
    // 0x81 is a final text frame and 0x17 its length, 23. Over WebSocket the text goes out without
    // the newline that ends a chunked line.
    const std::string first = std::string("\x81\x17") + std::string(kFirstMemoryText);
    // Part of the frame may have come with the response head, so only the missing bytes are read;
    // asking for all of them could block.
    if (buf.size() < first.size()) asio::read(s, buf, asio::transfer_exactly(first.size() - buf.size()));
    EXPECT_EQ(std::string(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + first.size()), first);
    EXPECT_TRUE(wait_until([] { return memory_hub()->live_tasks == 1; }));
    if (close_frame) {
      // 0x88 is a final close frame; 0x82 is the mask bit plus length 2. The mask is 1, 2, 3, 4,
      // and the status 0x03E8 is XORed with its first two bytes. Client frames have to be masked.
      const unsigned char close[] = {0x88, 0x82, 1, 2, 3, 4, 0x03 ^ 1, 0xE8 ^ 2};  // 1000, masked
      asio::write(s, asio::buffer(close));
      // The server answers with its own close frame (memory texts may come
      // first); the client then closes its side, as RFC 6455 has it.
      buf.consume(first.size());
      // Takes one frame per turn: two head bytes, then the payload, which is thrown away. Only
      // text frames may come before the close.
      for (;;) {
        if (buf.size() < 2) asio::read(s, buf, asio::transfer_exactly(2 - buf.size()));
        const std::string frame_head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + 2);
        const auto op = static_cast<unsigned char>(frame_head[0]);
        const auto len = static_cast<unsigned char>(frame_head[1]);  // short, unmasked
        buf.consume(2);
        if (buf.size() < len) asio::read(s, buf, asio::transfer_exactly(len - buf.size()));
        buf.consume(len);
        if (op == 0x88) break;
        EXPECT_EQ(op, 0x81);
      }
      s.close();
    } else {
      s.close();
    }
    // Besides being the check itself, this lets the next turn start from zero tasks, so its wait
    // for one task sees the new feed and not the old.
    EXPECT_TRUE(feed_ends(*memory_hub()));
  }
}

}  // namespace
}  // namespace vesk::api
