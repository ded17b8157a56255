// What the stream fuzz targets share: an inner stream that serves fixed
// input in chunk sizes the fuzz input chooses and accepts every write, and
// the loop that runs one input's coroutine to its end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/stream/proxy_stream.hpp"

namespace vesk::fuzz {

// Reads cycle through `chunks` for their sizes (each times 37; 0 means 1;
// no chunks: as much as asked).
class ChunkedStream final : public common::ProxyStream {
 public:
  ChunkedStream(std::span<const std::uint8_t> data, std::span<const std::uint8_t> chunks)
      : data_(data), chunks_(chunks) {}
  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) override {
    const std::size_t limit =
        chunks_.empty() ? buf.size() : std::max<std::size_t>(1, chunks_[i_++ % chunks_.size()] * 37);
    const std::size_t n = std::min({buf.size(), limit, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, static_cast<std::uint8_t*>(buf.data()));
    pos_ += n;
    co_return n;
  }
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer b) override { co_return b.size(); }
  boost::asio::awaitable<void> flush() override { co_return; }
  boost::asio::awaitable<void> shutdown() override { co_return; }
  std::size_t pos() const { return pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::span<const std::uint8_t> chunks_;
  std::size_t pos_ = 0;
  std::size_t i_ = 0;
};

// run_input runs `drive` on the process's io_context until it ends; an
// exception escaping it is a finding (abort).
inline void run_input(boost::asio::awaitable<void> drive) {
  static boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, std::move(drive), [&](std::exception_ptr e) {
    if (e) std::abort();
    done = true;
  });
  io.restart();
  while (!done) io.run_one();
}

}  // namespace vesk::fuzz
