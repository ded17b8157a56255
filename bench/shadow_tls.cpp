// Throughput of the shadow-tls version-3 data stream over a TCP pair on
// 127.0.0.1, beside a bare HMAC-SHA1 pass over the same bytes on the same
// machine: the tag is the only per-byte work of the stream besides copying.
// The writer stream runs on a thread of its own and writes 64 KiB at a time;
// the reader stream runs in the benchmark loop and reads 256 KiB per
// iteration, checking every tag. Each end makes one HMAC-SHA1 pass over the
// data, so the pair's rate is comparable with one bare pass.
#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/digest.h>
#include <openssl/hmac.h>

#include "common/stream/tcp_stream.hpp"
#include "transport/shadow_tls_stream.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace vesk;

constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr std::size_t kPerIteration = 256 * 1024;
constexpr std::size_t kReadBuffer = 32 * 1024;
const std::vector<std::uint8_t> kPassword = {'b', 'e', 'n', 'c', 'h'};

transport::ShadowTlsHmac direction(char d) {
  transport::ShadowTlsHmac h(kPassword);
  const std::uint8_t b = static_cast<std::uint8_t>(d);
  h.update(std::span(&b, 1));
  return h;
}

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

void BM_ShadowTlsV3Pair(benchmark::State& state) {
  asio::io_context write_io;
  asio::io_context read_io;
  tcp::acceptor acceptor(read_io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(write_io);
  tcp::socket b(read_io);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  transport::ShadowTlsV3Stream writer(std::make_unique<common::TcpStream>(std::move(a)), std::nullopt, direction('C'),
                                      direction('S'));
  transport::ShadowTlsV3Stream reader(std::make_unique<common::TcpStream>(std::move(b)), std::nullopt, direction('S'),
                                      direction('C'));

  std::atomic<bool> stop{false};
  const std::vector<std::uint8_t> chunk(kWriteChunk, 0xa5);
  asio::co_spawn(
      write_io,
      [&]() -> asio::awaitable<void> {
        while (!stop.load(std::memory_order_relaxed)) co_await writer.write(asio::buffer(chunk));
        co_await writer.shutdown();
      },
      rethrow);
  std::thread write_thread([&] { write_io.run(); });

  std::vector<std::uint8_t> buf(kReadBuffer);
  auto read_bytes = [&](std::size_t want) -> asio::awaitable<std::size_t> {
    std::size_t got = 0;
    while (got < want) {
      const std::size_t n = co_await reader.read(asio::buffer(buf));
      if (n == 0) break;
      got += n;
    }
    co_return got;
  };
  auto run_read = [&](std::size_t want) {
    std::size_t got = 0;
    asio::co_spawn(read_io, read_bytes(want), [&](std::exception_ptr e, std::size_t n) {
      rethrow(e);
      got = n;
    });
    read_io.restart();
    read_io.run();
    return got;
  };
  run_read(4 * kPerIteration);  // warm-up: every buffer has its size
  for (auto _ : state) {
    if (run_read(kPerIteration) != kPerIteration) state.SkipWithError("the writer stopped");
  }
  stop = true;
  run_read(SIZE_MAX);  // until the writer's shutdown
  write_thread.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_ShadowTlsV3Pair)->UseRealTime();

// BoringSSL's HMAC-SHA1 over the same amount per iteration, in 16 KiB
// updates as the records come.
void BM_BareHmacSha1(benchmark::State& state) {
  const std::vector<std::uint8_t> data(16384, 0xa5);
  bssl::ScopedHMAC_CTX ctx;
  HMAC_Init_ex(ctx.get(), kPassword.data(), kPassword.size(), EVP_sha1(), nullptr);
  for (auto _ : state) {
    for (std::size_t done = 0; done < kPerIteration; done += data.size()) HMAC_Update(ctx.get(), data.data(), data.size());
    benchmark::ClobberMemory();
  }
  std::uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC_Final(ctx.get(), out, &len);
  benchmark::DoNotOptimize(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_BareHmacSha1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
