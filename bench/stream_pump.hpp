// The far end of the stream benchmarks: a peer that sinks everything it is
// sent or sources 64 KiB chunks until the client goes away; and the runner
// of their coroutines.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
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

}  // namespace vesk::bench
