// The relay over in-memory pipes: buffer switch, zero writes and failures,
// half-close with its linger, and the per-turn yield; then over loopback TCP,
// where bulk directions splice: the same bytes, counts, half-close, linger
// and failures on that path, and the copy loop kept when an end is layered.
#include "tunnel/relay.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/outbound/tunnel_stream.hpp"
#include "common/stream/tcp_stream.hpp"
#include "support/async_test.hpp"
#include "support/outcome.hpp"
#include "support/stream_pipe.hpp"
#include "support/tcp_pair.hpp"

namespace vesk::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using vesk::test::make_pipe;
using vesk::test::pattern_bytes;
using vesk::test::PipeFault;
using vesk::test::PipeOptions;

using RelayResult = std::expected<RelayAmounts, common::IoError>;

// ReadLog forwards to a stream and notes, for every read, the buffer size
// offered and how many bytes it had returned before.
class ReadLog final : public common::ProxyStream {
 public:
  // The log keeps a reference, not ownership, so the wrapped stream has to outlive it.
  explicit ReadLog(common::ProxyStream& inner) : inner_(inner) {}
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf) override {
    // The entry is made before the read is awaited, so `total` still counts only earlier bytes,
    // and the final read that returns 0 is logged as well.
    reads.emplace_back(total, buf.size());
    auto op = inner_.read(buf);
    const std::size_t n = co_await std::move(op);
    total += n;
    co_return n;
  }
  asio::awaitable<std::size_t> write(asio::const_buffer buf) override { return inner_.write(buf); }
  asio::awaitable<void> flush() override { return inner_.flush(); }
  asio::awaitable<void> shutdown() override { return inner_.shutdown(); }

  std::size_t total = 0;
  std::vector<std::pair<std::size_t, std::size_t>> reads;  // (bytes before, buffer size)

 private:
  common::ProxyStream& inner_;
};

// Endless: reads complete at once with bytes until `limit`, then end; writes
// accept everything at once. Nothing ever suspends.
class Endless final : public common::ProxyStream {
 public:
  explicit Endless(std::size_t limit) : limit_(limit) {}
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf) override {
    // The remainder caps the read, so `produced` never passes `limit_` and the subtraction cannot
    // wrap. Once the two are equal n is 0, which the reader takes as end of stream.
    const std::size_t n = std::min(buf.size(), limit_ - produced);
    std::memset(buf.data(), 0x5a, n);
    produced += n;
    co_return n;
  }
  // Finishes without suspending, as read does, so a loop over two of these streams gives the
  // io_context back only when the loop itself yields.
  asio::awaitable<std::size_t> write(asio::const_buffer buf) override { co_return buf.size(); }
  asio::awaitable<void> flush() override { co_return; }
  asio::awaitable<void> shutdown() override { co_return; }

  // Public so that a test can sample progress from another handler while the relay is still
  // running.
  std::size_t produced = 0;

 private:
  std::size_t limit_;
};

// Plays one endpoint in strict order: all of `out`, then the half-close, then everything the far
// end sends. `out` is taken by value, so it lives in the coroutine frame for as long as the write
// borrows it; `s` must be kept alive by the caller.
asio::awaitable<Bytes> send_shutdown_read(common::ProxyStream& s, Bytes out) {
  auto w = vesk::test::write_all(s, out);
  co_await std::move(w);
  auto sd = s.shutdown();
  co_await std::move(sd);
  auto r = vesk::test::read_to_end(s);
  co_return co_await std::move(r);
}

// The timer runs on the awaiting coroutine's own executor and sits in this frame, so it lives
// until its wait completes.
asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto w = t.async_wait(asio::use_awaitable);
  co_await std::move(w);
}

// Common state for the relay tests. Members are initialised in declaration order, and `guard_` is
// built from `stats_`, so `stats_` has to stay first. `state_` belongs to the fixture rather than
// to the relay call, which lets a test look at buffers, pipes and done flags after the relay has
// returned.
class RelayTest : public vesk::test::AsyncTest {
 public:
  StatisticsPtr stats_ = std::make_shared<Statistics>();
  ConnectionGuard guard_ = Statistics::insert_connection(stats_, common::Metadata{}, "MATCH", "", "DIRECT");
  RelayState state_;
};

// The two directions get very different loads: 300 bytes up, which stays under the switch point,
// and 204800 bytes down, which crosses it. One relay therefore shows both outcomes, and the read
// log shows exactly where the switch happens.
TEST_F(RelayTest, BulkDownSwitchesToTheHeapBufferAfter128KiBWhileUpKeepsItsFirstBuffer) {
  // The remote delivers in uneven chunks, so reads start at any offset.
  auto client = make_pipe();
  // Chunks of 3000 do not divide a power of two, so the switch point falls inside a chunk. Taking
  // the 128 KiB (131072) of the test's name and full chunks, the read starting at 129000 still
  // gets the first buffer and the one starting at 132000 gets the heap buffer.
  auto remote = make_pipe(PipeOptions{}, PipeOptions{.max_read_chunk = 3000});
  ReadLog remote_reads(*remote.a);
  const Bytes up = pattern_bytes(300, 3);
  const Bytes down = pattern_bytes(200 * 1024, 7);

  // The lambda captures nothing and takes all it needs as parameters. A coroutine copies its
  // parameters into its frame, while captures stay in the closure object and would dangle if that
  // went away before the coroutine ended.
  auto body = [](RelayTest* t, decltype(client)* c, decltype(remote)* r, ReadLog* log, Bytes up,
                 Bytes down) -> asio::awaitable<std::tuple<RelayResult, Bytes, Bytes>> {
    // The three run concurrently because they depend on one another: the relay finishes only when
    // both endpoints have shut down, and each endpoint finishes only when the relay passes on the
    // other's end of stream.
    auto three = common::all(relay_streams(*c->b, *log, t->state_, t->guard_), send_shutdown_read(*c->a, up),
                             send_shutdown_read(*r->b, down));
    auto ended = co_await std::move(three);
    auto& [relay, at_client, at_server] = ended.outcomes;
    auto relayed = vesk::test::take(relay);
    co_return std::tuple{std::move(relayed), vesk::test::take(at_client), vesk::test::take(at_server)};
  };
  auto [relay, at_client, at_server] = run(body(this, &client, &remote, &remote_reads, up, down));

  ASSERT_TRUE(relay) << relay.error().message();
  EXPECT_EQ(relay->up, up.size());
  EXPECT_EQ(relay->down, down.size());
  EXPECT_EQ(at_client, down);
  EXPECT_EQ(at_server, up);
  // Both endpoints shut down after sending, so both directions finish by end of stream rather than
  // by a linger running out.
  EXPECT_TRUE(state_.up.done && state_.down.done);
  EXPECT_EQ(state_.up.heap_buffer, nullptr);
  EXPECT_NE(state_.down.heap_buffer, nullptr);
  for (const auto& [before, size] : remote_reads.reads) {
    SCOPED_TRACE(before);
    // The expected size depends only on the bytes returned before the read. A read that starts
    // below the threshold keeps the small buffer even if its own bytes cross it.
    EXPECT_EQ(size, before < kRelayHeapBufferAfter ? kRelayFirstBuffer : kRelayHeapBuffer);
  }
  EXPECT_EQ(guard_.counters().upload, up.size());
  EXPECT_EQ(guard_.counters().download, down.size());
  EXPECT_EQ(stats_->upload_total(), up.size());
  EXPECT_EQ(stats_->download_total(), down.size());
  // End of stream reached each destination as a shutdown, after a flush.
  EXPECT_TRUE(client.b->is_shutdown());
  EXPECT_TRUE(remote.a->is_shutdown());
  EXPECT_GE(remote.a->flush_count(), 1u);
}

// In both cases the client stays open and idle after its 100 bytes, so nothing but the failure can
// end the relay. The error has to be returned while the other direction is still waiting.
TEST_F(RelayTest, AFailureInEitherDirectionEndsBoth) {
  struct Case {
    const char* name;
    PipeOptions client_to_remote;  // what the relay writes towards the remote
    bool reset_remote;
    common::IoErrorKind kind;
    const char* text;
    // Bytes that count as uploaded although the relay fails: 10 when the writer accepts 10 of the
    // 100 and then returns zero, and all 100 when the reset comes after they were forwarded.
    std::uint64_t up;
  };
  const Case cases[] = {
      {"remote accepts a zero write", {.fault = PipeFault::write_zero_after(10)}, false,
       common::IoErrorKind::WriteZero, "write zero bytes to writer", 10},
      {"remote resets", {}, true, common::IoErrorKind::ConnectionReset, "connection reset", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayState state;
    auto client = make_pipe();
    auto remote = make_pipe(c.client_to_remote);
    const Bytes sent = pattern_bytes(100);
    if (c.reset_remote) {
      // Read what the relay forwards, then reset, while the client idles.
      auto body = [](decltype(remote)* r, std::size_t n) -> asio::awaitable<void> {
        // Reading exactly `n` bytes first fixes the order: the reset cannot overtake the upload,
        // so the expected count of 100 is exact.
        auto read = vesk::test::read_exact(*r->b, n);
        co_await std::move(read);
        r->b->reset();
      };
      // Spawning only queues the coroutine. It moves on while the later `run` calls drive `io_`,
      // and its read stays pending until the relay forwards the bytes.
      asio::co_spawn(io_, body(&remote, sent.size()), asio::detached);
    }
    // This write completes before the relay exists, so the pipe holds the 100 bytes and the relay
    // finds them on its first read.
    run(vesk::test::write_all(*client.a, sent));
    // The statistics belong to the fixture and carry over from one case to the next, so each case
    // measures a difference.
    const auto before = stats_->upload_total();
    auto relay = run(relay_streams(*client.b, *remote.a, state, guard_));
    ASSERT_FALSE(relay);
    EXPECT_EQ(relay.error().kind(), c.kind);
    EXPECT_EQ(relay.error().message(), c.text);
    EXPECT_EQ(stats_->upload_total() - before, c.up);
    // Done means that a direction reached its end of stream. Neither did here: one failed and the
    // other was cut off.
    EXPECT_FALSE(state.up.done || state.down.done);
  }
}

// Answers only after the request's end of stream, so it also proves that the relay passed the
// half-close on. It returns the time of the last write, from which the linger is measured, and
// never shuts the stream down, which leaves the linger as the only way for the relay to end.
asio::awaitable<Clock::time_point> answer_in_pieces(common::ProxyStream& s, std::size_t request, int pieces,
                                                    Clock::duration gap) {
  auto r = vesk::test::read_to_end(s);
  auto got = co_await std::move(r);
  if (got.size() != request) throw std::runtime_error("request not relayed before end of stream");
  Clock::time_point last{};
  for (int i = 0; i < pieces; ++i) {
    auto pause = sleep_for(gap);
    co_await std::move(pause);
    // The piece outlives the write: the awaitable only borrows it.
    const Bytes piece = pattern_bytes(10, i);
    auto w = vesk::test::write_all(s, piece);
    co_await std::move(w);
    last = Clock::now();
  }
  // Then silent, with the stream left open.
  co_return last;
}

// Five pieces 50ms apart put the last one about 250ms after the half-close. A 200ms linger counted
// from the half-close would run out before that piece, so the test can tell a restarted linger
// from a fixed one.
constexpr auto kLinger = 200ms;
constexpr int kPieces = 5;
constexpr auto kGap = 50ms;  // the pieces span longer than one linger

// The up direction ends by the client's shutdown, while the down direction never ends by itself.
// The relay must still return success once the linger passes without traffic.
TEST_F(RelayTest, HalfClosedConnectionLingersWhileTheOtherSideMovesThenEnds) {
  auto client = make_pipe();
  auto remote = make_pipe();
  const Bytes request = pattern_bytes(3);

  auto body = [](RelayTest* t, decltype(client)* c, decltype(remote)* r,
                 Bytes request) -> asio::awaitable<std::tuple<RelayResult, Clock::time_point, Clock::time_point, Bytes>> {
    // The clock is read inside this wrapper, directly after the relay returns. Reading it after
    // `common::all` would include the time the other two coroutines take.
    auto relay_then_time = [](RelayTest* t, common::ProxyStream* a, common::ProxyStream* b)
        -> asio::awaitable<std::pair<RelayResult, Clock::time_point>> {
      auto op = relay_streams(*a, *b, t->state_, t->guard_, RelayOptions{.linger = kLinger});
      auto res = co_await std::move(op);
      co_return std::pair{res, Clock::now()};
    };
    auto client_side = [](common::ProxyStream* s, Bytes request) -> asio::awaitable<Bytes> {
      auto w = vesk::test::write_all(*s, request);
      co_await std::move(w);
      auto sd = s->shutdown();
      co_await std::move(sd);
      // Asks for the exact 50 bytes instead of reading to the end, because the server never sends
      // an end of stream of its own.
      auto r = vesk::test::read_exact(*s, kPieces * 10);
      co_return co_await std::move(r);
    };
    auto three = common::all(relay_then_time(t, c->b.get(), r->a.get()), client_side(c->a.get(), request),
                             answer_in_pieces(*r->b, request.size(), kPieces, kGap));
    auto ended = co_await std::move(three);
    auto& [relay, at_client, last_piece] = ended.outcomes;
    auto [relayed, ended_at] = vesk::test::take(relay);
    auto got = vesk::test::take(at_client);
    co_return std::tuple{std::move(relayed), ended_at, vesk::test::take(last_piece), std::move(got)};
  };
  auto [relay, ended, last_piece, at_client] = run(body(this, &client, &remote, request));

  ASSERT_TRUE(relay) << relay.error().message();
  EXPECT_EQ(relay->up, request.size());
  EXPECT_EQ(relay->down, kPieces * 10u);
  EXPECT_EQ(at_client.size(), kPieces * 10u);
  EXPECT_TRUE(state_.up.done);
  // Stays false because the linger, not an end of stream, finished this direction; the result is a
  // success all the same.
  EXPECT_FALSE(state_.down.done);
  // The linger counts from the last piece, not from the half-close.
  EXPECT_GE(ended - last_piece, kLinger);
}

// The linger is only 10ms and the first wait is 100ms, so a timer that started without a
// half-close would have ended the relay well before the check.
TEST_F(RelayTest, IdleConnectionHasNoTimeoutUntilBothSidesEnd) {
  auto client = make_pipe();
  auto remote = make_pipe();
  std::optional<RelayResult> result;
  asio::co_spawn(io_, relay_streams(*client.b, *remote.a, state_, guard_, RelayOptions{.linger = 10ms}),
                 [&](std::exception_ptr e, RelayResult r) {
                   // A failed ASSERT leaves only this handler, not the test. The test then notices
                   // through `result`, which stays empty.
                   ASSERT_FALSE(e);
                   result = std::move(r);
                 });
  io_.run_for(100ms);
  EXPECT_FALSE(result);

  // Destroying the two outer ends gives the relay an end of stream in each direction, with no
  // bytes moved.
  client.a.reset();
  remote.b.reset();
  // An io_context that has run out of work stays stopped, and `run` would then return at once;
  // `restart` clears that state.
  io_.restart();
  io_.run();
  // Two layers are checked: the handler ran at all, and the relay it reports on did not fail.
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->up, 0u);
  EXPECT_EQ((*result)->down, 0u);
  EXPECT_TRUE(state_.up.done && state_.down.done);
}

// Neither stream ever suspends, so without a yield of its own the relay would move all 16 MiB
// inside a single handler and the neighbour below would get no turn in between.
TEST_F(RelayTest, BusyDirectionsYieldEveryTurn) {
  constexpr std::size_t kEach = 8 * 1024 * 1024;
  Endless client(kEach);
  Endless remote(kEach);
  bool finished = false;
  asio::co_spawn(io_, relay_streams(client, remote, state_, guard_), [&](std::exception_ptr e, RelayResult r) {
    EXPECT_FALSE(e);
    EXPECT_TRUE(r);
    finished = true;
  });
  // A neighbour on the same thread: between two of its turns the relay moves
  // at most one turn per direction.
  std::size_t ticks = 0;
  std::size_t last = 0;
  std::size_t widest = 0;
  // Each post copies the function object, but its captures are references to locals. They stay
  // valid because `io_.run()` returns only after the last tick has run.
  std::function<void()> tick = [&] {
    // Counts both directions together, which is why the bound at the end is doubled.
    const std::size_t now = client.produced + remote.produced;
    widest = std::max(widest, now - last);
    last = now;
    ++ticks;
    // Reposting stops once the relay is finished; otherwise there would always be work queued and
    // `io_.run()` would never return.
    if (!finished) asio::post(io_, tick);
  };
  asio::post(io_, tick);
  io_.run();
  EXPECT_TRUE(finished);
  EXPECT_EQ(state_.up.amount, kEach);
  EXPECT_EQ(state_.down.amount, kEach);
  // One direction alone needs at least this many turns for its 8 MiB, and the neighbour must get
  // in between them.
  EXPECT_GE(ticks, kEach / kRelayTurnBytes);
  // The limit allows each direction one full turn plus one heap buffer, since a read begun just
  // below the turn's limit can still fill a whole buffer.
  EXPECT_LE(widest, 2 * (kRelayTurnBytes + kRelayHeapBuffer));
}

// Loopback: the client's peer and the relay's client end on one TCP
// connection, the relay's remote end and the server on another.
struct Loopback {
  // The member order matters: both pairs must be connected before the streams below move the
  // sockets out of them. After construction the pairs hold only moved-from sockets, so tests go
  // through the streams.
  explicit Loopback(asio::io_context& io) : client_side(test::tcp_pair(io)), remote_side(test::tcp_pair(io)) {}

  test::TcpPair client_side;
  test::TcpPair remote_side;
  // Upload runs from `client_peer` to `relay_client`, through the relay to `relay_remote`, and on
  // to `server`; download takes the same way back.
  common::TcpStream client_peer{std::move(client_side.client)};
  common::TcpStream relay_client{std::move(client_side.server)};
  common::TcpStream relay_remote{std::move(remote_side.client)};
  common::TcpStream server{std::move(remote_side.server)};
};

// Sends `out`, then reads `expect` bytes before it shuts down its side: both
// directions are busy at once, and each ends only after its peer's data.
asio::awaitable<Bytes> exchange(common::ProxyStream& s, Bytes out, std::size_t expect) {
  // Sending and receiving have to overlap. With megabytes in both directions, two endpoints that
  // each wrote everything first could fill the socket buffers and wait for each other forever.
  auto both = common::all(vesk::test::write_all(s, out), vesk::test::read_exact(s, expect));
  auto ended = co_await std::move(both);
  auto& [sent, got] = ended.outcomes;
  vesk::test::take(sent);
  auto sd = s.shutdown();
  co_await std::move(sd);
  auto rest = vesk::test::read_to_end(s);
  // Anything beyond `expect` is kept and appended, so bytes that the relay duplicated show up when
  // the caller compares the result.
  const Bytes tail = co_await std::move(rest);
  Bytes all = vesk::test::take(got);
  all.insert(all.end(), tail.begin(), tail.end());
  co_return all;
}

class RelayTcpTest : public RelayTest {
 public:
  // The base class is built first and destroyed last, so `io_` is ready when the sockets are
  // opened and still exists when they close.
  Loopback net_{io_};
};

// Each case moves a known amount both ways and compares bytes, counters and the path taken. The
// open pipe in the state is the evidence for splicing, since the delivered bytes look the same on
// either path.
TEST_F(RelayTcpTest, BulkBetweenTwoSocketsSplicesWithExactCountsAndALayeredEndKeepsTheCopyLoop) {
  struct Case {
    const char* name;
    std::size_t up, down;
    bool layered_client;  // the relay's client end wrapped in a forwarding layer
    bool up_spliced, down_spliced;
  };
  // The sizes lie on both sides of the splice threshold: 5000 and 70000 stay below it, the
  // megabyte sizes go above. The extra 17 in 2097169 leaves an odd remainder after the last full
  // block.
  const Case cases[] = {
      {"short both ways: copy loop only", 5000, 70000, false, false, false},
      {"bulk down, short up", 3000, 3 << 20, false, false, true},
      {"bulk both ways", 3 << 20, (2 << 20) + 17, false, true, true},
      {"bulk through a layered end", 1 << 20, 1 << 20, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case shuts its connections down, so sockets and relay state are made anew, while
    // `stats_` is shared and therefore compared by difference.
    Loopback net(io_);
    RelayState state;
    auto guard = Statistics::insert_connection(stats_, common::Metadata{}, "MATCH", "", "DIRECT");
    const auto up_before = stats_->upload_total();
    const auto down_before = stats_->download_total();
    // Declared outside the `if` so that the layer outlives the relay that refers to it. It takes
    // the socket out of `net.relay_client`, which must not be used afterwards in that case.
    std::optional<common::ForwardingTunnelStream> layered;
    if (c.layered_client)
      layered.emplace(std::make_unique<common::TcpStream>(std::move(net.relay_client.socket())));
    // The cast gives both branches the common base type; without it the conditional has two
    // unrelated stream types and does not compile.
    common::ProxyStream& client_end = layered ? static_cast<common::ProxyStream&>(*layered) : net.relay_client;
    const Bytes up = pattern_bytes(c.up, 5);
    const Bytes down = pattern_bytes(c.down, 9);

    auto body = [](Loopback* n, common::ProxyStream* client_end, RelayState* state, ConnectionGuard* guard,
                   Bytes up, Bytes down) -> asio::awaitable<std::tuple<RelayResult, Bytes, Bytes>> {
      // The sizes are saved before the vectors are moved. Function arguments have no fixed
      // evaluation order, so calling `down.size()` beside `std::move(down)` could see an emptied
      // vector.
      const std::size_t up_size = up.size();
      const std::size_t down_size = down.size();
      auto three = common::all(relay_streams(*client_end, n->relay_remote, *state, *guard),
                               exchange(n->client_peer, std::move(up), down_size),
                               exchange(n->server, std::move(down), up_size));
      auto ended = co_await std::move(three);
      auto& [relay, at_client, at_server] = ended.outcomes;
      auto relayed = vesk::test::take(relay);
      co_return std::tuple{std::move(relayed), vesk::test::take(at_client), vesk::test::take(at_server)};
    };
    auto [relay, at_client, at_server] = run(body(&net, &client_end, &state, &guard, up, down));

    ASSERT_TRUE(relay) << relay.error().message();
    EXPECT_EQ(relay->up, up.size());
    EXPECT_EQ(relay->down, down.size());
    EXPECT_TRUE(at_server == up);
    EXPECT_TRUE(at_client == down);
    EXPECT_EQ(guard.counters().upload, up.size());
    EXPECT_EQ(guard.counters().download, down.size());
    EXPECT_EQ(stats_->upload_total() - up_before, up.size());
    EXPECT_EQ(stats_->download_total() - down_before, down.size());
    EXPECT_TRUE(state.up.done && state.down.done);
    // The pipe stays open in the state after the relay has ended, so it still tells whether this
    // direction ever spliced.
    EXPECT_EQ(state.up.pipe.is_open(), c.up_spliced);
    EXPECT_EQ(state.down.pipe.is_open(), c.down_spliced);
    // A spliced direction never needed the heap buffer.
    if (c.down_spliced) {
      EXPECT_EQ(state.down.heap_buffer, nullptr);
    }
    // One mebibyte through a layered end goes by the copy loop, and that is enough to bring in the
    // heap buffer.
    if (c.layered_client) {
      EXPECT_NE(state.down.heap_buffer, nullptr);
    }
  }
}

// A small request and reply pass first, so the null buffers at the end show that waiting
// directions hold none even after they have carried data, not merely before their first byte.
TEST_F(RelayTcpTest, IdleDirectionsBetweenSocketsHoldNoBuffer) {
  std::optional<RelayResult> result;
  asio::co_spawn(io_, relay_streams(net_.relay_client, net_.relay_remote, state_, guard_),
                 [&](std::exception_ptr e, RelayResult r) {
                   ASSERT_FALSE(e);
                   result = std::move(r);
                 });
  const Bytes request = pattern_bytes(300, 1);
  const Bytes reply = pattern_bytes(3000, 2);
  // Each `run` drives the same `io_` as the spawned relay, so the relay moves along while the
  // endpoints write and read.
  run(vesk::test::write_all(net_.client_peer, request));
  EXPECT_EQ(run(vesk::test::read_exact(net_.server, request.size())), request);
  run(vesk::test::write_all(net_.server, reply));
  EXPECT_EQ(run(vesk::test::read_exact(net_.client_peer, reply.size())), reply);
  // Gives both directions time to finish their last write and go back to waiting before the
  // buffers are looked at.
  io_.run_for(50ms);
  EXPECT_EQ(state_.up.first_buffer, nullptr);
  EXPECT_EQ(state_.down.first_buffer, nullptr);
  EXPECT_EQ(state_.up.heap_buffer, nullptr);
  EXPECT_EQ(state_.down.heap_buffer, nullptr);

  // Each shutdown ends one direction; the relay returns only after both.
  run(net_.client_peer.shutdown());
  run(net_.server.shutdown());
  io_.restart();
  io_.run();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->up, request.size());
  EXPECT_EQ((*result)->down, reply.size());
}

TEST_F(RelayTcpTest, SplicedDirectionKeepsTheLingerAliveAfterTheOtherSideClosed) {
  // The server's reply starts with bulk (so its direction splices), then
  // comes in pieces after the client half-closed.
  const Bytes request = pattern_bytes(3);
  // 4096 bytes over the threshold is enough to make the down direction splice before the small
  // pieces arrive.
  const Bytes bulk = pattern_bytes(kRelayHeapBufferAfter + 4096, 2);

  auto body = [](RelayTcpTest* t, Bytes request,
                 Bytes bulk) -> asio::awaitable<std::tuple<RelayResult, Clock::time_point, Clock::time_point, Bytes>> {
    auto relay_then_time = [](RelayTcpTest* t) -> asio::awaitable<std::pair<RelayResult, Clock::time_point>> {
      auto op = relay_streams(t->net_.relay_client, t->net_.relay_remote, t->state_, t->guard_,
                              RelayOptions{.linger = kLinger});
      auto res = co_await std::move(op);
      co_return std::pair{res, Clock::now()};
    };
    auto client_side = [](common::ProxyStream* s, Bytes request, std::size_t expect) -> asio::awaitable<Bytes> {
      auto w = vesk::test::write_all(*s, request);
      co_await std::move(w);
      auto sd = s->shutdown();
      co_await std::move(sd);
      auto r = vesk::test::read_exact(*s, expect);
      co_return co_await std::move(r);
    };
    // The bulk is written before the request is read, so the direction is already splicing when
    // the pieces come. `answer_in_pieces` then waits for the client's half-close.
    auto server_side = [](common::ProxyStream* s, std::size_t request, Bytes bulk) -> asio::awaitable<Clock::time_point> {
      auto w = vesk::test::write_all(*s, bulk);
      co_await std::move(w);
      auto answer = answer_in_pieces(*s, request, kPieces, kGap);
      co_return co_await std::move(answer);
    };
    // Computed before `bulk` is moved into the server coroutine below.
    const std::size_t expect = bulk.size() + kPieces * 10;
    auto three = common::all(relay_then_time(t), client_side(&t->net_.client_peer, request, expect),
                             server_side(&t->net_.server, request.size(), std::move(bulk)));
    auto ended = co_await std::move(three);
    auto& [relay, at_client, last_piece] = ended.outcomes;
    auto [relayed, ended_at] = vesk::test::take(relay);
    auto got = vesk::test::take(at_client);
    co_return std::tuple{std::move(relayed), ended_at, vesk::test::take(last_piece), std::move(got)};
  };
  auto [relay, ended, last_piece, at_client] = run(body(this, request, bulk));

  ASSERT_TRUE(relay) << relay.error().message();
  EXPECT_EQ(relay->up, request.size());
  EXPECT_EQ(relay->down, bulk.size() + kPieces * 10u);
  // Only the bulk part is compared by content. The three-iterator form needs `at_client` to be at
  // least as long, which the exact read ensures.
  EXPECT_TRUE(std::equal(bulk.begin(), bulk.end(), at_client.begin()));
  // Without this check the test could also pass on the copy loop and would say nothing about
  // traffic in a splice keeping the linger alive.
  EXPECT_TRUE(state_.down.pipe.is_open());
  EXPECT_TRUE(state_.up.done);
  EXPECT_FALSE(state_.down.done);
  EXPECT_GE(ended - last_piece, kLinger);
}

// Twice the threshold goes each way, so both directions are splicing before the reset. The client
// leaves its side open, so the relay ends through the reset and not through an end of stream.
TEST_F(RelayTcpTest, ResetDuringASplicedDirectionEndsTheRelayWithTheResetAndExactCounts) {
  const Bytes bulk = pattern_bytes(kRelayHeapBufferAfter * 2, 4);
  auto body = [](RelayTcpTest* t, Bytes bulk) -> asio::awaitable<RelayResult> {
    // Both directions splice before the server resets.
    auto server = [](RelayTcpTest* t, Bytes bulk) -> asio::awaitable<void> {
      auto both = common::all(vesk::test::write_all(t->net_.server, bulk),
                              vesk::test::read_exact(t->net_.server, bulk.size()));
      auto ended = co_await std::move(both);
      // The whole upload has arrived by now, so the reset that follows cannot shorten the upload
      // count.
      vesk::test::take(std::get<1>(ended.outcomes));
      // With linger on and a timeout of zero, closing a TCP socket sends a reset instead of an
      // orderly end of stream.
      t->net_.server.socket().set_option(asio::socket_base::linger(true, 0));
      t->net_.server.socket().close();
    };
    auto client = [](RelayTcpTest* t, Bytes bulk) -> asio::awaitable<void> {
      auto both = common::all(vesk::test::write_all(t->net_.client_peer, bulk),
                              vesk::test::read_exact(t->net_.client_peer, bulk.size()));
      auto ended = co_await std::move(both);
      vesk::test::take(std::get<1>(ended.outcomes));
    };
    auto three = common::all(relay_streams(t->net_.relay_client, t->net_.relay_remote, t->state_, t->guard_),
                             server(t, bulk), client(t, bulk));
    auto ended = co_await std::move(three);
    co_return vesk::test::take(std::get<0>(ended.outcomes));
  };
  auto relay = run(body(this, bulk));

  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().kind(), common::IoErrorKind::ConnectionReset);
  EXPECT_TRUE(state_.up.pipe.is_open() && state_.down.pipe.is_open());
  EXPECT_EQ(guard_.counters().upload, bulk.size());
  EXPECT_EQ(guard_.counters().download, bulk.size());
}

// If the signal reached its default action, the whole test process would end instead of one
// expectation failing.
TEST_F(RelayTcpTest, SplicingIntoAClosedSocketFailsTheRelayWithoutASignal) {
  // splice raises SIGPIPE (the default action ends the process) where a
  // send would not; the relay must turn it into an error like any other.
  // The remote end's send side is shut under the relay while the up
  // direction splices: its next write fails with EPIPE and the signal.
  for (int round = 0; round < 3; ++round) {
    Loopback net(io_);
    RelayState state;
    auto guard = Statistics::insert_connection(stats_, common::Metadata{}, "MATCH", "", "DIRECT");
    // The 8 MiB are far more than the server reads, so the up direction still has data to move
    // when its destination is shut.
    const Bytes bulk = pattern_bytes(8 << 20, 3);
    auto body = [](Loopback* n, RelayState* state, ConnectionGuard* guard,
                   const Bytes* bulk) -> asio::awaitable<RelayResult> {
      auto server = [](Loopback* n) -> asio::awaitable<void> {
        // Waiting for twice the threshold makes sure that the up direction is past the switch to
        // splicing before the socket is shut.
        auto some = vesk::test::read_exact(n->server, kRelayHeapBufferAfter * 2);
        co_await std::move(some);
        // Shuts the relay's own socket rather than the server's, so the next write fails locally,
        // without waiting for an answer from the peer.
        n->relay_remote.socket().shutdown(asio::socket_base::shutdown_send);
      };
      auto client = [](Loopback* n, const Bytes* bulk) -> asio::awaitable<void> {
        try {
          auto w = vesk::test::write_all(n->client_peer, *bulk);
          co_await std::move(w);
        } catch (const common::IoError&) {
          // The relay ended first and closed its side.
        }
      };
      // Closing the relay's client end lets the writing client finish.
      auto relay = [](Loopback* n, RelayState* state, ConnectionGuard* guard) -> asio::awaitable<RelayResult> {
        auto op = relay_streams(n->relay_client, n->relay_remote, *state, *guard);
        auto result = co_await std::move(op);
        n->relay_client.socket().close();
        co_return result;
      };
      // `common::all` waits for all three, so the client's blocked write has to be released even
      // though only the relay's outcome is used.
      auto three = common::all(relay(n, state, guard), server(n), client(n, bulk));
      auto ended = co_await std::move(three);
      co_return vesk::test::take(std::get<0>(ended.outcomes));
    };
    auto relay = run(body(&net, &state, &guard, &bulk));
    ASSERT_FALSE(relay);
    EXPECT_EQ(relay.error().kind(), common::IoErrorKind::BrokenPipe) << relay.error().message();
    // Shows that the failure hit a direction that had already set up its splice pipe, not the copy
    // loop.
    EXPECT_TRUE(state.up.pipe.is_open());
  }
}

// Asks the kernel for the mark, so a test can compare it with the value the relay keeps in its
// state. Starting from 0 means that a failed call is not mistaken for the expected 1.
int socket_rcvlowat(common::TcpStream& s) {
  int mark = 0;
  socklen_t len = sizeof mark;
  ::getsockopt(s.socket().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &mark, &len);
  return mark;
}

TEST_F(RelayTcpTest, BulkRaisesTheLowMarkAndNoTailBelowItIsHeld) {
  // A bulk reply raises the mark on the remote socket. Its tail below the
  // mark, with the server then silent but open, comes through once the
  // tail watch lowers the mark again (a long tick here, so the raised mark
  // is seen); a reply that ends comes through by its end of stream. Either
  // way the relay leaves both sockets at the kernel's mark.
  constexpr auto kTick = 100ms;
  struct Case {
    const char* name;
    bool server_ends;
  };
  for (const Case c : {Case{"tail, then the server waits", false}, Case{"the reply ends", true}}) {
    SCOPED_TRACE(c.name);
    // The previous case may have left the context stopped, and handlers would then not run.
    io_.restart();
    Loopback net(io_);
    RelayState state;
    auto guard = Statistics::insert_connection(stats_, common::Metadata{}, "MATCH", "", "DIRECT");
    std::optional<RelayResult> result;
    // The relay refers to locals of this iteration, so the iteration waits for `result` at the end
    // before they go away.
    asio::co_spawn(io_, relay_streams(net.relay_client, net.relay_remote, state, guard, RelayOptions{.tail_tick = kTick}),
                   [&](std::exception_ptr e, RelayResult r) {
                     EXPECT_FALSE(e);
                     result = std::move(r);
                   });
    // The 1000 bytes past 4 MiB (4195304 in all) form the tail that could be left waiting under a
    // raised mark.
    const Bytes reply = pattern_bytes((4 << 20) + 1000, 6);
    bool written = false;
    std::optional<Bytes> got;
    auto server = [](Loopback* n, const Bytes* reply, bool ends, bool* written) -> asio::awaitable<void> {
      auto w = vesk::test::write_all(n->server, *reply);
      co_await std::move(w);
      *written = true;
      if (ends) {
        auto sd = n->server.shutdown();
        co_await std::move(sd);
      }
    };
    asio::co_spawn(io_, server(&net, &reply, c.server_ends, &written), asio::detached);
    asio::co_spawn(io_, vesk::test::read_exact(net.client_peer, reply.size()),
                   [&](std::exception_ptr e, Bytes b) {
                     EXPECT_FALSE(e);
                     got = std::move(b);
                   });
    // Look at the mark after every handler, until the client has it all.
    int highest = 1;
    // One deadline covers both polling loops, so a tail that is held back becomes a failed
    // assertion instead of a hang.
    const auto guard_until = Clock::now() + 10s;
    while (!got && Clock::now() < guard_until) {
      // Runs at most one handler per step, so a mark that is raised and lowered again between two
      // handlers' neighbours is sampled; a longer run could skip over it.
      io_.run_one_for(2ms);
      highest = std::max(highest, state.down.rcvlowat);
    }
    ASSERT_TRUE(got) << "the reply's tail was held";
    EXPECT_TRUE(*got == reply);
    EXPECT_TRUE(written);
    EXPECT_EQ(highest, static_cast<int>(kRelayRcvLowat));
    // When the reply ends, the mark is checked only after the relay has finished, further down.
    // Here the relay may still be on its way through the end of stream.
    if (!c.server_ends) {
      EXPECT_EQ(state.down.rcvlowat, 1);
      EXPECT_EQ(socket_rcvlowat(net.relay_remote), 1);
    }

    // The client's shutdown ends the up direction. The server shuts down here only if it has not
    // done so already, so both directions can finish.
    run(net.client_peer.shutdown());
    if (!c.server_ends) run(net.server.shutdown());
    run(vesk::test::read_to_end(net.server));
    while (!result && Clock::now() < guard_until) io_.run_one_for(2ms);
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->down, reply.size());
    EXPECT_EQ(guard.counters().download, reply.size());
    // The relay's own record and the kernel's value are checked separately, because a failed
    // socket call could make the two differ.
    EXPECT_EQ(state.down.rcvlowat, 1);
    EXPECT_EQ(socket_rcvlowat(net.relay_remote), 1);
    EXPECT_EQ(socket_rcvlowat(net.relay_client), 1);
  }
}

}  // namespace
}  // namespace vesk::tunnel
