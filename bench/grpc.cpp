// Bulk throughput of GrpcStream (the gRPC layer's stream) beside H2Stream
// (the HTTP/2 layer's) over the same in-process nghttp2 echo server
// (tests/support/h2_server.hpp) on 127.0.0.1: each iteration writes one
// chunk and reads it back, the two directions side by side. The echo
// returns the request body's bytes as they came, so the gRPC rows read back
// the messages they wrote. Rows by chunk size: 64 KiB (a relay's buffer)
// and 4 KiB (where the per-message header and copy weigh most).
// Report the ratios Grpc*/H2* of one run, with the machine's load.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "common/asio_frame_warning.hpp"
#include "common/async/task.hpp"
#include "common/stream/stream_io.hpp"
#include "stream_pump.hpp"
#include "support/h2_server.hpp"
#include "transport/grpc_layer.hpp"
#include "transport/h2_layer.hpp"

namespace {

namespace asio = boost::asio;
using namespace vesk;
using bench::run;


void round_trips(benchmark::State& state, const common::TransportLayer& layer) {
  asio::io_context io;
  auto session = run(io, test::open_layer_session(io, {}, layer));
  asio::co_spawn(io, test::echo(*session.request.peer), asio::detached);
  auto& stream = session.stream;
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> out(chunk, 0xa5);
  std::vector<std::uint8_t> in(chunk);
  run(io, [&]() -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    for (auto _ : state) {
      auto both = common::write_all(*stream, asio::buffer(out)) && common::read_exact(*stream, asio::buffer(in));
      co_await std::move(both);
    }
    co_return 0;
  }());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk));
  stream.reset();
  io.restart();
  io.poll();
}

void BM_H2RoundTrip(benchmark::State& state) { round_trips(state, transport::H2Layer("/echo", {"bench.test"})); }
void BM_GrpcRoundTrip(benchmark::State& state) {
  round_trips(state, transport::GrpcLayer("GunService", "bench.test"));
}

BENCHMARK(BM_H2RoundTrip)->Arg(64 * 1024)->Arg(4 * 1024)->UseRealTime();
BENCHMARK(BM_GrpcRoundTrip)->Arg(64 * 1024)->Arg(4 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
