// Round trips between two coroutines through each async primitive, beside the
// same ping-pong over asio::experimental::concurrent_channel. Both sides run
// on one single-threaded io_context, so the figures compare the primitives'
// own cost (locking, queueing, the resume post), not thread hand-offs.
// One benchmark iteration is kRounds round trips.
//
// The spawn rows start kSpawns connection-like tasks (one suspension each)
// the way an accept loop does: detached with spawn_logged, and as children
// of a TaskGroup; the group row should stay within 1.1x of the other.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <benchmark/benchmark.h>

#include "common/async/mpsc.hpp"
#include "common/async/mutex.hpp"
#include "common/async/notify.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/semaphore.hpp"
#include "common/async/task.hpp"
#include "common/async/task_group.hpp"
#include "common/async/watch.hpp"

namespace {

namespace asio = boost::asio;
using namespace vesk::common;

// Setting up the context, the coroutines and, in some benchmarks, the channels is timed too; this
// many round trips per iteration spreads that cost thin.
constexpr int kRounds = 10000;

// Runs a and b to completion on a fresh io_context per iteration, as a context that has run out of
// work would need a restart. b is spawned first so that it is already waiting when a makes the
// first move. The lambdas capture by reference, so what they capture must outlive ctx.run().
template <class A, class B>
void run_pair(benchmark::State& state, A a, B b) {
  for (auto _ : state) {
    asio::io_context ctx(1);
    asio::co_spawn(ctx, b(), asio::detached);
    asio::co_spawn(ctx, a(), asio::detached);
    ctx.run();
  }
  // Counts round trips instead of iterations, so the items per second of all the ping-pong rows
  // can be compared directly.
  state.SetItemsProcessed(state.iterations() * kRounds);
}

// The baseline for the rows below: one coroutine echoes on pong what it receives on ping, the
// other sends and waits for the echo.
void BM_ConcurrentChannel(benchmark::State& state) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
  for (auto _ : state) {
    asio::io_context ctx(1);
    // With capacity 0 nothing is buffered, so a send completes only once a receiver takes the
    // value.
    Channel ping(ctx, 0), pong(ctx, 0);
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        int v = co_await ping.async_receive(asio::use_awaitable);
        // The channel's signature starts with an error code, and a receive under use_awaitable
        // throws if that code is set. A default-constructed one means success.
        const boost::system::error_code ok;
        co_await pong.async_send(ok, v, asio::use_awaitable);
      }
    }, asio::detached);
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        const boost::system::error_code ok;
        co_await ping.async_send(ok, i, asio::use_awaitable);
        (void)co_await pong.async_receive(asio::use_awaitable);
      }
    }, asio::detached);
    ctx.run();
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_ConcurrentChannel);

void BM_Notify(benchmark::State& state) {
  // Both live across iterations, unlike the channels elsewhere. Each iteration makes as many
  // notifications as waits on either one, so nothing is left over for the next.
  Notify ping, pong;
  run_pair(
      state,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          ping.notify_one();
          co_await pong.notified();
        }
      },
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          co_await ping.notified();
          pong.notify_one();
        }
      });
}
BENCHMARK(BM_Notify);

void BM_Semaphore(benchmark::State& state) {
  // Both start without permits, so an acquire has to wait until the other side adds one; the
  // permit itself is the ball.
  Semaphore ping(0), pong(0);
  run_pair(
      state,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          // The permit acquired in each turn is forgotten, not given back. A returned permit would
          // let the next acquire pass without the other side's move and break the alternation.
          ping.add_permits(1);
          (co_await pong.acquire())->forget();
        }
      },
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          (co_await ping.acquire())->forget();
          pong.add_permits(1);
        }
      });
}
BENCHMARK(BM_Semaphore);

// Two tasks contend for one fair mutex: each unlock hands it to the other.
void BM_Mutex(benchmark::State& state) {
  AsyncMutex mu;
  auto side = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      // The guard lives to the end of the loop body, so each turn is one lock and one unlock. Both
      // sides do this kRounds times, which makes one reported item two lock acquisitions.
      auto guard = co_await mu.lock();
    }
  };
  run_pair(state, side, side);
}
BENCHMARK(BM_Mutex);

// A watch channel holds just its latest value, so strict turn-taking matters: each side sends
// again only after seeing the other's answer, and no value is overwritten before it is noticed.
void BM_Watch(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context ctx(1);
    auto [ping_tx, ping_rx] = watch::channel<int>(0);
    auto [pong_tx, pong_rx] = watch::channel<int>(0);
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        (void)co_await ping_rx.changed();
        (void)pong_tx.send(ping_rx.borrow());
      }
    }, asio::detached);
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        (void)ping_tx.send(i);
        (void)co_await pong_rx.changed();
      }
    }, asio::detached);
    ctx.run();
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_Watch);

void BM_MpscBounded(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context ctx(1);
    // One slot is enough, since at most one message is under way in each direction and a send
    // finds the slot free.
    auto [ping_tx, ping_rx] = mpsc::channel<int>(1);
    auto [pong_tx, pong_rx] = mpsc::channel<int>(1);
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        // Dereferenced without a check: the senders are locals of the enclosing loop body and
        // outlive ctx.run(), so the channel does not close during the exchange.
        auto v = co_await ping_rx.recv();
        (void)co_await pong_tx.send(*v);
      }
    }, asio::detached);
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        (void)co_await ping_tx.send(i);
        (void)co_await pong_rx.recv();
      }
    }, asio::detached);
    ctx.run();
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_MpscBounded);

// Same exchange as the bounded row, except that sending is a plain call with no co_await, as there
// is no capacity to wait for.
void BM_MpscUnbounded(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context ctx(1);
    auto [ping_tx, ping_rx] = mpsc::unbounded_channel<int>();
    auto [pong_tx, pong_rx] = mpsc::unbounded_channel<int>();
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto v = co_await ping_rx.recv();
        (void)pong_tx.send(*v);
      }
    }, asio::detached);
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        (void)ping_tx.send(i);
        (void)co_await pong_rx.recv();
      }
    }, asio::detached);
    ctx.run();
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_MpscUnbounded);

// Each hand-off carries a fresh oneshot sender for the reply, the way a
// request-response exchange uses them.
struct Ball {
  // Ball is still incomplete here, so Sender must not need the size of its value type just to be
  // declared as a member.
  oneshot::Sender<Ball> reply;
};

// A oneshot carries one value, so each round uses two new channels. The second coroutine sends tx1
// and waits on its receiver; the first answers through tx1 with tx2 and waits on the receiver of
// tx2; the second then keeps tx2 as its way out for the next round.
void BM_Oneshot(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context ctx(1);
    auto [first_tx, first_rx] = oneshot::channel<Ball>();
    asio::co_spawn(ctx, [&, rx = std::move(first_rx)]() mutable -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto ball = co_await rx.recv();
        auto [tx, next] = oneshot::channel<Ball>();
        (void)ball->reply.send(Ball{std::move(tx)});
        // The receiver must be replaced before the next turn, because the old one has already
        // delivered its only value. After the last round the new pair is dropped unused.
        rx = std::move(next);
      }
    }, asio::detached);
    asio::co_spawn(ctx, [&, out = std::move(first_tx)]() mutable -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto [tx, rx] = oneshot::channel<Ball>();
        (void)out.send(Ball{std::move(tx)});
        auto ball = co_await rx.recv();
        out = std::move(ball->reply);
      }
    }, asio::detached);
    ctx.run();
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_Oneshot);

constexpr int kSpawns = 1000;
constexpr std::string_view kTarget = "vesk_listener::mixed";
constexpr std::string_view kFailureText = "Mixed listener 'mixed-in' connection task failed";

// The post to the task's own executor forces one real suspension and resumption. Without it the
// body would finish as soon as it started, and the rows would miss the cost of a task that stays
// alive.
asio::awaitable<void> connection_body() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

void BM_SpawnLogged(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context ctx(1);
    const std::string text(kFailureText);
    // detach() gives up the returned handle, as nothing joins these tasks; ctx.run() returning is
    // what shows they are done. The text is built once per iteration, outside this loop.
    for (int i = 0; i < kSpawns; ++i) spawn_logged(ctx.get_executor(), connection_body(), kTarget, text).detach();
    ctx.run();
  }
  state.SetItemsProcessed(state.iterations() * kSpawns);
}
BENCHMARK(BM_SpawnLogged);

void BM_SpawnInGroup(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context ctx(1);
    // Declared after ctx and so destroyed before it, while the context behind its executor still
    // exists.
    TaskGroup group(ctx.get_executor(), kTarget, std::string(kFailureText));
    for (int i = 0; i < kSpawns; ++i) (void)group.spawn("connection", connection_body());
    ctx.run();
  }
  // Counts tasks, as the detached row does, so the two rates can be set against each other.
  state.SetItemsProcessed(state.iterations() * kSpawns);
}
BENCHMARK(BM_SpawnInGroup);

}  // namespace

BENCHMARK_MAIN();
