// An in-memory connected pair of ProxyStreams for tests: what one end writes
// the other reads. Each direction can deliver in small chunks, hold only a
// bounded number of bytes (back-pressure), and end or fail after a given
// number of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/io_error.hpp"
#include "common/stream/byte_pipe.hpp"
#include "common/stream/proxy_stream.hpp"

namespace vesk::test {

// What happens to a direction once `after` bytes have been written into it.
struct PipeFault {
  enum class Kind {
    Eof,        // the reader sees end of stream; later bytes are accepted and dropped
    Error,      // the reader gets `error` after the bytes; the writer gets it at once
    WriteZero,  // the writer's writes accept nothing from then on
  };
  Kind kind = Kind::Eof;
  std::size_t after = 0;
  std::optional<common::IoError> error;

  static PipeFault eof_after(std::size_t n) { return {Kind::Eof, n, std::nullopt}; }
  static PipeFault reset_after(std::size_t n) {
    return {Kind::Error, n, common::IoError(common::IoErrorKind::ConnectionReset)};
  }
  static PipeFault error_after(std::size_t n, common::IoError e) { return {Kind::Error, n, std::move(e)}; }
  static PipeFault write_zero_after(std::size_t n) { return {Kind::WriteZero, n, std::nullopt}; }
};

struct PipeOptions {
  std::size_t capacity = 64 * 1024;                                    // bytes buffered
  std::size_t max_read_chunk = std::numeric_limits<std::size_t>::max();  // per read
  std::size_t max_write_chunk = std::numeric_limits<std::size_t>::max(); // per write
  std::optional<PipeFault> fault = std::nullopt;
};

// One end of the pair. Destroying an end closes it: the peer reads end of
// stream and its writes fail with BrokenPipe.
class PipeStream final : public common::ProxyStream {
 public:
  PipeStream(std::shared_ptr<common::BytePipe> in, PipeOptions in_opts,
             std::shared_ptr<common::BytePipe> out, PipeOptions out_opts);
  ~PipeStream() override;

  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf) override;
  boost::asio::awaitable<void> flush() override;
  boost::asio::awaitable<void> shutdown() override;

  // reset fails both directions with ConnectionReset, as a peer's RST would.
  void reset();

  std::size_t bytes_written() const noexcept { return written_; }
  std::size_t flush_count() const noexcept { return flushes_; }
  bool is_shutdown() const noexcept { return shut_down_; }

 private:
  void apply_fault();

  std::shared_ptr<common::BytePipe> in_;
  PipeOptions in_opts_;
  std::shared_ptr<common::BytePipe> out_;
  PipeOptions out_opts_;
  std::size_t written_ = 0;
  std::size_t flushes_ = 0;
  bool shut_down_ = false;
  bool fault_applied_ = false;
};

struct PipePair {
  std::unique_ptr<PipeStream> a;
  std::unique_ptr<PipeStream> b;
};

// make_pipe connects two ends; `a_to_b` shapes what a writes and b reads.
// Waiters are resumed on their own executors, so no executor is needed.
PipePair make_pipe(PipeOptions a_to_b = {}, PipeOptions b_to_a = {});
// The same, for call sites written with an executor at hand.
inline PipePair make_pipe(const boost::asio::any_io_executor&, PipeOptions a_to_b = {},
                          PipeOptions b_to_a = {}) {
  return make_pipe(std::move(a_to_b), std::move(b_to_a));
}

// Test helpers over any stream.
// read_to_end reads until end of stream (chunks of at most `chunk` bytes).
boost::asio::awaitable<std::vector<std::uint8_t>> read_to_end(common::ProxyStream& s,
                                                              std::size_t chunk = 4096);
// read_exact reads exactly `n` bytes; throws IoError UnexpectedEof if the stream ends first.
boost::asio::awaitable<std::vector<std::uint8_t>> read_exact(common::ProxyStream& s, std::size_t n);
// write_all writes every byte (throws IoError WriteZero if a write accepts nothing).
boost::asio::awaitable<void> write_all(common::ProxyStream& s, std::span<const std::uint8_t> bytes);
// pattern_bytes returns `n` deterministic, non-repeating-looking bytes.
std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint32_t seed = 1);

}  // namespace vesk::test
