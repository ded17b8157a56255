// Relays over loopback TCP on a multi-threaded io_context, each on a strand
// of its own, with both directions busy across many turns; run under
// ThreadSanitizer by the test script.
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "common/stream/tcp_stream.hpp"
#include "support/outcome.hpp"
#include "support/stream_pipe.hpp"
#include "support/tcp_pair.hpp"
#include "tunnel/relay.hpp"

namespace vesk::tunnel {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// The bytes are taken by value so that they live in the coroutine frame for the whole write; the
// stream is a reference and must outlive the coroutine. Shutting down after the write is what lets
// the other side read to an end.
asio::awaitable<void> send_and_shut(common::ProxyStream& s, Bytes out) {
  auto write = test::write_all(s, out);
  co_await std::move(write);
  auto shutdown = s.shutdown();
  co_await std::move(shutdown);
}

// send_and_receive sends `out` and shuts the write side while reading `s` to its end.
asio::awaitable<Bytes> send_and_receive(common::ProxyStream& s, Bytes out) {
  // Sending and reading must overlap: if both peers wrote their full megabyte before reading,
  // filled socket buffers could stall the relay in both directions.
  auto both = common::all(send_and_shut(s, std::move(out)), test::read_to_end(s));
  auto ended = co_await std::move(both);
  auto& [sent, got] = ended.outcomes;
  test::take(sent);
  co_return test::take(got);
}

// Connection: peer -> relay on one loopback pair, relay -> peer on another.
struct Connection {
  Connection(asio::io_context& io, const StatisticsPtr& stats)
      : client_side(test::tcp_pair(io)),
        remote_side(test::tcp_pair(io)),
        client_peer(std::move(client_side.client)),
        relay_client(std::move(client_side.server)),
        relay_remote(std::move(remote_side.client)),
        remote_peer(std::move(remote_side.server)),
        guard(Statistics::insert_connection(stats, common::Metadata{}, "MATCH", "", "DIRECT")) {}

  // The pairs must stay declared before the streams, because members are initialised in
  // declaration order and the streams move their sockets out of the pairs.
  test::TcpPair client_side;
  test::TcpPair remote_side;
  common::TcpStream client_peer;
  common::TcpStream relay_client;
  common::TcpStream relay_remote;
  common::TcpStream remote_peer;
  ConnectionGuard guard;
  RelayState state;
  // Two layers: an empty optional means that the relay has not ended, an error inside it that it
  // ended badly.
  std::optional<std::expected<RelayAmounts, common::IoError>> result;
  std::optional<Bytes> client_got;
  std::optional<Bytes> remote_got;
};

TEST(RelayStress, BusyConnectionsOnWorkerThreadsRelayEveryByte) {
  constexpr int kConnections = 8;
  constexpr int kThreads = 4;
  // Several heap buffers and turns per direction.
  constexpr std::size_t kEach = 1 << 20;
  asio::io_context io;
  const auto stats = std::make_shared<Statistics>();
  const Bytes up = test::pattern_bytes(kEach, 7);
  const Bytes down = test::pattern_bytes(kEach, 11);

  // A deque keeps references to its elements valid as it grows at the end; the coroutines and
  // handlers hold such references.
  std::deque<Connection> connections;
  for (int i = 0; i < kConnections; ++i) {
    Connection& c = connections.emplace_back(io, stats);
    // Both kinds of strand a relay may run on.
    const auto strand = [&]() -> asio::any_io_executor {
      if (i % 2 == 0) return asio::make_strand(io);
      return asio::make_strand(asio::any_io_executor(io.get_executor()));
    };
    // Each call of the lambda makes a new strand, so the relay and its two peers can run in
    // parallel on different threads.
    asio::co_spawn(strand(), relay_streams(c.relay_client, c.relay_remote, c.state, c.guard),
                   [&c](std::exception_ptr e, std::expected<RelayAmounts, common::IoError> r) {
                     EXPECT_FALSE(e);
                     c.result = std::move(r);
                   });
    asio::co_spawn(strand(), send_and_receive(c.client_peer, up), [&c](std::exception_ptr e, Bytes got) {
      EXPECT_FALSE(e);
      c.client_got = std::move(got);
    });
    asio::co_spawn(strand(), send_and_receive(c.remote_peer, down), [&c](std::exception_ptr e, Bytes got) {
      EXPECT_FALSE(e);
      c.remote_got = std::move(got);
    });
  }
  // The threads start after the spawning, so run() finds work and returns once it has run out.
  // Joining them makes the handlers' results visible to the checks below.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();

  for (const Connection& c : connections) {
    ASSERT_TRUE(c.result && *c.result) << (c.result ? c.result->error().message() : "relay did not end");
    EXPECT_EQ((*c.result)->up, kEach);
    EXPECT_EQ((*c.result)->down, kEach);
    // The directions cross over: what the client sent arrives at the remote peer, and the reverse.
    EXPECT_TRUE(c.remote_got == up);
    EXPECT_TRUE(c.client_got == down);
  }
  // The connections share one Statistics, so each total must be 8 times 1,048,576 bytes, or
  // 8,388,608.
  EXPECT_EQ(stats->upload_total(), kConnections * kEach);
  EXPECT_EQ(stats->download_total(), kConnections * kEach);
}

}  // namespace
}  // namespace vesk::tunnel
