// Bulk throughput of H2Stream (the HTTP/2 layer's stream) over a TCP
// connection on 127.0.0.1, beside the same bytes over the bare TCP pair. A
// server thread runs the in-process nghttp2 server of the tests
// (tests/support/h2_server.hpp), whose request peer sinks the upload or
// sources the download; the raw rows use the same thread with the bare
// socket. Both clients move 64 KiB per call, so the rows compare per byte.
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
using bench::run;
using bench::serve_raw;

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

// connect opens a loopback connection whose server side runs `serve` as a
// task on the same io_context as the client.
template <class Serve>
tcp::socket connect(asio::io_context& io, Serve serve) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  asio::co_spawn(io, serve(std::move(server)), asio::detached);
  return client;
}

common::BoxedStream raw_stream(asio::io_context& io, Mode mode) {
  return std::make_unique<common::TcpStream>(
      connect(io, [mode](tcp::socket s) { return serve_raw(std::move(s), mode); }));
}

common::BoxedStream h2_stream(asio::io_context& io, Mode mode) {
  auto sock = connect(io, [](tcp::socket s) { return serve_h2(std::move(s)); });
  transport::H2Layer layer(mode == Mode::Sink ? "/sink" : "/source", {"bench.test"});
  auto stream = run(io, layer.connect(std::make_unique<common::TcpStream>(std::move(sock))));
  if (!stream) throw std::runtime_error(stream.error().display());
  return std::move(*stream);
}

// transfer moves kChunk bytes per iteration in calls of up to kChunk bytes.
void transfer(benchmark::State& state, common::BoxedStream (*open)(asio::io_context&, Mode), Mode mode) {
  asio::io_context io;
  auto stream = open(io, mode);
  std::vector<std::uint8_t> buf(kChunk, 0xa5);
  run(io, [&]() -> asio::awaitable<int> {
    for (auto _ : state) {
      std::size_t done = 0;
      while (done < buf.size()) {
        const auto rest = asio::buffer(buf.data() + done, buf.size() - done);
        std::size_t n = 0;
        if (mode == Mode::Sink) {
          n = co_await stream->write(rest);
        } else {
          n = co_await stream->read(rest);
        }
        if (n == 0) throw std::runtime_error("stream ended");
        done += n;
      }
    }
    co_return 0;
  }());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
  stream.reset();
  io.restart();
  io.poll();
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

BENCHMARK_MAIN();
