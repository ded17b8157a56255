// Bulk throughput of WsStream (the WebSocket layer's stream) over a TCP
// connection on 127.0.0.1, beside the same bytes over the bare TCP pair. The
// server side runs in-process on a thread of its own: Beast's WebSocket
// server for the Ws rows (sourcing 64 KiB Binary messages; for the upload it
// takes the handshake and then sinks the raw bytes, as the raw rows' peer
// does, so that its unmasking pass is not what the row measures), the bare
// socket for the raw rows. Both clients move 64 KiB per call, so the rows
// compare per byte. The figures are the ratios Ws*/Raw* of one run; report
// them with the machine's load.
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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "common/asio_frame_warning.hpp"
#include "common/stream/stream_io.hpp"
#include "common/stream/tcp_stream.hpp"
#include "figures.hpp"
#include "stream_pump.hpp"
#include "transport/ws_layer.hpp"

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

// serve_ws: Beast's WebSocket server, sinking what follows the mode message
// or sourcing 64 KiB Binary messages until the client goes away.
asio::awaitable<void> serve_ws(tcp::socket sock) {
  namespace websocket = boost::beast::websocket;
  websocket::stream<tcp::socket> ws(std::move(sock));
  try {
    co_await ws.async_accept(asio::use_awaitable);
    ws.binary(true);
    ws.auto_fragment(false);  // one frame per message, as the client sends
    boost::beast::flat_buffer in;
    // The first message names the mode: "s" sink, else source.
    co_await ws.async_read(in, asio::use_awaitable);
    const bool sink_mode = in.size() == 1 && *static_cast<const char*>(in.data().data()) == 's';
    in.consume(in.size());
    if (sink_mode) {
      std::vector<std::uint8_t> buf(kChunk);
      for (;;) co_await ws.next_layer().async_read_some(asio::buffer(buf), asio::use_awaitable);
    }
    const std::vector<std::uint8_t> buf(kChunk, 0x5a);
    for (;;) co_await ws.async_write(asio::buffer(buf), asio::use_awaitable);
  } catch (const std::exception&) {
  }
}

common::BoxedStream ws_stream(asio::io_context& io, bench::PeerThread& peer, Mode mode) {
  auto sock = connect(io, peer, [](tcp::socket s) { return serve_ws(std::move(s)); });
  transport::WsConfig config;
  config.path = "/";
  config.host_header = "bench.test";
  auto layer = transport::WsLayer::create(config);
  if (!layer) throw std::runtime_error(layer.error().display());
  auto stream = run(io, (*layer)->connect(std::make_unique<common::TcpStream>(std::move(sock))));
  if (!stream) throw std::runtime_error(stream.error().display());
  const char* mode_text = mode == Mode::Sink ? "s" : "d";
  run(io, [&]() -> asio::awaitable<int> {
    co_await common::write_all(**stream, asio::buffer(mode_text, 1));
    co_return 0;
  }());
  return std::move(*stream);
}

void BM_RawUpload(benchmark::State& state) { transfer(state, raw_stream, Mode::Sink); }
void BM_WsUpload(benchmark::State& state) { transfer(state, ws_stream, Mode::Sink); }
void BM_RawDownload(benchmark::State& state) { transfer(state, raw_stream, Mode::Source); }
void BM_WsDownload(benchmark::State& state) { transfer(state, ws_stream, Mode::Source); }

BENCHMARK(BM_RawUpload)->UseRealTime();
BENCHMARK(BM_WsUpload)->UseRealTime();
BENCHMARK(BM_RawDownload)->UseRealTime();
BENCHMARK(BM_WsDownload)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks(argc, argv, [](const bench::BenchRuns& runs) {
    bench::rate_ratio_figure(runs, "WebSocket upload", "BM_WsUpload", "BM_RawUpload", "raw TCP pair",
                             bench::at_least(0.7));
    bench::rate_ratio_figure(runs, "WebSocket download", "BM_WsDownload", "BM_RawDownload", "raw TCP pair",
                             bench::at_least(0.7));
  });
}
