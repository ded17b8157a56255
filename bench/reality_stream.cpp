// Bulk throughput of RealityStream over a TCP connection on 127.0.0.1 to the
// tests' REALITY server (a server-side RealityStream on its own thread after
// a real REALITY handshake), beside BoringStream to a BoringSSL server
// thread as bench/tls_stream.cpp runs it (blocking sockets). Both ends use
// TLS_AES_128_GCM_SHA256: the REALITY server picks it, and BoringSSL picks
// it on machines with AES instructions. Each server sinks uploads or
// sources downloads after a one-byte mode (the REALITY server in 64 KiB
// writes, BoringSSL in 16 KiB ones: both send full records); the clients
// move 16 KiB per call.
// "allocs_per_op" counts heap allocations on every thread (both ends) in the
// timed loop per read or write call.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio_frame_warning.hpp"
#include "common/stream/tcp_stream.hpp"
#include "support/reality_server.hpp"
#include "tls_bulk.hpp"
#include "transport/reality_connect.hpp"
#include "transport/reality_stream.hpp"
#include "transport/tls_layer.hpp"

namespace {

namespace asio = boost::asio;
using namespace vesk;
using asio::ip::tcp;

using Mode = bench::BulkMode;

// The REALITY server: an io_context on its own thread accepting one
// connection after another.
class RealityServer {
 public:
  RealityServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    std::signal(SIGPIPE, SIG_IGN);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const test::RealityServerKeys& keys() const { return keys_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket sock = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, session(std::make_unique<common::TcpStream>(std::move(sock)), keys_), asio::detached);
    }
  }

  static asio::awaitable<void> session(common::BoxedStream inner, test::RealityServerKeys keys) {
    try {
      auto accepted = co_await test::reality_accept(std::move(inner), std::move(keys));
      if (!accepted) co_return;
      transport::RealityStream s(std::move(accepted->stream), std::move(accepted->read_keys),
                                 std::move(accepted->write_keys));
      std::uint8_t mode = 0;
      if (co_await s.read(asio::buffer(&mode, 1)) != 1) co_return;
      auto op = bench::serve(s, mode == static_cast<std::uint8_t>(Mode::Sink) ? bench::Mode::Sink : bench::Mode::Source);
      co_await std::move(op);
    } catch (const std::exception&) {
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  test::RealityServerKeys keys_ = test::RealityServerKeys::make();
  std::thread thread_;
};

RealityServer& reality_server() {
  static RealityServer* s = new RealityServer();
  return *s;
}

common::BoxedStream connect_tcp(asio::io_context& io, std::uint16_t port) {
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return std::make_unique<common::TcpStream>(std::move(sock));
}

common::BoxedStream with_mode(asio::io_context& io, common::BoxedStream s, Mode mode) {
  const std::uint8_t m = static_cast<std::uint8_t>(mode);
  bench::run(io, s->write(asio::buffer(&m, 1)));
  return s;
}

common::BoxedStream reality_stream(asio::io_context& io, Mode mode) {
  auto& server = reality_server();
  transport::RealityTlsLayer layer;
  layer.server_name = "bench.test";
  layer.options.public_key = server.keys().public_key;
  layer.options.short_id = server.keys().short_ids.front();
  auto s = bench::run(io, transport::reality_connect_with(layer, connect_tcp(io, server.port()), {}));
  if (!s) throw std::runtime_error(s.error().display());
  return with_mode(io, std::move(*s), mode);
}

common::BoxedStream boring_stream(asio::io_context& io, Mode mode) {
  transport::TlsConfig cfg("bench.test");
  cfg.skip_cert_verify = true;
  static const transport::TlsLayerPtr layer = *transport::build_tls_layer(cfg);
  auto s = bench::run(io, layer->connect(connect_tcp(io, bench::boring_bulk_server().port())));
  if (!s) throw std::runtime_error(s.error().display());
  return with_mode(io, std::move(*s), mode);
}

using Connect = common::BoxedStream (*)(asio::io_context&, Mode);

void BM_Bulk(benchmark::State& state, Connect connect, Mode mode) {
  asio::io_context io;
  auto s = connect(io, mode);
  bench::bulk_transfer(state, io, *s, mode);
}

BENCHMARK_CAPTURE(BM_Bulk, RealityStreamWrite, &reality_stream, Mode::Sink)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk, BoringStreamWrite, &boring_stream, Mode::Sink)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk, RealityStreamRead, &reality_stream, Mode::Source)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk, BoringStreamRead, &boring_stream, Mode::Source)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
