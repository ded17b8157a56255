// H2Stream, its response gate and the HTTP/2 layer's connect, against the
// in-process nghttp2 server (tests/support/h2_server.hpp) over loopback TCP.
#include "transport/h2_stream.hpp"

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "common/async/task.hpp"
#include "common/stream/tcp_stream.hpp"
#include "support/async_test.hpp"
#include "support/h2_server.hpp"
#include "support/io_error_expect.hpp"
#include "support/stream_contract.hpp"
#include "support/stream_pipe.hpp"
#include "support/tcp_pair.hpp"
#include "transport/h2_connection.hpp"
#include "transport/h2_layer.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using common::IoError;
using common::IoErrorKind;
using test::H2ServerOptions;
using test::H2TestServer;

// Returns an owning copy. Where a call wraps the temporary in asio::buffer, the bytes live until
// the end of that full expression, so the operation has to finish within it, as it does inside run
// or expect_io_error.
std::vector<std::uint8_t> h2_stream_bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

using Session = test::H2LayerSession;

using test::serve_over_tcp;

// The layer is taken by value and so lives in this coroutine's frame until the session is open;
// the caller's layer is copied and stays unchanged.
asio::awaitable<Session> open_session(asio::io_context& io, H2ServerOptions options,
                                      H2Layer layer = H2Layer("/", {"vesk.test"})) {
  auto opening = test::open_layer_session(io, std::move(options), layer);
  co_return co_await std::move(opening);
}

class H2StreamTest : public test::IoErrorTest {
 protected:
  // Drives io_ until the session is open, so a test can use both the client stream and the
  // server's request peer straight away.
  Session open(H2ServerOptions options = {}) { return run(open_session(io_, std::move(options))); }
};


// A connection opened with the machinery beneath the layer, for the parts
// the layer fixes (the gate's settings, readiness).
struct RawConnection {
  // Members are destroyed in reverse order: the driver's handle goes first, then the sender and
  // the serving handle, and this reference to the server last.
  std::shared_ptr<H2TestServer> server;
  // Filled in by serve_over_tcp through a reference; joining it waits for the server's side of the
  // connection.
  common::TaskHandle<void> serving;
  H2SendRequest sender;
  common::TaskHandle<void> driver;
};

// The server is started first because the handshake needs a peer that answers on the same
// io_context. The handshake yields a sender and a connection, and the connection moves into a
// driver task that advances whenever a later run turns io. Failure throws, since gtest's ASSERT
// macros need a function returning void.
RawConnection open_raw(asio::io_context& io, H2ServerOptions options) {
  RawConnection r;
  r.server = std::make_shared<H2TestServer>(std::move(options));
  auto client = serve_over_tcp(io, r.server, r.serving);
  auto hs = test::run_awaitable(io, h2_handshake(std::move(client)));
  if (!hs) throw std::runtime_error(hs.error().display());
  r.sender = std::move(hs->sender);
  r.driver = common::spawn(io.get_executor(), h2_connection_driver(std::move(hs->connection)));
  return r;
}

// The parse result is dereferenced without a check, which holds because the URI is a constant that
// the parser accepts.
H2RequestHead post_head() { return {"POST", *parse_request_uri("http://vesk.test/"), {}}; }

// One write takes at most the smallest of the stream window, the connection window and
// kH2MaxWriteChunk, and reports that count instead of waiting to send the rest. With a stream
// window of 1000, a write of 100000 bytes returns 1000 even though the connection window is 1 MiB.
TEST_F(H2StreamTest, WriteTakesOneChunkWithinTheSendWindow) {
  struct Case {
    const char* name;
    std::uint32_t stream_window;  // the server's SETTINGS_INITIAL_WINDOW_SIZE; 0 keeps 65535
    // Handed to the server as it stands, even when 0; the first row's 65535 shows that 0 leaves
    // the default window and does not close it.
    std::int32_t connection_window;
    std::size_t expected;
  };
  const Case cases[] = {
      {"default windows", 0, 0, 65535},
      {"large windows: one chunk", 1 << 20, 1 << 20, kH2MaxWriteChunk},
      {"small stream window", 1000, 1 << 20, 1000},
  };
  const auto data = test::pattern_bytes(100000, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2ServerOptions options;
    if (c.stream_window != 0) options.settings = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, c.stream_window}};
    options.connection_window = c.connection_window;
    Session s = open(options);
    const std::size_t n = run(s.stream->write(asio::buffer(data)));
    EXPECT_EQ(n, c.expected);
    // The peer gets exactly the bytes the write reported.
    const auto got = run(test::read_exact(*s.request.peer, n));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    // Ending the upload lets the peer read to the end. An empty remainder proves that nothing
    // beyond the n reported bytes was sent.
    run(s.stream->shutdown());
    EXPECT_TRUE(run(test::read_to_end(*s.request.peer)).empty());
  }
}

// A cancelled write must leave no bytes queued. Otherwise they would go out once the window
// reopens, although the caller was told that the write failed.
TEST_F(H2StreamTest, WriteCancelledWhileWaitingForWindowSendsNothing) {
  H2ServerOptions options;
  options.settings = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1000}};
  Session s = open(options);
  const auto first = test::pattern_bytes(5000, 4);
  ASSERT_EQ(run(s.stream->write(asio::buffer(first))), 1000u);

  // The window is spent: the next write waits for capacity until cancelled.
  const auto lost = h2_stream_bytes_of("these bytes must never reach the peer");
  asio::cancellation_signal cancel;
  bool done = false;
  std::exception_ptr error;
  // Spawned instead of passed to run, because the write has to stay suspended while the test looks
  // at it. The buffer, flag and signal are locals that outlive it.
  asio::co_spawn(io_, s.stream->write(asio::buffer(lost)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::size_t) {
                   error = e;
                   done = true;
                 }));
  // The earlier run may have left io_ stopped, so it is restarted. poll then runs what is ready
  // without blocking, which takes the write as far as its wait for window.
  io_.restart();
  io_.poll();
  ASSERT_FALSE(done) << "the write did not wait for the window";
  // Emitted on the thread that drives io_, between two turns of the loop, as a cancellation signal
  // must not race with the operation it cancels.
  cancel.emit(asio::cancellation_type::terminal);
  while (!done) io_.run_one();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }

  // Other bytes follow once the peer reads and the window reopens.
  const auto next = test::pattern_bytes(20000, 5);
  // Sending and reading have to run together: 20000 bytes do not fit a 1000-byte window, so a send
  // awaited alone would never finish. The lambda captures by reference, and its closure lives
  // until the full expression ends, after run has completed the coroutine.
  auto got = run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    using namespace asio::experimental::awaitable_operators;
    auto send = [](common::ProxyStream& st, const std::vector<std::uint8_t>& b) -> asio::awaitable<void> {
      co_await test::write_all(st, b);
      co_await st.shutdown();
    };
    co_return co_await (send(*s.stream, next) && test::read_to_end(*s.request.peer));
  }());
  // The peer should see 1000 bytes of the first write and then the 20000 of the last, 21000 in
  // all. Text from the cancelled write would show up between them.
  std::vector<std::uint8_t> want(first.begin(), first.begin() + 1000);
  want.insert(want.end(), next.begin(), next.end());
  EXPECT_EQ(got, want);
}

// The status is judged when the body is first read, not while the session opens, so open succeeds
// even for a 404. The 302 row shows that a refused status wins over a body that has already ended,
// and 599 that a status without a known reason gets a placeholder.
TEST_F(H2StreamTest, ResponseGateAcceptsOnly2xx) {
  struct Case {
    std::uint16_t status;
    bool end_with_head;
    const char* error;  // null: the body reads as empty
  };
  const Case cases[] = {
      {404, false, "h2: unexpected response status 404 Not Found"},
      {302, true, "h2: unexpected response status 302 Found"},
      {599, false, "h2: unexpected response status 599 <unknown status code>"},
      {204, true, nullptr},
      {200, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    H2ServerOptions options;
    options.status = c.status;
    options.end_with_head = c.end_with_head;
    Session s = open(options);
    // If the head did not end the response, the peer ends it here, so the refusal must come from
    // the status and not from a body left open.
    if (!c.end_with_head) run(s.request.peer->shutdown());
    std::vector<std::uint8_t> buf(16);
    if (c.error == nullptr) {
      EXPECT_EQ(run(s.stream->read(asio::buffer(buf))), 0u);
      continue;
    }
    expect_io_error(s.stream->read(asio::buffer(buf)), IoErrorKind::Other, c.error);
    // The gate stays failed.
    expect_io_error(s.stream->read(asio::buffer(buf)), IoErrorKind::BrokenPipe,
                    "h2: response stream already failed");
  }
}

TEST_F(H2StreamTest, ShutdownEndsTheUploadOnce) {
  Session s = open();
  // The second call must do nothing; the END_STREAM count checked below stays at 1.
  run(s.stream->shutdown());
  run(s.stream->shutdown());
  EXPECT_TRUE(run(test::read_to_end(*s.request.peer)).empty());
  // The late write is refused with the stream's own error. Just the upload direction is closed, so
  // reads are unaffected.
  expect_io_error(s.stream->write(asio::buffer(h2_stream_bytes_of("late"))), IoErrorKind::BrokenPipe,
                  "h2: send stream closed");
  // The download goes on, and the server saw one END_STREAM and no reset.
  const auto pong = h2_stream_bytes_of("pong");
  EXPECT_EQ(run(test::send_then_read(*s.request.peer, pong, *s.stream)), pong);
  EXPECT_EQ(s.server->counts().end_streams, 1u);
  EXPECT_EQ(s.server->counts().resets, 0u);
}

TEST_F(H2StreamTest, EmptyOperationsCompleteAtOnceAndSendNothing) {
  H2ServerOptions options;
  options.status = 0;  // no response head: a read would wait for ever
  Session s = open(options);
  // Zero here comes from the empty buffer and does not mean the end of the body; no head has
  // arrived, so a read that waited would hang the test.
  EXPECT_EQ(run(s.stream->read(asio::mutable_buffer())), 0u);
  EXPECT_EQ(run(s.stream->write(asio::const_buffer())), 0u);
  EXPECT_EQ(run(s.stream->write_vectored({})), 0u);
  run(s.stream->flush());
  // A byte written after them arrives alone, in the first DATA frame.
  ASSERT_EQ(run(s.stream->write(asio::buffer(h2_stream_bytes_of("x")))), 1u);
  EXPECT_EQ(run(test::read_exact(*s.request.peer, 1)), h2_stream_bytes_of("x"));
  // Had an empty write sent a DATA frame of its own, this count would be above 1. Reading the byte
  // first makes sure its frame has reached the server.
  EXPECT_EQ(s.server->counts().data_frames, 1u);
}

// Both directions report the peer's reset code. Shutdown still has to complete, so that clean-up
// code can call it on a stream that is already gone.
TEST_F(H2StreamTest, PeerResetFailsReadsAndWritesButNotShutdown) {
  Session s = open();
  s.request.peer->reset(NGHTTP2_CANCEL);
  std::vector<std::uint8_t> buf(16);
  expect_io_error(s.stream->read(asio::buffer(buf)), IoErrorKind::Other, "stream error received: CANCEL");
  expect_io_error(s.stream->write(asio::buffer(h2_stream_bytes_of("x"))), IoErrorKind::Other,
                  "stream error received: CANCEL");
  run(s.stream->shutdown());
}

// A server may reset with NO_ERROR after its response data. The gate's last argument decides
// whether that counts as a normal end, with next_data returning nothing, or as an error.
TEST_F(H2StreamTest, GracefulResetEndsTheBodyOnlyWhenAsked) {
  for (const bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    RawConnection c = open_raw(io_, {});
    auto streams = run(c.sender.send_request(post_head()));
    ASSERT_TRUE(streams);
    auto request = run(c.server->accept());
    const auto body = h2_stream_bytes_of("body");
    run(test::write_all(*request.peer, body));
    request.peer->reset(NGHTTP2_NO_ERROR);
    // The gate is built by hand because the layer gives no way to set this flag. It takes over the
    // response, so streams->response is spent afterwards.
    H2ResponseState gate(std::move(streams->response), "mux", 0, std::nullopt, flag);
    auto first = run(gate.next_data());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, body);  // data before the reset comes first
    if (flag) {
      EXPECT_FALSE(run(gate.next_data()));
    } else {
      expect_io_error(gate.next_data(), IoErrorKind::Other, "stream error received: NO_ERROR");
    }
  }
}

// The server sends no head and the limit is zero seconds, so the timeout fires without a real
// wait. The first failure says TimedOut; later calls report BrokenPipe, because the gate stays in
// Failed. The name passed in becomes the prefix of both messages.
TEST_F(H2StreamTest, GateTimesOutWithoutAHead) {
  H2ServerOptions options;
  options.status = 0;
  RawConnection c = open_raw(io_, options);
  auto streams = run(c.sender.send_request(post_head()));
  ASSERT_TRUE(streams);
  auto gate = h2_response_state_with_timeout(std::move(streams->response), std::chrono::seconds(0), 200, "xhttp");
  expect_io_error(gate.ready(), IoErrorKind::TimedOut, "xhttp: response timeout");
  EXPECT_EQ(gate.phase(), H2ResponseState::Phase::Failed);
  expect_io_error(gate.ready(), IoErrorKind::BrokenPipe, "xhttp: response stream already failed");
}

// Without a reset frame there is no code to report, so read and write both fail with BrokenPipe
// and the same text.
TEST_F(H2StreamTest, ConnectionEndFailsTheStream) {
  Session s = open();
  s.server->close();
  std::vector<std::uint8_t> buf(16);
  expect_io_error(s.stream->read(asio::buffer(buf)), IoErrorKind::BrokenPipe, "h2 connection closed");
  expect_io_error(s.stream->write(asio::buffer(buf)), IoErrorKind::BrokenPipe, "h2 connection closed");
}

TEST_F(H2StreamTest, ReadinessWaitsForARoomyServer) {
  {
    SCOPED_TRACE("no streams allowed");
    H2ServerOptions options;
    options.settings = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 0}};
    RawConnection c = open_raw(io_, options);
    // The server allows no streams, so the wait can end in no way but the 50 ms limit. The error
    // is a variant: Elapsed for running out of time, H2Error for a failed connection.
    auto ready = run(wait_send_ready(c.sender, std::chrono::milliseconds(50)));
    ASSERT_FALSE(ready);
    EXPECT_TRUE(std::holds_alternative<common::Elapsed>(ready.error()));
  }
  {
    SCOPED_TRACE("one stream allowed, then freed");
    H2ServerOptions options;
    options.settings = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1}};
    RawConnection c = open_raw(io_, options);
    ASSERT_TRUE(run(wait_send_ready(c.sender)));
    auto streams = run(c.sender.send_request(post_head()));
    ASSERT_TRUE(streams);
    auto request = run(c.server->accept());
    // The open request occupies the single slot, so this wait has to run into its limit.
    EXPECT_FALSE(run(wait_send_ready(c.sender, std::chrono::milliseconds(50))));
    // Both ends finish the stream; its slot frees.
    ASSERT_TRUE(streams->send.finish());
    run(request.peer->shutdown());
    H2ResponseState gate(std::move(streams->response), "h2", 0);
    // Reading to the end of the response drives the loop until the client has seen the server's
    // END_STREAM. With its own side finished above, the stream is then closed and no longer counts
    // against the limit.
    EXPECT_FALSE(run(gate.next_data()));
    EXPECT_TRUE(run(wait_send_ready(c.sender)));
  }
  {
    SCOPED_TRACE("connection gone");
    RawConnection c = open_raw(io_, {});
    c.server->close();
    (void)run(c.serving.join());
    io_.restart();
    // Polls until no handler is ready, which gives the client's driver its chance to notice the
    // closed connection before readiness is asked for.
    while (io_.poll() != 0) {
    }
    auto ready = run(wait_send_ready(c.sender));
    ASSERT_FALSE(ready);
    // A dead connection must be told apart from a full server: waiting longer cannot help, so the
    // result is an H2Error and not Elapsed.
    ASSERT_TRUE(std::holds_alternative<H2Error>(ready.error()));
  }
}

// Checks flow control both ways: window updates must keep 100 MiB moving through a 65535-byte
// window, and a reader that stops must hold the server back instead of letting data pile up in
// memory.
TEST_F(H2StreamTest, HundredMiBToAPausingReaderKeepsTheWindowMoving) {
  constexpr std::size_t kTotal = 100u << 20;
  constexpr std::size_t kPauseEvery = 10u << 20;
  Session s = open();
  std::size_t served = 0;  // bytes the server's peer has handed to its session
  auto source = [](common::ProxyStream& peer, std::size_t& served) -> asio::awaitable<void> {
    const auto block = test::pattern_bytes(64 * 1024, 6);
    while (served < kTotal) {
      // min trims the last block so the total is exact. A write may take less than it was offered,
      // so served grows by what it returned.
      served += co_await peer.write(asio::buffer(block.data(), std::min(block.size(), kTotal - served)));
    }
    co_await peer.shutdown();
  };
  // The producer borrows the peer and the counter by reference; both live in this function, and
  // the join at the end comes before they go.
  auto producer = common::spawn(io_.get_executor(), source(*s.request.peer, served));
  std::vector<std::uint8_t> buf(16 * 1024);
  std::size_t got = 0;
  std::size_t next_pause = kPauseEvery;
  for (;;) {
    const std::size_t n = run(s.stream->read(asio::buffer(buf)));
    if (n == 0) break;
    got += n;
    if (got >= next_pause) {
      // One step is enough, as a read adds at most 16 KiB and cannot jump past two pause marks
      // that lie 10 MiB apart.
      next_pause += kPauseEvery;
      // The reader stops; everything else runs until nothing moves. What
      // the server got out is bounded by the stream's receive window plus
      // the chunk its peer handed over.
      io_.restart();
      while (io_.poll() != 0) {
      }
      // The limit is 65535 + 65536 = 131071 bytes. A client that returned window before the reader
      // consumed the data would let served run further ahead.
      EXPECT_LE(served - got, 65535u + 64 * 1024);
    }
  }
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(run(producer.join()));
}

// Dropping the stream ends its upload, and the connection closes once the server ends its response
// too. If the server never does, the clean-up gives up after kH2DropCleanupTime, so an
// unresponsive peer cannot hold the connection for ever.
TEST_F(H2StreamTest, DroppedStreamLetsTheConnectionEnd) {
  struct Case {
    const char* name;
    bool server_answers_end;  // the server ends its response once the upload ended
  };
  for (const Case c : {Case{"server finishes", true}, Case{"server keeps the stream", false}}) {
    SCOPED_TRACE(c.name);
    Session s = open();
    // The lambda captures nothing and gets what it needs as parameters, because its closure is a
    // temporary that dies before the coroutine finishes. The peer is borrowed from s, hence the
    // join before the iteration ends.
    auto finisher = common::spawn(io_.get_executor(), [](test::H2ServerPeer& peer, bool answer) -> asio::awaitable<void> {
      co_await test::read_to_end(peer);
      if (answer) co_await peer.shutdown();
    }(*s.request.peer, c.server_answers_end));
    // Taken before the drop, so the measured time covers the whole clean-up and the lower bound
    // below is sound.
    const auto start = std::chrono::steady_clock::now();
    s.stream.reset();
    // The server's connection ends when the client's driver closes it.
    run(s.serving.join());
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.server_answers_end) {
      EXPECT_LT(took, kH2DropCleanupTime);
      EXPECT_EQ(s.server->counts().goaways, 1u);  // a clean GOAWAY NO_ERROR
      EXPECT_EQ(s.server->counts().resets, 0u);
    } else {
      EXPECT_GE(took, kH2DropCleanupTime);
      EXPECT_LT(took, 3 * kH2DropCleanupTime);
    }
    (void)run(finisher.join());
  }
}

TEST_F(H2StreamTest, LayerPicksEveryHostAndSendsABarePost) {
  H2Layer layer("/p?q=1", {"a.test", "b.test:8443", "[::1]"});
  std::set<std::string> seen;
  // open_session copies the layer, so a counter held by value inside it would restart at the same
  // host every time. If picks are uniform and independent, 40 tries miss one of the three hosts
  // with a chance below one in a million.
  for (int i = 0; i < 40; ++i) {
    Session s = run(open_session(io_, {}, layer));
    seen.insert(s.request.authority);
    EXPECT_EQ(s.request.method, "POST");
    EXPECT_EQ(s.request.scheme, "http");
    EXPECT_EQ(s.request.path, "/p?q=1");
    EXPECT_TRUE(s.request.headers.empty());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"a.test", "b.test:8443", "[::1]"}));
}

// Constructing the layer with bad values succeeds; connect is what reports them, as Config errors.
TEST_F(H2StreamTest, LayerRefusesBadConfigurationBeforeTouchingTheStream) {
  struct Case {
    const char* name;
    H2Layer layer;
    const char* display;
  };
  const Case cases[] = {
      {"no hosts", H2Layer("/", {}), "invalid config: h2: hosts must not be empty"},
      {"space in path", H2Layer("/a b", {"vesk.test"}), "invalid config: h2: invalid request config: invalid uri character"},
      {"bad port", H2Layer("/", {"vesk.test:99999"}), "invalid config: h2: invalid request config: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pipe for each row, since connect consumes its end.
    auto pipe = test::make_pipe();
    auto result = run(c.layer.connect(std::move(pipe.a)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), common::TransportError::Kind::Config);
    EXPECT_EQ(result.error().display(), c.display);
    // Reading to the end shows two things: nothing was written before the refusal, and connect let
    // go of the stream it was given.
    EXPECT_TRUE(run(test::read_to_end(*pipe.b)).empty());
  }
}

// The configuration is valid here, so the failure comes from the stream itself. It must keep its
// kind, BrokenPipe, and not be reported as a configuration or framing error.
TEST_F(H2StreamTest, HandshakeFailureIsAnIoTransportError) {
  auto pipe = test::make_pipe();
  pipe.b.reset();  // writes fail with BrokenPipe
  auto result = run(H2Layer("/", {"vesk.test"}).connect(std::move(pipe.a)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), common::TransportError::Kind::Io);
  EXPECT_EQ(result.error().io_error().kind(), IoErrorKind::BrokenPipe);
}

}  // namespace

// ---- The stream contract ----

struct H2StreamFactory {
  static asio::awaitable<test::StreamUnderTest> make(asio::any_io_executor ex) {
    // The cast holds only if ex belongs to an io_context, so the contract suite has to run this
    // factory on one. The session is awaited here, as this coroutine is already running on that
    // loop.
    auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    auto opening = open_session(io, H2ServerOptions{});
    Session s = co_await std::move(opening);
    s.serving.detach();  // the peer keeps the server's connection alive
    test::StreamUnderTest out;
    // Just the stream and the peer are handed over; the rest of s is destroyed with this
    // coroutine's frame.
    out.stream = std::move(s.stream);
    out.peer = std::move(s.request.peer);
    co_return out;
  }
};

}  // namespace vesk::transport

namespace vesk::test {
// gtest wants a typed suite instantiated in the namespace that defines it, hence the switch to
// vesk::test.
INSTANTIATE_TYPED_TEST_SUITE_P(H2Stream, StreamContract, ::testing::Types<transport::H2StreamFactory>);
}  // namespace vesk::test
