// Client handshakes per second against an in-process BoringSSL server (TLS
// 1.3, X25519, ECDSA P-256 leaf under the fixture CA and intermediate), each
// over a fresh socket pair: tls13_client_handshake (its three key shares made
// per handshake, as callers do) beside BoringSSL's own client with the same
// verification (built-in roots plus the fixture CA, the name "vesk.test").
// The server runs on a thread of its own, one blocking handshake per pair;
// it sends no session tickets, so a client is done when its Finished is out.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include "common/stream/tcp_stream.hpp"
#include "support/tls_fixtures.hpp"
#include "support/tls_peer.hpp"
#include "transport/tls13_handshake.hpp"
#include "transport/trust_store.hpp"

namespace {

namespace asio = boost::asio;
using namespace vesk;

// Server: accepts the server ends of socket pairs and runs one blocking
// handshake on each.
class Server {
 public:
  Server() : ctx_(transport::test_peer::server_ctx()) {
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION);
    SSL_CTX_set1_curves_list(ctx_.get(), "X25519");
    SSL_CTX_set_num_tickets(ctx_.get(), 0);
    thread_ = std::thread([this] { loop(); });
  }
  ~Server() {
    push(-1);
    thread_.join();
  }

  // pair: a connected pair whose server end the server takes; returns the client end.
  int pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    push(fds[1]);
    return fds[0];
  }

 private:
  void push(int fd) {
    std::lock_guard lock(mu_);
    queue_.push_back(fd);
    cv_.notify_one();
  }
  void loop() {
    for (;;) {
      int fd;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        fd = queue_.front();
        queue_.pop_front();
      }
      if (fd < 0) return;
      bssl::UniquePtr<SSL> ssl(SSL_new(ctx_.get()));
      SSL_set_fd(ssl.get(), fd);
      if (SSL_accept(ssl.get()) != 1) failures_++;
      ssl.reset();
      close(fd);
    }
  }

  transport::test_peer::ServerCtx ctx_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> queue_;
  int failures_ = 0;
};

Server& server() {
  static Server s;
  return s;
}

// handshake runs one client handshake to its end on `io`.
std::expected<transport::Tls13HandshakeResult, common::TransportError> handshake(asio::io_context& io, int fd,
                                                                                 transport::Tls13ClientParams p) {
  asio::ip::tcp::socket sock(io);
  sock.assign(asio::ip::tcp::v4(), fd);
  std::optional<std::expected<transport::Tls13HandshakeResult, common::TransportError>> out;
  auto op = transport::tls13_client_handshake(std::make_unique<common::TcpStream>(std::move(sock)), std::move(p));
  // The result cannot be made empty, as co_spawn's own result slot needs.
  auto into = [](asio::awaitable<std::expected<transport::Tls13HandshakeResult, common::TransportError>> op,
                 std::optional<std::expected<transport::Tls13HandshakeResult, common::TransportError>>& out)
      -> asio::awaitable<void> { out.emplace(co_await std::move(op)); };
  asio::co_spawn(io, into(std::move(op), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  io.run();
  return std::move(*out);
}

std::string ca_der() { return test::TlsFixtures::get().read("ca.der"); }

// Arg 1: the key shares are made per handshake inside the timing; arg 0:
// outside it (the handshake proper, its shares being a parameter).
void BM_Tls13ClientHandshake(benchmark::State& state) {
  asio::io_context io;
  const std::string ca = ca_der();
  const bool time_shares = state.range(0) != 0;
  for (auto _ : state) {
    if (!time_shares) state.PauseTiming();
    transport::Tls13ClientParams p;
    p.server_name = test::kFixtureHost;
    p.verify_host = test::kFixtureHost;
    p.policy.additional_roots = {ca};
    p.suites = {0x1301, 0x1302, 0x1303};
    for (const std::uint16_t g : {transport::kGroupX25519, transport::kGroupSecp256r1, transport::kGroupSecp384r1})
      p.key_shares.push_back(*transport::tls13_new_key_share(g));
    if (!time_shares) state.ResumeTiming();
    auto result = handshake(io, server().pair(), std::move(p));
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      break;
    }
  }
  state.counters["handshakes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BoringSslClientHandshake(benchmark::State& state) {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set1_curves_list(ctx.get(), "X25519:P-256:P-384");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  transport::TlsConfig cfg(test::kFixtureHost);
  cfg.additional_roots = {ca_der()};
  if (!transport::install_trust_store(ctx.get(), cfg)) throw std::runtime_error("trust store");
  for (auto _ : state) {
    const int fd = server().pair();
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    SSL_set_tlsext_host_name(ssl.get(), test::kFixtureHost);
    SSL_set1_host(ssl.get(), test::kFixtureHost);
    if (SSL_connect(ssl.get()) != 1) {
      state.SkipWithError("SSL_connect");
      close(fd);
      break;
    }
    ssl.reset();
    close(fd);
  }
  state.counters["handshakes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Tls13ClientHandshake)->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_BoringSslClientHandshake)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
namespace {
// What one key share costs to make, per group: the part of a handshake that
// the caller pays before it starts.
void BM_KeyShare(benchmark::State& state) {
  const auto group = static_cast<std::uint16_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(transport::tls13_new_key_share(group));
}
BENCHMARK(BM_KeyShare)->Arg(29)->Arg(23)->Arg(24);
}  // namespace
