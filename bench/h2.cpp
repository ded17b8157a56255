// Bulk throughput of H2Stream (the HTTP/2 layer's stream) over a TCP
// connection on 127.0.0.1, beside the same bytes over the bare TCP pair. A
// server thread runs the in-process nghttp2 server of the tests
// (tests/support/h2_server.hpp), whose request peer sinks the upload or
// sources the download; the raw rows use the same thread with the bare
// socket. The client runs alone on the benchmark's thread. Both clients move 64 KiB per call, so the rows compare per byte.
// Report the ratios H2*/Raw* of one run, with the machine's load.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio_frame_warning.hpp"
#include "common/stream/stream_io.hpp"
#include "common/stream/tcp_stream.hpp"
#include "figures.hpp"
#include "stream_pump.hpp"
#include "support/h2_server.hpp"
#include "transport/h2_layer.hpp"

namespace {

namespace asio = boost::asio;
using namespace vesk;
using asio::ip::tcp;

using bench::kChunk;
using bench::Mode;
using bench::serve;
using bench::connect;
using bench::run;
using bench::raw_stream;
using bench::transfer;

asio::awaitable<void> serve_h2(tcp::socket sock) {
  test::H2TestServer server;
  auto serving = server.serve(std::make_unique<common::TcpStream>(std::move(sock)));
  asio::co_spawn(co_await asio::this_coro::executor, std::move(serving), asio::detached);
  try {
    auto request = co_await server.accept();
    auto op = serve(*request.peer, request.path == "/sink" ? Mode::Sink : Mode::Source);
    co_await std::move(op);
  } catch (const std::exception&) {
  }
}

common::BoxedStream h2_stream(asio::io_context& io, bench::PeerThread& peer, Mode mode) {
  auto sock = connect(io, peer, [](tcp::socket s) { return serve_h2(std::move(s)); });
  transport::H2Layer layer(mode == Mode::Sink ? "/sink" : "/source", {"bench.test"});
  auto stream = run(io, layer.connect(std::make_unique<common::TcpStream>(std::move(sock))));
  if (!stream) throw std::runtime_error(stream.error().display());
  return std::move(*stream);
}

void BM_RawUpload(benchmark::State& state) { transfer(state, raw_stream, Mode::Sink); }
void BM_H2Upload(benchmark::State& state) { transfer(state, h2_stream, Mode::Sink); }
void BM_RawDownload(benchmark::State& state) { transfer(state, raw_stream, Mode::Source); }
void BM_H2Download(benchmark::State& state) { transfer(state, h2_stream, Mode::Source); }

BENCHMARK(BM_RawUpload)->UseRealTime();
BENCHMARK(BM_H2Upload)->UseRealTime();
BENCHMARK(BM_RawDownload)->UseRealTime();
BENCHMARK(BM_H2Download)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks(argc, argv, [](const bench::BenchRuns& runs) {
    bench::rate_ratio_figure(runs, "HTTP/2 upload", "BM_H2Upload", "BM_RawUpload", "raw TCP pair",
                             bench::at_least(0.5));
    bench::rate_ratio_figure(runs, "HTTP/2 download", "BM_H2Download", "BM_RawDownload", "raw TCP pair",
                             bench::at_least(0.5));
  });
}
