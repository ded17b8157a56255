// Authenticated bulk transfer through RestlsConnection to the tests' restls
// server stream, beside JlsStream (TLS 1.3, AES-128-GCM) in the same run,
// both over the tests' in-memory pipe. One coroutine writes a full record on
// the client and reads it on the server end: 16,372 bytes for restls (a
// record past the script carries 16,384 bytes of payload, 12 of them its
// tag fields), 16,384 for JLS. The script is empty: a held write would wait
// for a read of the client, which this one-directional loop never makes.
// "allocs_per_record" counts heap allocations in the timed loop (both ends).
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/alloc_counter.hpp"
#include "support/restls_server.hpp"
#include "support/stream_pipe.hpp"
#include "transport/jls_stream.hpp"
#include "transport/restls_connection.hpp"

namespace {

namespace asio = boost::asio;
using namespace vesk;

constexpr std::size_t kReadBuffer = 32768;
constexpr int kWarmup = 8;

void run_loop(benchmark::State& state, common::ProxyStream& writer, common::ProxyStream& reader, std::size_t record) {
  asio::io_context io;
  const std::vector<std::uint8_t> chunk(record, 0xa5);
  std::vector<std::uint8_t> buf(kReadBuffer);
  std::size_t allocs = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto one_record = [&]() -> asio::awaitable<void> {
          co_await writer.write(asio::buffer(chunk));
          for (std::size_t got = 0; got < record;) got += co_await reader.read(asio::buffer(buf.data(), buf.size()));
        };
        for (int i = 0; i < kWarmup; ++i) co_await one_record();
        test::start_counting_allocations();
        for (auto _ : state) co_await one_record();
        allocs = test::stop_counting_allocations();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(record));
  state.counters["allocs_per_record"] =
      static_cast<double>(allocs) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}

void BM_RestlsAuthenticated(benchmark::State& state) {
  auto pipe = test::make_pipe();
  transport::RestlsKeys keys;
  keys.key.fill(0x4b);
  keys.server_random.fill(0x52);
  const std::vector<std::uint8_t> prefix = {0x17, 3, 3, 0, 1, 0};
  transport::RestlsConnectionParams p;
  p.inner = std::move(pipe.a);
  p.keys = keys;
  p.authenticated = true;
  p.script = *transport::parse_restls_script("");
  p.mac_prefix = prefix;
  transport::RestlsConnection client(std::move(p));
  test::RestlsServerStream server(std::move(pipe.b), test::RestlsServerOptions{keys, false, false, prefix});
  run_loop(state, client, server, transport::kRestlsMaxRecordLen - transport::kRestlsOverhead13);
}
BENCHMARK(BM_RestlsAuthenticated)->UseRealTime();

void BM_JlsStream(benchmark::State& state) {
  constexpr auto kSuite = transport::Tls13Suite::Aes128GcmSha256;
  const std::vector<std::uint8_t> a(32, 1), b(32, 2);
  auto pipe = test::make_pipe();
  transport::JlsStream writer(std::move(pipe.a), transport::tls13_traffic_keys(kSuite, a),
                              transport::tls13_traffic_keys(kSuite, b));
  transport::JlsStream reader(std::move(pipe.b), transport::tls13_traffic_keys(kSuite, b),
                              transport::tls13_traffic_keys(kSuite, a));
  run_loop(state, writer, reader, 16384);
}
BENCHMARK(BM_JlsStream)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
