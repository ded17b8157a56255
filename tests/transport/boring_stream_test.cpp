#include "transport/boring_stream.hpp"

#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/stream_contract.hpp"
#include "support/stream_pipe.hpp"
#include "support/tls_fixtures.hpp"
#include "support/tcp_pair.hpp"
#include "support/tls_peer.hpp"
#include "common/stream/tcp_stream.hpp"
#include "transport/tls_layer.hpp"

namespace vesk::transport {

namespace asio = boost::asio;
using namespace test_peer;
using common::IoError;
using common::IoErrorKind;
using common::TransportError;

// A connected client BoringStream and the server stream at the far end.
struct BoringStreamFactory {
  static asio::awaitable<test::StreamUnderTest> make(asio::any_io_executor) {
    static const ServerCtx ctx = server_ctx();
    static const TlsLayerPtr layer = layer_of(trusting());
    auto pipe = test::make_pipe();
    auto [client, server] = co_await connect_pair(*layer, ctx.get(), std::move(pipe.a), std::move(pipe.b));
    if (!client) throw std::runtime_error(client.error().display());
    if (server.failure) throw std::runtime_error("server handshake failed");
    co_return test::StreamUnderTest{std::move(*client), std::move(server.stream), {}};
  }
};

// Both ends over a loopback TCP connection: records go straight to the
// socket, and what it does not take waits in the stream's buffer.
struct TcpBoringStreamFactory {
  static asio::awaitable<test::StreamUnderTest> make(asio::any_io_executor ex) {
    static const ServerCtx ctx = server_ctx();
    static const TlsLayerPtr layer = layer_of(trusting());
    auto sockets = test::tcp_pair(ex);
    auto [client, server] =
        co_await connect_pair(*layer, ctx.get(), std::make_unique<common::TcpStream>(std::move(sockets.client)),
                              std::make_unique<common::TcpStream>(std::move(sockets.server)));
    if (!client) throw std::runtime_error(client.error().display());
    if (server.failure) throw std::runtime_error("server handshake failed");
    co_return test::StreamUnderTest{std::move(*client), std::move(server.stream), {}};
  }
};

// The same connection seen through TypedBoringStream, which forwards to it.
struct TypedBoringStreamFactory {
  static asio::awaitable<test::StreamUnderTest> make(asio::any_io_executor ex) {
    auto pair = co_await BoringStreamFactory::make(ex);
    std::unique_ptr<BoringStream> tls(static_cast<BoringStream*>(pair.stream.release()));
    pair.stream = std::make_unique<TypedBoringStream<test::PipeStream>>(std::move(tls));
    co_return pair;
  }
};

namespace {

std::vector<std::uint8_t> boring_stream_bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

class BoringStreamTest : public test::AsyncTest {
 protected:
  // connect over a pipe shaped by the options; the two TLS ends come back.
  std::pair<std::unique_ptr<BoringStream>, std::unique_ptr<BoringStream>> connected(
      test::PipeOptions up = {}, test::PipeOptions down = {}) {
    static const ServerCtx ctx = server_ctx();
    auto pipe = test::make_pipe(up, down);
    auto [client, server] = run(connect_pair(*layer_of(trusting()), ctx.get(), std::move(pipe.a), std::move(pipe.b)));
    EXPECT_TRUE(client) << client.error().display();
    EXPECT_FALSE(server.failure);
    auto* tls = dynamic_cast<BoringStream*>(client->get());
    EXPECT_NE(tls, nullptr);
    client->release();
    return {std::unique_ptr<BoringStream>(tls), std::move(server.stream)};
  }
};

// The raw read switch: decrypted leftovers first, then the inner stream's
// bytes exactly as sent (the bridge never reads past the current record).
TEST_F(BoringStreamTest, RawReadSwitchDeliversDecryptedLeftoversFirst) {
  auto [client, server] = connected();
  run([&]() -> asio::awaitable<void> {
    co_await test::write_all(*server, boring_stream_bytes_of("0123456789ABCDEFGHIJklmnopqrst"));
    co_await test::write_all(server->inner(), boring_stream_bytes_of("RAW after the record"));
  }());
  std::vector<std::uint8_t> buf(20);
  EXPECT_EQ(run(client->read(asio::buffer(buf))), 20u);
  EXPECT_EQ(buf, boring_stream_bytes_of("0123456789ABCDEFGHIJ"));
  // 10 decrypted bytes wait in the library: the switch is allowed.
  EXPECT_TRUE(client->switch_raw_read());
  std::vector<std::uint8_t> rest(64);
  const std::size_t n = run(client->read(asio::buffer(rest)));
  rest.resize(n);
  EXPECT_EQ(rest, boring_stream_bytes_of("klmnopqrst"));
  EXPECT_EQ(run(test::read_exact(*client, 20)), boring_stream_bytes_of("RAW after the record"));
}

// Undecrypted bytes refuse the switch: a record that has only partly
// arrived, or only its header, with the read that waited for the rest
// cancelled. Nothing received before the cancellation is lost.
TEST_F(BoringStreamTest, RawReadSwitchRefusedWhileARecordIsHalfRead) {
  struct Case {
    const char* name;
    std::size_t capacity;  // of the pipe towards the client
    std::size_t max_read_chunk;
  };
  const Case cases[] = {
      {"part of the body", 1024, 7},
      {"the header alone", 5, std::numeric_limits<std::size_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PipeOptions down;
    down.capacity = c.capacity;
    down.max_read_chunk = c.max_read_chunk;
    auto [client, server] = connected({}, down);
    const auto data = test::pattern_bytes(4000);
    // spawn_cancelled starts `op`, runs until it waits, and cancels it; the
    // count it returned, or nullopt when it threw.
    auto spawn_cancelled = [&](asio::awaitable<std::size_t> op) {
      asio::cancellation_signal cancel;
      bool done = false;
      std::optional<std::size_t> n;
      asio::co_spawn(io_, std::move(op), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::size_t got) {
                       if (!e) n = got;
                       done = true;
                     }));
      io_.restart();
      io_.poll();
      EXPECT_FALSE(done);
      cancel.emit(asio::cancellation_type::terminal);
      while (!done) io_.run_one();
      return n;
    };
    // The server's record stops at the full pipe; the client takes what came.
    // The library had taken every byte, so the cancelled write reports them.
    EXPECT_EQ(spawn_cancelled(server->write(asio::buffer(data))), data.size());
    std::vector<std::uint8_t> buf(8000);
    EXPECT_EQ(spawn_cancelled(client->read(asio::buffer(buf))), std::nullopt);
    {
      test::LogCapture logs;
      EXPECT_FALSE(client->switch_raw_read());
      EXPECT_TRUE(logs.contains("BoringSSL raw read switch refused: ciphertext already buffered"));
    }
    EXPECT_FALSE(client->is_raw_read());
    // Nothing was lost on either side: a flush sends the rest of the record.
    auto got = run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
      using namespace asio::experimental::awaitable_operators;
      co_return co_await (server->flush() && test::read_exact(*client, data.size()));
    }());
    EXPECT_EQ(got, data);
  }
}

// The raw write switch is refused while an accepted write's ciphertext is
// held back by the inner stream, and allowed once that write completed.
TEST_F(BoringStreamTest, RawWriteSwitchWaitsForThePendingRecord) {
  test::PipeOptions up;
  up.capacity = 512;
  auto [client, server] = connected(up);
  const auto data = test::pattern_bytes(8000);
  bool written = false;
  std::size_t accepted = 0;
  asio::co_spawn(io_, client->write(asio::buffer(data)), [&](std::exception_ptr e, std::size_t n) {
    EXPECT_FALSE(e);
    accepted = n;
    written = true;
  });
  io_.restart();
  io_.poll();
  ASSERT_FALSE(written) << "the write should be held back by the full pipe";
  {
    test::LogCapture logs;
    EXPECT_FALSE(client->switch_raw_write());
    EXPECT_TRUE(logs.contains("BoringSSL raw write switch refused: a TLS record is still pending"));
  }
  EXPECT_EQ(run(test::read_exact(*server, 8000)), data);
  while (!written) io_.run_one();
  EXPECT_EQ(accepted, 8000u);
  EXPECT_TRUE(client->switch_raw_write());
  EXPECT_TRUE(client->is_raw_write());
  run(test::write_all(*client, boring_stream_bytes_of("raw bytes")));
  EXPECT_EQ(run(test::read_exact(server->inner(), 9)), boring_stream_bytes_of("raw bytes"));
}

// A write cancelled after the library took its bytes reports them written;
// their record keeps the raw write switch refused until the next write has
// sent it ahead of its own bytes.
TEST_F(BoringStreamTest, CancelledWriteCountsTheBytesTheLibraryTook) {
  test::PipeOptions up;
  up.capacity = 512;
  auto [client, server] = connected(up);
  const auto data = test::pattern_bytes(6000);
  asio::cancellation_signal cancel;
  bool done = false;
  std::exception_ptr error;
  std::size_t n = 0;
  asio::co_spawn(io_, client->write(asio::buffer(data)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::size_t got) {
                   error = e;
                   n = got;
                   done = true;
                 }));
  io_.restart();
  io_.poll();
  ASSERT_FALSE(done) << "the write should be held back by the full pipe";
  cancel.emit(asio::cancellation_type::terminal);
  while (!done) io_.run_one();
  ASSERT_FALSE(error);
  EXPECT_EQ(n, data.size());
  {
    test::LogCapture logs;
    EXPECT_FALSE(client->switch_raw_write());
    EXPECT_TRUE(logs.contains("BoringSSL raw write switch refused: a TLS record is still pending"));
  }
  const auto more = boring_stream_bytes_of("and more");
  auto [m, got] = run([&]() -> asio::awaitable<std::tuple<std::size_t, std::vector<std::uint8_t>>> {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (client->write(asio::buffer(more)) && test::read_exact(*server, data.size() + more.size()));
  }());
  EXPECT_EQ(m, more.size());
  auto want = data;
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(client->switch_raw_write());
}

TEST_F(BoringStreamTest, ShutdownSendsCloseNotifyThenClosesTheInnerStream) {
  auto [client, server] = connected();
  run(client->shutdown());
  // The server sees a clean TLS end, then its inner stream's end.
  std::uint8_t b;
  EXPECT_EQ(run(server->read(asio::buffer(&b, 1))), 0u);
  EXPECT_EQ(run(server->inner().read(asio::buffer(&b, 1))), 0u);
  // A second shutdown finds the connection closed and is done.
  run(client->shutdown());
}

TEST_F(BoringStreamTest, PeerEndingWithoutCloseNotifyIsAnError) {
  auto [client, server] = connected();
  run(server->inner().shutdown());
  std::uint8_t b;
  try {
    run(client->read(asio::buffer(&b, 1)));
    FAIL() << "read should fail";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(e.message(), "boring: unexpected EOF");
  }
}

TEST_F(BoringStreamTest, RawWriteForwardsVectoredWrites) {
  auto [client, server] = connected();
  EXPECT_FALSE(client->is_write_vectored());
  ASSERT_TRUE(client->switch_raw_write());
  // The pipe has the default (single-buffer) vectored write.
  EXPECT_FALSE(client->is_write_vectored());
  const std::string a = "ab", c = "cd";
  const asio::const_buffer bufs[] = {asio::buffer(a), asio::buffer(c)};
  EXPECT_EQ(run(client->write_vectored(bufs)), 2u);
  EXPECT_EQ(run(test::read_exact(server->inner(), 2)), boring_stream_bytes_of("ab"));
}

// Over a socket with a small send buffer and a slow reader, sends stop at
// every point of a write's records, those queued ahead and the last one:
// whatever the socket did not take goes out after, in order.
TEST_F(BoringStreamTest, ShortSendsOverTcpKeepEveryByteInOrder) {
  auto pair = run(TcpBoringStreamFactory::make(io_.get_executor()));
  auto& client = dynamic_cast<BoringStream&>(*pair.stream);
  dynamic_cast<common::TcpStream&>(client.inner()).socket().set_option(asio::socket_base::send_buffer_size(4096));
  const auto data = test::pattern_bytes(1024 * 1024, 23);
  auto got = run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    using namespace asio::experimental::awaitable_operators;
    auto send = [&]() -> asio::awaitable<void> {
      co_await test::write_all(client, data);
      co_await client.shutdown();
    };
    co_return co_await (send() && test::read_to_end(*pair.peer, 1000));
  }());
  EXPECT_EQ(got, data);
}

// A send that fails on a TCP socket is the write's error, as the socket
// reported it: the first send after a reset reads the reset, later ones
// only a broken pipe.
TEST_F(BoringStreamTest, WriteOverTcpReportsTheResetItMet) {
  auto pair = run(TcpBoringStreamFactory::make(io_.get_executor()));
  auto& server_socket = dynamic_cast<common::TcpStream&>(dynamic_cast<BoringStream&>(*pair.peer).inner()).socket();
  server_socket.set_option(asio::socket_base::linger(true, 0));
  server_socket.close();
  auto& client = dynamic_cast<BoringStream&>(*pair.stream);
  // Wait for the reset to arrive without reading it.
  pollfd pfd{dynamic_cast<common::TcpStream&>(client.inner()).socket().native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
  const auto data = test::pattern_bytes(1000);
  try {
    run(client.write(asio::buffer(data)));
    FAIL() << "write should fail";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::ConnectionReset) << e.message();
  }
}

// Reads and writes of both ends on four threads at once, over a pipe and
// over TCP (where records go straight to the socket): every library call on
// a connection stays under its lock, and nothing is lost or reordered.
template <class Factory>
void boring_stream_full_duplex_across_threads() {
  constexpr std::size_t kBytes = 2 * 1024 * 1024;
  constexpr int kThreads = 4;
  asio::io_context io(kThreads);
  auto pair = test::run_awaitable(io, Factory::make(io.get_executor()));
  const auto up = test::pattern_bytes(kBytes, 21);
  const auto down = test::pattern_bytes(kBytes, 22);
  std::vector<std::uint8_t> got_up, got_down;
  std::atomic<int> failures{0};
  auto on_done = [&](std::exception_ptr e) {
    if (e) ++failures;
  };
  auto send = [](common::ProxyStream& s, const std::vector<std::uint8_t>& bytes) -> asio::awaitable<void> {
    co_await test::write_all(s, bytes);
    co_await s.shutdown();
  };
  auto receive = [](common::ProxyStream& s, std::vector<std::uint8_t>& out) -> asio::awaitable<void> {
    out = co_await test::read_to_end(s, 3000);
  };
  io.restart();
  asio::co_spawn(io, send(*pair.stream, up), on_done);
  asio::co_spawn(io, send(*pair.peer, down), on_done);
  asio::co_spawn(io, receive(*pair.peer, got_up), on_done);
  asio::co_spawn(io, receive(*pair.stream, got_down), on_done);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(got_up, up);
  EXPECT_EQ(got_down, down);
}

TEST(BoringStreamStress, FullDuplexAcrossThreads) {
  {
    SCOPED_TRACE("pipe");
    boring_stream_full_duplex_across_threads<BoringStreamFactory>();
  }
  {
    SCOPED_TRACE("tcp");
    boring_stream_full_duplex_across_threads<TcpBoringStreamFactory>();
  }
}

}  // namespace
}  // namespace vesk::transport

namespace vesk::test {
INSTANTIATE_TYPED_TEST_SUITE_P(BoringStream, StreamContract,
                               ::testing::Types<vesk::transport::BoringStreamFactory>);
INSTANTIATE_TYPED_TEST_SUITE_P(TcpBoringStream, StreamContract,
                               ::testing::Types<vesk::transport::TcpBoringStreamFactory>);
INSTANTIATE_TYPED_TEST_SUITE_P(TypedBoringStream, StreamContract,
                               ::testing::Types<vesk::transport::TypedBoringStreamFactory>);
}  // namespace vesk::test
