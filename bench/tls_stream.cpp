// Bulk throughput of BoringStream over a TCP connection on 127.0.0.1, beside
// a blocking SSL_read/SSL_write client on the same TLS context, against one
// BoringSSL server thread (blocking sockets) that sinks uploads and sources
// downloads. Both clients move 16 KiB per call over a socket with Nagle off.
// The "allocs_per_op" counter counts heap allocations in the timed loop per
// read or write call. The client and the server thread each run pinned to a
// CPU of their own, and the cases run in short rounds, ours and the bare loop
// one after the other (taking turns at going first), so that a change of the
// host's load falls on both alike: a figure is the median of the rounds'
// ratios.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include "common/stream/tcp_stream.hpp"
#include "figures.hpp"
#include "tls_bulk.hpp"
#include "transport/boring_connector.hpp"
#include "transport/tls_layer.hpp"

namespace {

namespace asio = boost::asio;
using namespace vesk;
using asio::ip::tcp;

using Mode = bench::BulkMode;
constexpr std::size_t kChunk = bench::kTlsChunk;
constexpr int kRounds = 21;
// 32 MiB a round: some tens of milliseconds.
constexpr int kRoundChunks = 2048;

bench::BoringBulkServer& server() { return bench::boring_bulk_server(); }

transport::TlsLayerPtr bench_layer() {
  transport::TlsConfig cfg("bench.test");
  cfg.skip_cert_verify = true;
  static const transport::TlsLayerPtr layer = *transport::build_tls_layer(cfg);
  return layer;
}

common::BoxedStream boring_stream(asio::io_context& io, Mode mode) {
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server().port()));
  auto tls = bench::run(io, bench_layer()->connect(std::make_unique<common::TcpStream>(std::move(sock))));
  if (!tls) throw std::runtime_error(tls.error().display());
  const std::uint8_t m = static_cast<std::uint8_t>(mode);
  bench::run(io, (*tls)->write(asio::buffer(&m, 1)));
  return std::move(*tls);
}

void report(benchmark::State& state, std::uint64_t allocs) { bench::report_bulk(state, allocs); }

void BM_BoringStreamWrite(benchmark::State& state) {
  asio::io_context io;
  auto tls = boring_stream(io, Mode::Sink);
  bench::bulk_transfer(state, io, *tls, Mode::Sink);
}

void BM_BoringStreamRead(benchmark::State& state) {
  asio::io_context io;
  auto tls = boring_stream(io, Mode::Source);
  bench::bulk_transfer(state, io, *tls, Mode::Source);
}

// The blocking client: the layer's own context, a socket BIO.
SSL* blocking_client(Mode mode, int& fd) {
  fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server().port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect");
  // The same socket as BoringStream's: TcpStream turns Nagle off, and with it
  // on the kernel would merge this loop's records into larger segments.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto connector = transport::get_boring_connector(*bench_layer());
  SSL* ssl = SSL_new((*connector)->context().get());
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "bench.test");
  if (SSL_connect(ssl) != 1) throw std::runtime_error("handshake");
  const std::uint8_t m = static_cast<std::uint8_t>(mode);
  SSL_write(ssl, &m, 1);
  return ssl;
}

void BM_BlockingSslWrite(benchmark::State& state) {
  int fd;
  SSL* ssl = blocking_client(Mode::Sink, fd);
  std::vector<std::uint8_t> buf(kChunk, 0xa5);
  test::start_counting_allocations();
  for (auto _ : state) {
    std::size_t done = 0;
    while (done < buf.size()) {
      const int n = SSL_write(ssl, buf.data() + done, static_cast<int>(buf.size() - done));
      if (n <= 0) throw std::runtime_error("SSL_write");
      done += static_cast<std::size_t>(n);
    }
  }
  report(state, test::stop_counting_allocations());
  SSL_free(ssl);
  close(fd);
}

void BM_BlockingSslRead(benchmark::State& state) {
  int fd;
  SSL* ssl = blocking_client(Mode::Source, fd);
  std::vector<std::uint8_t> buf(kChunk);
  test::start_counting_allocations();
  for (auto _ : state) {
    std::size_t done = 0;
    while (done < buf.size()) {
      const int n = SSL_read(ssl, buf.data() + done, static_cast<int>(buf.size() - done));
      if (n <= 0) throw std::runtime_error("SSL_read");
      done += static_cast<std::size_t>(n);
    }
  }
  report(state, test::stop_counting_allocations());
  SSL_free(ssl);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  vesk::bench::pin_bulk_threads();
  using Case = void (*)(benchmark::State&);
  const std::pair<const char*, Case> pairs[][2] = {
      {{"BM_BoringStreamRead", BM_BoringStreamRead}, {"BM_BlockingSslRead", BM_BlockingSslRead}},
      {{"BM_BoringStreamWrite", BM_BoringStreamWrite}, {"BM_BlockingSslWrite", BM_BlockingSslWrite}},
  };
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& pair : pairs) {
      for (int i = 0; i < 2; ++i) {
        const auto& [name, fn] = pair[(i + round) % 2];
        benchmark::RegisterBenchmark(fmt::format("{}/round:{}", name, round).c_str(), fn)
            ->UseRealTime()
            ->Iterations(kRoundChunks);
      }
    }
  }
  return vesk::bench::run_benchmarks(argc, argv, [](const vesk::bench::BenchRuns& runs) {
    using vesk::bench::at_least;
    vesk::bench::paired_rate_ratio_figure(runs, "BoringStream reads", "BM_BoringStreamRead", "BM_BlockingSslRead",
                                          "SSL_read loop", at_least(0.8));
    vesk::bench::paired_rate_ratio_figure(runs, "BoringStream writes", "BM_BoringStreamWrite", "BM_BlockingSslWrite",
                                          "SSL_write loop", at_least(0.9));
  });
}
