/*
 * Drives one HTTP request through the forwarder in memory, with the test acting as both client and
 * upstream server. The fixture parses a head, spawns the forward as a coroutine and then steps the
 * io context by hand; the coroutine's dial goes to a fake adapter that creates the upstream pipe,
 * which the test picks up through server(). Tests then write on one end, read the exact bytes on
 * the other, and confirm the outcome through byte counters and log lines. Nothing moves unless a
 * helper runs the context, so the order of the writes, reads and shutdowns in each test matters.
 */
#include "listener/http/forward.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/outbound/plain_proxy.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/stream_pipe.hpp"
#include "tunnel/statistics.hpp"

namespace vesk::listener::http {
namespace {

namespace asio = boost::asio;
using test::PipeStream;

// Views the string's bytes without copying them, so a span that a coroutine keeps must point into
// storage that outlives the coroutine's use of it.
std::span<const std::uint8_t> http_forward_bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// PipeAdapter: each dial hands out one end of a fresh pipe and keeps the
// other for the test as the upstream server; or fails.
class PipeAdapter final : public common::OutboundAdapter {
 public:
  std::string_view name() const override { return "pipe"; }
  common::AdapterType adapter_type() const override { return common::AdapterType::Direct; }
  std::string addr() const override { return {}; }
  bool support_udp(const common::DialContext&) const override { return false; }
  // Setting server is also the signal that the dial has run: ForwardTest::server() steps the
  // context until it is non-null. Another dial replaces the pointer and so destroys the previous
  // upstream end.
  asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> dial_tcp(
      const common::Metadata&, common::DialContext&) override {
    if (refuse) co_return std::unexpected(common::ProxyError::proxy("refused by test"));
    auto pair = test::make_pipe();
    server = std::move(pair.b);
    co_return common::into_tunnel_stream(std::move(pair.a));
  }
  // The relay under test dials plain TCP, so the UDP and connect_over overrides just report an
  // error.
  asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> dial_udp(
      const common::Metadata&, common::DialContext&) override {
    co_return std::unexpected(common::ProxyError::udp_not_supported());
  }
  asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> connect_over(
      common::BoxedStream, const common::Metadata&, common::DialContext&) override {
    co_return std::unexpected(common::ProxyError::not_supported("connect_over"));
  }
  common::OutboundProxyPtr unwrap(const common::Metadata&, bool) override { return nullptr; }
  void reset() override {}
  common::HealthState& health() override { return health_; }

  // Makes dial_tcp fail before it creates a pipe, so server stays null and waiting for it would
  // stall.
  bool refuse = false;
  std::unique_ptr<PipeStream> server;

 private:
  common::HealthState health_;
};

// ForwardTest runs forward_http_request between a client pipe and a pipe
// upstream; the test plays the client (`app`) and the server.
class ForwardTest : public test::AsyncTest {
 protected:
  // Text goes into head_ and early_ first because the coroutine runs after start has returned, and
  // the span over early_ must still be valid then. early stands for bytes that arrived behind the
  // head and were already read. A failed ASSERT leaves start alone, not the calling test.
  void start(std::string head, std::string early = {}, ForwardOptions options = {}) {
    head_ = std::move(head);
    early_ = std::move(early);
    auto parsed = parse_request_head(http_forward_bytes_of(head_));
    ASSERT_TRUE(parsed.has_value()) << intake_error_text(parsed.error());
    request_ = std::move(*parsed);
    auto pair = test::make_pipe();
    app_ = std::move(pair.a);
    proxy_side_ = std::move(pair.b);
    metadata_.host = common::ShortText("example.com");
    metadata_.destinationPort = 80;
    // emplace replaces the record of an earlier start, which lets one test run several relays in
    // turn with a record for each.
    guard_.emplace(tunnel::Statistics::insert_connection(stats_, metadata_, common::ShortText("Match"), {},
                                                         common::ShortText("pipe")));
    // The path is "/" whatever the head asks for, which is why a request for /f reaches the
    // upstream as "PUT / HTTP/1.1".
    ForwardRequest req{*proxy_side_, http_forward_bytes_of(early_), request_, "/", metadata_, outbound_, *guard_};
    // The completion handler just records the end and the exception, for run_to_end to examine
    // later.
    asio::co_spawn(io_, forward_http_request(req, options), [this](std::exception_ptr e) {
      finished_ = true;
      error_ = e;
    });
  }

  // server: the upstream end once the dial ran.
  PipeStream& server() {
    run_until([this] { return adapter_->server != nullptr; });
    return *adapter_->server;
  }

  // Runs one handler at a time and tests the condition in between, so it stops as soon as pred
  // holds. restart is needed because a context that has run out of work stays stopped and run_one
  // would return 0 at once. A 0 after that means that no work is left to make pred true.
  template <class Pred>
  void run_until(Pred pred) {
    io_.restart();
    while (!pred()) {
      if (io_.run_one() == 0) FAIL() << "stalled";
    }
  }
  void run_to_end() {
    run_until([this] { return finished_; });
    // Relay failures are expected in the log, not as exceptions, so even the error tests require a
    // null error_.
    EXPECT_FALSE(error_);
  }
  void write(PipeStream& s, std::string_view text) { run(test::write_all(s, http_forward_bytes_of(text))); }
  std::string read(PipeStream& s, std::size_t n) { return text_of(run(test::read_exact(s, n))); }
  std::string read_to_end(PipeStream& s) { return text_of(run(test::read_to_end(s))); }
  // settle: lets the relay run until it waits on its streams.
  void settle() {
    io_.restart();
    // poll runs the handlers that are ready and returns without blocking, so it does not wait for
    // timers to expire.
    io_.poll();
  }

  std::string head_;
  std::string early_;
  ParsedRequest request_;
  common::Metadata metadata_;
  tunnel::StatisticsPtr stats_ = std::make_shared<tunnel::Statistics>();
  std::optional<tunnel::ConnectionGuard> guard_;
  // This raw pointer lets tests reach the adapter after it has been handed to outbound_. It must
  // be declared before outbound_, whose initialiser reads it.
  PipeAdapter* adapter_ = new PipeAdapter;
  common::OutboundProxyPtr outbound_ = std::make_shared<common::PlainProxy>(common::OutboundAdapterPtr(adapter_));
  std::unique_ptr<PipeStream> app_;
  std::unique_ptr<PipeStream> proxy_side_;
  bool finished_ = false;
  std::exception_ptr error_;
};

// The server sends an interim and a final response in a single write, so the relay has to find the
// end of the first head and rewrite the second one separately.
TEST_F(ForwardTest, RewritesHeadAndRelaysInterimAndFinalResponses) {
  test::LogCapture log("vesk_listener=debug");
  start(
      "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\nConnection: keep-alive, X-Custom\r\n"
      "Keep-Alive: 5\r\nX-Custom: 1\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
  const std::string want_head = "GET / HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(read(server(), want_head.size()), want_head);
  write(server(), "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok");
  run(server().shutdown());
  const std::string want_response =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  EXPECT_EQ(read_to_end(*app_), want_response);
  run(app_->shutdown());
  run_to_end();
  // The counters measure rewritten bytes, not received ones: 56 up for the new request head, and
  // 84 down for the 25-byte interim head plus 59 bytes of final head and body.
  EXPECT_EQ(guard_->counters().upload.load(), want_head.size());
  EXPECT_EQ(guard_->counters().download.load(), want_response.size());
  EXPECT_TRUE(log.contains(fmt::format("HTTP single-request relay closed: up={} down={}", want_head.size(),
                                       want_response.size())));
}

// The chunked body is split in the middle of a chunk: 6 bytes arrive as early data and the other
// 17 through the pipe, with a second request right behind them. The relay must join both parts,
// recognise the end after the trailer field, and pass on exactly those 23 bytes.
TEST_F(ForwardTest, ChunkedBodyIsForwardedExactlyAndAPipelinedRequestDiscarded) {
  const std::string body = "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n";
  start("PUT http://example.com/f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhel");
  write(*app_, "lo\r\n0\r\nX-T: 1\r\n\r\nGET /second HTTP/1.1\r\n\r\n");
  run(app_->shutdown());
  const std::string want_head = "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(read(server(), want_head.size() + body.size()), want_head + body);
  write(server(), "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
  run(server().shutdown());
  EXPECT_EQ(read_to_end(*app_), "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  run_to_end();
  // Nothing of the second request reached the upstream.
  EXPECT_EQ(guard_->counters().upload.load(), want_head.size() + body.size());
}

TEST_F(ForwardTest, RelayErrorsEndBothStreams) {
  struct Case {
    const char* name;
    std::string head;
    std::string client_sends;  // then the client shuts down unless empty
    std::string server_sends;
    const char* error;
  };
  // The filler alone is 8192 bytes, and with its status line, field name and line endings the head
  // comes to 8216.
  const std::string big_head = "HTTP/1.1 200 OK\r\nX: " + std::string(8192, 'v') + "\r\n\r\n";
  // Each row breaks one stage of the relay. In "body cut short" 5 of 10 announced bytes arrive; in
  // "too much after the body" 65537 bytes follow a body of 1, which ends the relay with an error,
  // whereas a short surplus such as one pipelined request is discarded.
  const std::vector<Case> cases = {
      {"101 to a plain request", "GET / HTTP/1.1\r\n\r\n", "", "HTTP/1.1 101 S\r\nConnection: upgrade\r\nUpgrade: x\r\n\r\n",
       "unexpected upstream 101 response"},
      {"response head over the cap", "GET / HTTP/1.1\r\n\r\n", "", big_head, "upstream response headers are too large"},
      {"bad chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "zz\r\n", "",
       "invalid chunk size"},
      {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n", "short", "",
       "request body ended before its framing boundary"},
      {"too much after the body", "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n", "x" + std::string(65537, 'y'), "",
       "too many client bytes after the request boundary"},
      {"upstream ends before its head", "GET / HTTP/1.1\r\n\r\n", "", "HTTP/1.1 200 OK\r\n",
       "upstream closed before its final response headers completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log("vesk_listener=debug");
    // The fixture is reused by each row, so its state must be cleared: an old finished_ would end
    // run_to_end at once, and an old server would be taken for the new upstream.
    finished_ = false;
    adapter_->server.reset();
    start(c.head);
    PipeStream& up = server();
    if (!c.client_sends.empty()) {
      write(*app_, c.client_sends);
      run(app_->shutdown());
    }
    if (!c.server_sends.empty()) {
      write(up, c.server_sends);
      run(up.shutdown());
    }
    run_to_end();
    EXPECT_TRUE(log.contains(std::string("HTTP single-request relay error: ") + c.error));
  }
}

// The first frame comes in as early data and the second through the pipe, so both ways of holding
// bytes are covered, along with their order after the switch.
TEST_F(ForwardTest, WebSocketFramesSentEarlyAreHeldUntilTheSwitch) {
  const std::string head =
      "GET ws://example.com/chat HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  start(head, "frame-1;");
  const std::string want_head =
      "GET / HTTP/1.1\r\nHost: example.com\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n";
  EXPECT_EQ(read(server(), want_head.size()), want_head);
  write(*app_, "frame-2;");
  // Gives the relay the chance to read frame-2. Without this step the counter check below could
  // pass merely because the relay had not run yet.
  settle();
  // Held, not forwarded: only the head went up so far.
  EXPECT_EQ(guard_->counters().upload.load(), want_head.size());
  write(server(), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Content-Length: 0\r\n\r\nserver-frame");
  // 16 bytes are the two held frames of 8 each, in the order they were sent.
  EXPECT_EQ(read(server(), 16), "frame-1;frame-2;");
  const std::string want_101 =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\nserver-frame";
  EXPECT_EQ(read(*app_, want_101.size()), want_101);
  write(*app_, "frame-3");
  EXPECT_EQ(read(server(), 7), "frame-3");
  run(app_->shutdown());
  run(server().shutdown());
  // Empty reads on both sides show that neither direction carried anything beyond the frames
  // already read.
  EXPECT_EQ(read_to_end(*app_), "");
  EXPECT_EQ(read_to_end(server()), "");
  run_to_end();
}

// When the upstream declines the upgrade, the bytes held for the new protocol have no destination.
// Both the early data and the later write must vanish: the server reads nothing after the head,
// and the upload count stays at the head's size.
TEST_F(ForwardTest, RefusedUpgradeDropsHeldBytes) {
  start("GET / HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n", "early");
  const std::string want_head = "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n";
  EXPECT_EQ(read(server(), want_head.size()), want_head);
  write(*app_, "held");
  settle();
  write(server(), "HTTP/1.1 403 Forbidden\r\nUpgrade: websocket\r\nContent-Length: 0\r\n\r\n");
  run(server().shutdown());
  EXPECT_EQ(read_to_end(*app_), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  run(app_->shutdown());
  run_to_end();
  EXPECT_EQ(read_to_end(server()), "");
  EXPECT_EQ(guard_->counters().upload.load(), want_head.size());
}

TEST_F(ForwardTest, LingerEndsAHalfClosedRelay) {
  test::LogCapture log("vesk_listener=debug");
  ForwardOptions options;
  // The server has finished and the client never shuts down its side, so this timer is what lets
  // run_to_end return.
  options.linger = std::chrono::milliseconds(20);
  start("GET / HTTP/1.1\r\n\r\n", {}, options);
  write(server(), "HTTP/1.1 204 No Content\r\n\r\n");
  run(server().shutdown());
  EXPECT_EQ(read_to_end(*app_), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  // The client keeps its side open and silent.
  run_to_end();
  EXPECT_TRUE(log.contains("HTTP single-request relay closed"));
}

TEST_F(ForwardTest, DialFailureAnswersBadGateway) {
  test::LogCapture log("vesk_listener=debug");
  adapter_->refuse = true;
  start("GET http://example.com/ HTTP/1.1\r\n\r\n");
  // server() cannot be used here, because a refused dial leaves it null; the test waits for the
  // coroutine to end instead.
  run_to_end();
  // Dropping the proxy's end gives the client its end of stream, which read_to_end waits for.
  proxy_side_.reset();
  EXPECT_EQ(read_to_end(*app_), std::string(kBadGatewayReply));
  EXPECT_TRUE(log.contains("example.com:80 HTTP dial error: Proxy error: refused by test"));
}

}  // namespace
}  // namespace vesk::listener::http
