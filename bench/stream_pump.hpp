// The far end of the stream benchmarks: a peer that sinks everything it is
// sent or sources 64 KiB chunks until the client goes away, on a thread of
// its own; the runner of the client's coroutines; and the transfer loop the
// layer benchmarks share.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/asio_frame_warning.hpp"
#include "common/stream/stream_io.hpp"
#include "common/stream/tcp_stream.hpp"

namespace vesk::bench {

inline constexpr std::size_t kChunk = 64 * 1024;

enum class Mode { Sink, Source };

inline boost::asio::awaitable<void> sink(common::ProxyStream& s) {
  std::vector<std::uint8_t> buf(kChunk);
  while (co_await s.read(boost::asio::buffer(buf)) != 0) {
  }
}

inline boost::asio::awaitable<void> source(common::ProxyStream& s) {
  const std::vector<std::uint8_t> buf(kChunk, 0x5a);
  for (;;) co_await common::write_all(s, boost::asio::buffer(buf));
}

// serve sinks or sources until the client goes away.
inline boost::asio::awaitable<void> serve(common::ProxyStream& s, Mode mode) {
  try {
    if (mode == Mode::Sink) {
      auto op = sink(s);
      co_await std::move(op);
    } else {
      auto op = source(s);
      co_await std::move(op);
    }
  } catch (const std::exception&) {
  }
}

// run runs one coroutine (the benchmark loop, a connect) on `io`, with
// whatever else is queued there, until it ends; rethrows its exception.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
    done = true;
  });
  io.restart();
  while (!done) io.run_one();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline boost::asio::awaitable<void> serve_raw(boost::asio::ip::tcp::socket sock, Mode mode) {
  common::TcpStream s(std::move(sock));
  auto op = serve(s, mode);
  co_await std::move(op);
}

// PeerThread: the far end's io_context on a thread of its own, so that the
// peer's framing costs are not charged to the client's thread.
class PeerThread {
 public:
  PeerThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~PeerThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  PeerThread(const PeerThread&) = delete;
  PeerThread& operator=(const PeerThread&) = delete;
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// connect opens a loopback connection whose client side is on `io` and whose
// server side runs `serve` on the peer's thread.
template <class Serve>
boost::asio::ip::tcp::socket connect(boost::asio::io_context& io, PeerThread& peer, Serve serve) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept(peer.io());
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  boost::asio::co_spawn(peer.io(), serve(std::move(server)), boost::asio::detached);
  return client;
}

// raw_stream: the bare TCP pair, the baseline of every layer's rows.
inline common::BoxedStream raw_stream(boost::asio::io_context& io, PeerThread& peer, Mode mode) {
  return std::make_unique<common::TcpStream>(
      connect(io, peer, [mode](boost::asio::ip::tcp::socket s) { return serve_raw(std::move(s), mode); }));
}

using OpenStream = common::BoxedStream (*)(boost::asio::io_context&, PeerThread&, Mode);

// transfer moves kChunk bytes per iteration in calls of up to kChunk bytes:
// written to a sinking peer, or read from a sourcing one.
inline void transfer(benchmark::State& state, OpenStream open, Mode mode) {
  boost::asio::io_context io;
  PeerThread peer;
  auto stream = open(io, peer, mode);
  std::vector<std::uint8_t> buf(kChunk, 0xa5);
  run(io, [&]() -> boost::asio::awaitable<int> {
    for (auto _ : state) {
      std::size_t done = 0;
      while (done < buf.size()) {
        const auto rest = boost::asio::buffer(buf.data() + done, buf.size() - done);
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

}  // namespace vesk::bench
