// What the TLS stream benchmarks share: a BoringSSL server thread (blocking
// sockets, a throw-away self-signed identity) that sinks uploads or sources
// downloads after a one-byte mode, and the timed bulk loops that move 16 KiB
// per call through a ProxyStream while counting allocations (the binary
// links tests/support/alloc_counter.cpp).
#pragma once

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <openssl/ssl.h>

#include "common/stream/proxy_stream.hpp"
#include "self_signed.hpp"
#include "support/alloc_counter.hpp"
#include "stream_pump.hpp"

namespace vesk::bench {

inline constexpr std::size_t kTlsChunk = 16 * 1024;

enum class BulkMode : std::uint8_t { Sink = 1, Source = 2 };

// Where the client (the thread that calls pin_bulk_threads) and the server
// thread run, -1 for anywhere.
struct BulkPlacement {
  int client = -1;
  int server = -1;
};
inline BulkPlacement& bulk_placement() {
  static BulkPlacement placement;
  return placement;
}

inline void pin_calling_thread(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
}

// pin_bulk_threads pins the calling thread to the last but one CPU it may
// run on and the server thread, when it starts, to the last, so that every
// case of a run (and every run) sees the same placement: left to itself the
// scheduler may put both ends on one CPU for one case and not the next.
// Call it before the server first starts.
inline void pin_bulk_threads() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  if (cpus.size() < 2) return;
  bulk_placement() = {cpus[cpus.size() - 2], cpus.back()};
  pin_calling_thread(bulk_placement().client);
}

// BoringBulkServer accepts connections one after another on 127.0.0.1; each
// starts with one byte naming its mode, then sinks or sources until the
// client goes.
class BoringBulkServer {
 public:
  BoringBulkServer() {
    // The socket BIO writes with write(2); a client that went must not end the run.
    std::signal(SIGPIPE, SIG_IGN);
    static const ServerIdentity id;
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
    if (bulk_placement().server >= 0) pin_calling_thread(bulk_placement().server);
    std::vector<std::uint8_t> buf(kTlsChunk, 0x5a);
    for (;;) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      std::uint8_t mode = 0;
      if (SSL_accept(ssl) == 1 && SSL_read(ssl, &mode, 1) == 1) {
        if (mode == static_cast<std::uint8_t>(BulkMode::Sink)) {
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

// boring_bulk_server: the process's server, started on first use and never
// stopped (benchmark programs end with it running).
inline BoringBulkServer& boring_bulk_server() {
  static BoringBulkServer* s = new BoringBulkServer();
  return *s;
}

inline void report_bulk(benchmark::State& state, std::uint64_t allocs) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTlsChunk));
  state.counters["allocs_per_op"] =
      static_cast<double>(allocs) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}

// bulk_transfer: the timed loop, one 16 KiB write (or read) per iteration,
// with the allocations of every thread counted.
inline void bulk_transfer(benchmark::State& state, boost::asio::io_context& io, common::ProxyStream& s,
                          BulkMode mode) {
  std::vector<std::uint8_t> buf(kTlsChunk, 0xa5);
  std::uint64_t counted = 0;
  run(io, [&]() -> boost::asio::awaitable<int> {
    test::start_counting_allocations();
    for (auto _ : state) {
      std::size_t done = 0;
      while (done < buf.size()) {
        const auto rest = boost::asio::buffer(buf.data() + done, buf.size() - done);
        if (mode == BulkMode::Sink) {
          done += co_await s.write(rest);
        } else {
          done += co_await s.read(rest);
        }
      }
    }
    counted = test::stop_counting_allocations();
    co_return 0;
  }());
  report_bulk(state, counted);
}

}  // namespace vesk::bench
