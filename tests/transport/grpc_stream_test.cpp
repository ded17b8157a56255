// GrpcStream and GrpcLayer against the in-process nghttp2 server
// (tests/support/h2_server.hpp) over loopback TCP: the call's request, the
// messages on the wire both ways, the read failures, the status in the
// trailers, shutdown, drop and the stream contract.
#include "transport/grpc_stream.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "common/async/task.hpp"
#include "support/async_test.hpp"
#include "support/h2_server.hpp"
#include "support/io_error_expect.hpp"
#include "support/hex_bytes.hpp"
#include "support/stream_contract.hpp"
#include "support/stream_pipe.hpp"
#include "transport/grpc_layer.hpp"
#include "transport/h2_stream.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using common::IoError;
using common::IoErrorKind;
using test::H2ServerOptions;
using test::H2TestServer;

std::vector<std::uint8_t> grpc_stream_bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

using Call = test::H2LayerSession;

// The options and the layer are taken by value, so they live in this coroutine's frame until the
// session is open, even when the caller passed temporaries. The io_context is only referenced and
// must outlive the call.
asio::awaitable<Call> open_call(asio::io_context& io, H2ServerOptions options,
                                GrpcLayer layer = GrpcLayer("GunService", "vesk.test")) {
  auto opening = test::open_layer_session(io, std::move(options), layer);
  co_return co_await std::move(opening);
}

class GrpcStreamTest : public test::IoErrorTest {
 protected:
  Call open(H2ServerOptions options = {}) { return run(open_call(io_, std::move(options))); }
};

TEST_F(GrpcStreamTest, OpensOneCallOnTheServiceTunPath) {
  struct Case {
    const char* service;
    const char* path;
  };
  // The second service name contains dots, and they reach the path unchanged: the name is put
  // between "/" and "/Tun" as it stands.
  for (const Case c : {Case{"GunService", "/GunService/Tun"}, Case{"my.pkg.Tunnel", "/my.pkg.Tunnel/Tun"}}) {
    SCOPED_TRACE(c.service);
    Call call = run(open_call(io_, {}, GrpcLayer(c.service, "edge.test:8443")));
    EXPECT_EQ(call.request.method, "POST");
    EXPECT_EQ(call.request.scheme, "http");
    EXPECT_EQ(call.request.authority, "edge.test:8443");
    EXPECT_EQ(call.request.path, c.path);
    const std::vector<std::pair<std::string, std::string>> want = {{"content-type", "application/grpc"},
                                                                   {"te", "trailers"}};
    // The whole list is compared, so an extra header or a different order fails as well.
    EXPECT_EQ(call.request.headers, want);
  }
}

TEST_F(GrpcStreamTest, EachWriteIsOneMessage) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    std::string header;
  };
  // 100,000 is 0x186a0; the tag and a three-byte varint make L 0x186a4. The varint comes from
  // 100000 = 6 * 16384 + 13 * 128 + 32, low group first: a0, 8d, 06.
  const Case cases[] = {
      {"abc", grpc_stream_bytes_of("abc"), "00 00000005 0a 03"},
      {"200 bytes", test::pattern_bytes(200, 1), "00 000000cb 0a c801"},
      // No chunk limit: larger than the stream's send window, in one message.
      {"100,000 bytes", test::pattern_bytes(100000, 2), "00 000186a4 0a a08d06"},
  };
  // One call serves all the rows, so each read has to consume exactly one frame; a stray byte
  // would shift the comparison of the next row.
  Call call = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result counts payload bytes, not the framing added to them. run() finishes the write
    // before the test starts to read at the peer, so the write must not depend on that read.
    EXPECT_EQ(run(call.stream->write(asio::buffer(c.payload))), c.payload.size());
    auto want = test::from_hex(c.header);
    want.insert(want.end(), c.payload.begin(), c.payload.end());
    EXPECT_EQ(run(test::read_exact(*call.request.peer, want.size())), want);
  }
  // An empty write must not produce an empty message. The proof is the read to the end below:
  // after the shutdown the peer finds no bytes left over.
  EXPECT_EQ(run(call.stream->write(asio::const_buffer())), 0u);
  run(call.stream->shutdown());
  EXPECT_TRUE(run(test::read_to_end(*call.request.peer)).empty());
}

// ServerSends: what the server's side does after the head: writes (each one
// a DATA frame of its own), then ends with END_STREAM, trailers, or not at
// all.
struct ServerSends {
  std::vector<std::vector<std::uint8_t>> writes;
  // EndStream is the default, so rows that give only their writes end cleanly. With Open a read
  // finds no end of stream, so a failure expected there has to come from what was already sent.
  enum End { Open, EndStream, Trailers } end = EndStream;
  std::vector<std::pair<std::string, std::string>> trailers = {};
};

// Both parameters are references held across suspension points, so the peer and the script must
// outlive the coroutine. The callers here ensure that by finishing it with run() before either
// goes away.
asio::awaitable<void> play(test::H2ServerPeer& peer, const ServerSends& s) {
  for (const auto& w : s.writes) co_await test::write_all(peer, w);
  if (s.end == ServerSends::EndStream) co_await peer.shutdown();
  if (s.end == ServerSends::Trailers) peer.finish_with_trailers(s.trailers);
}

std::vector<std::uint8_t> frame(std::string_view s) { return encode_grpc_frame(grpc_stream_bytes_of(s)); }

// answer: a server whose response is a head alone, with `fields`.
H2ServerOptions answer(std::uint16_t status, std::vector<std::pair<std::string, std::string>> fields) {
  H2ServerOptions o;
  o.status = status;
  o.end_with_head = true;
  o.head_fields = std::move(fields);
  return o;
}

TEST_F(GrpcStreamTest, ReadsMessagesHoweverTheyAreSplit) {
  const auto hello = frame("hello, ");
  const auto world = frame("world");
  struct Case {
    const char* name;
    ServerSends sends;
  };
  // The frame of "hello, " is 14 bytes long: the cut at 2 falls inside the header, and the one at
  // 8 comes after the first payload byte. The trailer rows show that status 0 and a missing status
  // both give an ordinary end of stream.
  const Case cases[] = {
      {"three DATA frames for one message",
       {{{hello.begin(), hello.begin() + 2}, {hello.begin() + 2, hello.begin() + 8}, {hello.begin() + 8, hello.end()},
         world}}},
      {"two messages in one DATA frame", {{[&] {
         auto both = hello;
         both.insert(both.end(), world.begin(), world.end());
         return both;
       }()}}},
      {"empty messages skipped", {{frame(""), hello, frame(""), world, frame("")}}},
      {"trailers with status 0", {{hello, world}, ServerSends::Trailers, {{"grpc-status", "0"}}}},
      {"trailers without a status", {{hello, world}, ServerSends::Trailers, {{"x-note", "done"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call call = open();
    run(play(*call.request.peer, c.sends));
    const auto got = run(test::read_to_end(*call.stream, 3));
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello, world");
    std::uint8_t b;
    // Reading again after the end must return 0 at once, neither waiting nor turning into an
    // error.
    EXPECT_EQ(run(call.stream->read(asio::buffer(&b, 1))), 0u);  // and stays ended
  }
}

TEST_F(GrpcStreamTest, ReadFailuresAreStickyAndNamed) {
  struct Case {
    const char* name;
    H2ServerOptions options;
    ServerSends sends;
    std::string before;  // bytes read before the failure
    IoErrorKind kind;
    std::string text;
  };
  // In the row that ends inside a message, L promises 5 inner bytes and only 3 arrive before
  // END_STREAM, so the end counts as UnexpectedEof and not as a normal one. Rows with text in the
  // before column also check that good messages ahead of the failure are still delivered.
  const Case cases[] = {
      // The stream stays open: the failure comes from the header alone.
      {"length above 16 MiB", {}, {{frame("ok"), test::from_hex("00 01000001")}, ServerSends::Open}, "ok",
       IoErrorKind::InvalidData, "grpc: frame inner_len 16777217 exceeds cap 16777216"},
      {"compressed message", {}, {{test::from_hex("01 00000005 0a 03 616263")}}, "", IoErrorKind::InvalidData,
       "grpc: compressed messages not supported (compression flag = 0x01)"},
      {"field tag 0x12", {}, {{test::from_hex("00 00000005 12 03 616263")}}, "", IoErrorKind::InvalidData,
       "grpc: expected proto field tag 0x0A at inner[0], got 0x12"},
      {"body ends inside a message", {}, {{frame("ok"), test::from_hex("00 00000005 0a 03 61")}}, "ok",
       IoErrorKind::UnexpectedEof, "grpc: stream ended inside a message"},
      {"status 14 in the trailers", {},
       {{frame("ok")}, ServerSends::Trailers, {{"grpc-status", "14"}, {"grpc-message", "going%20away"}}}, "ok",
       IoErrorKind::ConnectionAborted, "grpc: call failed with status 14: going away"},
      {"trailers-only response", answer(200, {{"grpc-status", "12"}, {"grpc-message", "no"}}),
       {{}, ServerSends::Open}, "", IoErrorKind::ConnectionAborted, "grpc: call failed with status 12: no"},
      {"status 404", answer(404, {}), {{}, ServerSends::Open}, "", IoErrorKind::Other,
       "h2: unexpected response status 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening succeeds even where the server answers 404 or with a status in its head: the
    // response is judged by the first read, not by the opening.
    Call call = open(c.options);
    // For the rows built with answer() this does nothing, since they have no writes and leave the
    // end Open; the head has already ended the response.
    run(play(*call.request.peer, c.sends));
    if (!c.before.empty()) {
      EXPECT_EQ(run(test::read_exact(*call.stream, c.before.size())), grpc_stream_bytes_of(c.before));
    }
    std::vector<std::uint8_t> buf(64);
    expect_io_error(call.stream->read(asio::buffer(buf)), c.kind, c.text);
    // The second read must repeat the same kind and text instead of reporting an end of stream.
    // The repeat is not checked for kind Other, which here is the 404 row.
    if (c.kind != IoErrorKind::Other) expect_io_error(call.stream->read(asio::buffer(buf)), c.kind, c.text);
  }
}

TEST_F(GrpcStreamTest, WriteCancelledBeforeTheHandOverSendsNothing) {
  H2ServerOptions options;
  // With 1000 bytes of window, the 5008-byte frame of the first message cannot go out until the
  // peer reads and reopens the window. That keeps the connection in the state the next write has
  // to wait in.
  options.settings = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1000}};
  Call call = open(options);
  // Handed over whole although the window takes only 1000 bytes of it.
  const auto first = test::pattern_bytes(5000, 3);
  ASSERT_EQ(run(call.stream->write(asio::buffer(first))), first.size());

  // The next one waits for the first to go out, and is cancelled.
  const auto lost = grpc_stream_bytes_of("never sent");
  test::Spawned<std::size_t> w;
  w.start(io_, call.stream->write(asio::buffer(lost)));
  ASSERT_FALSE(w.done) << "the second message did not wait for the first";
  // The cancellation arrives while the write still waits its turn, before any of its message has
  // been handed over. The loop then runs the context until the handler has stored its result in w.
  w.cancel.emit(asio::cancellation_type::terminal);
  while (!w.done) io_.run_one();
  test::expect_aborted(w.error);

  const auto next = grpc_stream_bytes_of("next");
  // The closure is a temporary that lives until run() returns, so the references it captured stay
  // valid while the coroutine is suspended.
  auto got = run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    using namespace asio::experimental::awaitable_operators;
    auto send = [](common::ProxyStream& st, const std::vector<std::uint8_t>& b) -> asio::awaitable<void> {
      co_await test::write_all(st, b);
      co_await st.shutdown();
    };
    // Sending and reading have to run together: the write of the next message waits for the first
    // to drain, and that needs the peer's reads to open the window. One after the other, they
    // would wait for each other forever.
    co_return co_await (send(*call.stream, next) && test::read_to_end(*call.request.peer));
  }());
  auto want = encode_grpc_frame(first);
  const auto tail = encode_grpc_frame(next);
  want.insert(want.end(), tail.begin(), tail.end());
  // The peer sees the first and the last message back to back. Any part of the cancelled one
  // between them would show up here, and it would also spoil the framing of what follows.
  EXPECT_EQ(got, want);
}

TEST_F(GrpcStreamTest, EveryShutdownAsksAgain) {
  Call call = open();
  run(call.stream->shutdown());
  EXPECT_TRUE(run(test::read_to_end(*call.request.peer)).empty());
  // A second shutdown is not quietly accepted: the send side is already closed, so it fails with
  // the same error as a late write.
  expect_io_error(call.stream->shutdown(), IoErrorKind::BrokenPipe, "grpc: h2 send stream closed");
  expect_io_error(call.stream->write(asio::buffer(grpc_stream_bytes_of("late"))), IoErrorKind::BrokenPipe,
                  "grpc: h2 send stream closed");
  // The download goes on.
  const auto pong = frame("pong");
  run(test::write_all(*call.request.peer, pong));
  run(call.request.peer->shutdown());
  // Shutdown closes only the sending direction, so neither it nor the two failed calls may disturb
  // reading.
  EXPECT_EQ(run(test::read_to_end(*call.stream)), grpc_stream_bytes_of("pong"));
  // The repeated shutdown must not have put a second END_STREAM on the wire.
  EXPECT_EQ(call.server->counts().end_streams, 1u);
}

TEST_F(GrpcStreamTest, DropCancelsTheCallWithoutEndStream) {
  Call call = open();
  // Data goes through before the drop, so the call is known to be live at the server when the
  // stream is destroyed.
  ASSERT_EQ(run(call.stream->write(asio::buffer(grpc_stream_bytes_of("x")))), 1u);
  (void)run(test::read_exact(*call.request.peer, 7));
  const auto start = std::chrono::steady_clock::now();
  // A destructor cannot await, so what is left of closing the connection happens on the
  // io_context, which the join below drives.
  call.stream.reset();
  // Nothing else holds the connection: it closes well within the clean-up.
  run(call.serving.join());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kH2DropCleanupTime);
  // The call is given up: no END_STREAM, the connection ends it (a reset,
  // or the GOAWAY that closes the connection beneath it).
  EXPECT_EQ(call.server->counts().end_streams, 0u);
  // The count of resets is printed on failure to tell which way the call ended.
  EXPECT_EQ(call.server->counts().goaways, 1u) << call.server->counts().resets;
}

TEST_F(GrpcStreamTest, ConnectFailures) {
  {
    SCOPED_TRACE("a host the URI refuses");
    auto pipe = test::make_pipe();
    auto result = run(GrpcLayer("GunService", "bad host").connect(std::move(pipe.a)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), common::TransportError::Kind::Config);
    EXPECT_EQ(result.error().text(), "grpc: invalid request config: invalid uri character");
    // Nothing may reach the inner stream when the request is refused. That this read ends at all
    // also shows that the failed connect let go of the stream it was given.
    EXPECT_TRUE(run(test::read_to_end(*pipe.b)).empty());
  }
  {
    SCOPED_TRACE("the inner stream gone");
    auto pipe = test::make_pipe();
    // Dropping the far end before connecting makes the layer's first use of the pipe fail. The
    // error has to come back as kind Io with the original BrokenPipe inside, not as a
    // configuration error.
    pipe.b.reset();
    auto result = run(GrpcLayer("GunService", "vesk.test").connect(std::move(pipe.a)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), common::TransportError::Kind::Io);
    EXPECT_EQ(result.error().io_error().kind(), IoErrorKind::BrokenPipe);
  }
}

}  // namespace

// ---- The stream contract ----

// GunPeer: the server's side of the call as a plain byte stream: its reads
// decode the client's messages, its writes send one message each.
class GunPeer final : public common::ProxyStream {
 public:
  explicit GunPeer(std::unique_ptr<test::H2ServerPeer> inner) : inner_(std::move(inner)) {}
  // One read may need several rounds: step() is asked first, so payload left from earlier chunks
  // is handed out before the inner stream is read again. A framing error is thrown as the IoError
  // that step() returned.
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf) override {
    // Returns before the reader is touched, since a buffer without room cannot take any of a ready
    // payload.
    if (buf.size() == 0) co_return 0;
    for (;;) {
      auto ready = reader_.step();
      if (!ready) throw ready.error();
      if (*ready) co_return reader_.take({static_cast<std::uint8_t*>(buf.data()), buf.size()});
      std::vector<std::uint8_t> chunk(64 * 1024);
      const std::size_t n = co_await inner_->read(asio::buffer(chunk));
      if (n == 0) co_return 0;
      // Cut to what was really read: the reader parses everything it is fed, and the unused zero
      // bytes at the end of the 64 KiB chunk would be taken for more frames.
      chunk.resize(n);
      reader_.feed(std::move(chunk));
    }
  }
  asio::awaitable<std::size_t> write(asio::const_buffer buf) override {
    // Writes may be partial: of 100,000 bytes, 65,536 go into this message and that count is
    // returned, so the caller has to send the rest. An empty buffer sends no message at all.
    const std::size_t n = std::min<std::size_t>(buf.size(), 64 * 1024);
    if (n == 0) co_return 0;
    // Kept as a local in the coroutine's frame so that the bytes stay valid while write_all is
    // suspended.
    const auto message = encode_grpc_frame({static_cast<const std::uint8_t*>(buf.data()), n});
    co_await test::write_all(*inner_, message);
    co_return n;
  }
  // Nothing is held back here, as write() has already awaited the sending of its whole message.
  asio::awaitable<void> flush() override { co_return; }
  asio::awaitable<void> shutdown() override { co_await inner_->shutdown(); }

 private:
  std::unique_ptr<test::H2ServerPeer> inner_;
  // Lives as long as the peer, because a chunk can end inside a message and the next read has to
  // continue from there.
  GrpcMessageReader reader_;
};

struct GrpcStreamFactory {
  static asio::awaitable<test::StreamUnderTest> make(asio::any_io_executor ex) {
    // The cast is valid only if the executor belongs to an io_context, so the contract tests have
    // to run on one.
    auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    auto opening = open_call(io, H2ServerOptions{});
    Call c = co_await std::move(opening);
    c.serving.detach();  // the peer keeps the server's connection alive
    test::StreamUnderTest out;
    out.stream = std::move(c.stream);
    // The peer moves out of the call into the GunPeer, which owns it from here on; the Call itself
    // ends with this coroutine.
    out.peer = std::make_unique<GunPeer>(std::move(c.request.peer));
    co_return out;
  }
};

}  // namespace vesk::transport

namespace vesk::test {
// Instantiated in vesk::test because the GoogleTest macro refers to names generated beside the
// suite, which have to be found in the same namespace.
INSTANTIATE_TYPED_TEST_SUITE_P(GrpcStream, StreamContract, ::testing::Types<transport::GrpcStreamFactory>);
}  // namespace vesk::test
