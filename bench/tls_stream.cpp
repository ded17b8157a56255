// Bulk throughput of BoringStream over a TCP connection on 127.0.0.1, beside
// a blocking SSL_read/SSL_write client on the same TLS context, against one
// BoringSSL server thread (blocking sockets) that sinks uploads and sources
// downloads. Both clients move 16 KiB per call. The "allocs_per_op" counter
// counts heap allocations in the timed loop per read or write call.
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include "common/stream/tcp_stream.hpp"
#include "self_signed.hpp"
#include "transport/boring_connector.hpp"
#include "transport/tls_layer.hpp"

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
using namespace vesk;
using asio::ip::tcp;

constexpr std::size_t kChunk = 16 * 1024;

enum class Mode : std::uint8_t { Sink = 1, Source = 2 };

// The server: accepts connections one after another; each starts with one
// byte naming its mode, then sinks or sources until the client goes.
class Server {
 public:
  Server() {
    // The socket BIO writes with write(2); a client that went must not end the run.
    std::signal(SIGPIPE, SIG_IGN);
    static const vesk::bench::ServerIdentity id;
    ctx_ = SSL_CTX_new(TLS_method());
    SSL_CTX_use_certificate(ctx_, id.cert);
    SSL_CTX_use_PrivateKey(ctx_, id.key);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(listener_, 8);
    socklen_t len = sizeof sa;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  std::uint16_t port() const { return port_; }

 private:
  void loop() {
    std::vector<std::uint8_t> buf(kChunk, 0x5a);
    for (;;) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      std::uint8_t mode = 0;
      if (SSL_accept(ssl) == 1 && SSL_read(ssl, &mode, 1) == 1) {
        if (mode == static_cast<std::uint8_t>(Mode::Sink)) {
          while (SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
          }
        } else {
          while (SSL_write(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
          }
        }
      }
      SSL_free(ssl);
      close(fd);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

Server& server() {
  static Server* s = new Server();
  return *s;
}

transport::TlsLayerPtr bench_layer() {
  transport::TlsConfig cfg("bench.test");
  cfg.skip_cert_verify = true;
  static const transport::TlsLayerPtr layer = *transport::build_tls_layer(cfg);
  return layer;
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

common::BoxedStream boring_stream(asio::io_context& io, Mode mode) {
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server().port()));
  auto tls = run(io, bench_layer()->connect(std::make_unique<common::TcpStream>(std::move(sock))));
  if (!tls) throw std::runtime_error(tls.error().display());
  const std::uint8_t m = static_cast<std::uint8_t>(mode);
  run(io, (*tls)->write(asio::buffer(&m, 1)));
  return std::move(*tls);
}

void report(benchmark::State& state, std::uint64_t allocs) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
  state.counters["allocs_per_op"] =
      static_cast<double>(allocs) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}

void BM_BoringStreamWrite(benchmark::State& state) {
  asio::io_context io;
  auto tls = boring_stream(io, Mode::Sink);
  std::vector<std::uint8_t> buf(kChunk, 0xa5);
  std::uint64_t allocs = 0;
  run(io, [&]() -> asio::awaitable<int> {
    const std::uint64_t before = g_allocs.load();
    for (auto _ : state) {
      std::size_t done = 0;
      while (done < buf.size()) done += co_await tls->write(asio::buffer(buf.data() + done, buf.size() - done));
    }
    allocs = g_allocs.load() - before;
    co_return 0;
  }());
  report(state, allocs);
}
BENCHMARK(BM_BoringStreamWrite)->UseRealTime();

void BM_BoringStreamRead(benchmark::State& state) {
  asio::io_context io;
  auto tls = boring_stream(io, Mode::Source);
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t allocs = 0;
  run(io, [&]() -> asio::awaitable<int> {
    const std::uint64_t before = g_allocs.load();
    for (auto _ : state) {
      std::size_t done = 0;
      while (done < buf.size()) done += co_await tls->read(asio::buffer(buf.data() + done, buf.size() - done));
    }
    allocs = g_allocs.load() - before;
    co_return 0;
  }());
  report(state, allocs);
}
BENCHMARK(BM_BoringStreamRead)->UseRealTime();

// The blocking client: the layer's own context, a socket BIO.
SSL* blocking_client(Mode mode, int& fd) {
  fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server().port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect");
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
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    std::size_t done = 0;
    while (done < buf.size()) {
      const int n = SSL_write(ssl, buf.data() + done, static_cast<int>(buf.size() - done));
      if (n <= 0) throw std::runtime_error("SSL_write");
      done += static_cast<std::size_t>(n);
    }
  }
  report(state, g_allocs.load() - before);
  SSL_free(ssl);
  close(fd);
}
BENCHMARK(BM_BlockingSslWrite)->UseRealTime();

void BM_BlockingSslRead(benchmark::State& state) {
  int fd;
  SSL* ssl = blocking_client(Mode::Source, fd);
  std::vector<std::uint8_t> buf(kChunk);
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    std::size_t done = 0;
    while (done < buf.size()) {
      const int n = SSL_read(ssl, buf.data() + done, static_cast<int>(buf.size() - done));
      if (n <= 0) throw std::runtime_error("SSL_read");
      done += static_cast<std::size_t>(n);
    }
  }
  report(state, g_allocs.load() - before);
  SSL_free(ssl);
  close(fd);
}
BENCHMARK(BM_BlockingSslRead)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
