// FrameReader: cuts length-delimited frames off the front of a ByteQueue
// where they lie, with no copy. A frame is a fixed-size header that says how
// long the body after it is (a mux frame, an AEAD chunk's length block, a
// record header). While a frame is incomplete, the reader says how many more
// bytes it needs, so the caller reads at least that much before asking again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes/byte_reader.hpp"
#include "common/stream/byte_queue.hpp"

namespace vesk::common {

// One whole frame, as views into the queue: valid until the queue changes.
// Kept as a pointer and two lengths (rather than two spans), which the
// compiler holds in registers across a frame loop.
struct Frame {
  const std::uint8_t* data = nullptr;
  std::size_t header_len = 0;
  std::size_t body_len = 0;

  std::span<const std::uint8_t> header() const noexcept { return {data, header_len}; }
  std::span<const std::uint8_t> body() const noexcept { return {data + header_len, body_len}; }
  std::size_t size() const noexcept { return header_len + body_len; }
};

struct FrameStep {
  // Bytes still missing before the frame is whole; 0 when it is, or on error.
  std::size_t need;
  // What the header's reader reported: false with its error for a length
  // above its cap or a bad field.
  ReadResult header;
  // The frame, when ready().
  Frame frame;

  bool ready() const noexcept { return need == 0 && static_cast<bool>(header); }
};

class FrameReader {
 public:
  explicit FrameReader(ByteQueue& queue) noexcept : queue_(queue) {}

  // need: how many more bytes until `n` are queued; 0 when they are.
  std::size_t need(std::size_t n) const noexcept {
    const std::size_t have = queue_.size();
    return have >= n ? 0 : n - have;
  }

  // next looks at the frame at the front: once `header_len` bytes are queued,
  // `body_len_of(ByteReader& header, std::size_t& body_len)` reads the header
  // (a ReadResult, as ByteReader's reads) and gives the body's length; the
  // frame is ready once header and body are both queued. Nothing is consumed.
  template <typename BodyLenOf>
  FrameStep next(std::size_t header_len, BodyLenOf&& body_len_of) const {
    // One result object filled on every path, so that the compiler can keep
    // it in registers across the caller's loop.
    const std::span<const std::uint8_t> queued = queue_.front();
    FrameStep step{0, {}, {}};
    std::size_t body_len = 0;
    if (queued.size() < header_len) {
      step.need = header_len - queued.size();
    } else if (ByteReader header(queued.first(header_len)); !(step.header = body_len_of(header, body_len))) {
    } else if (const std::size_t left = queued.size() - header_len; left < body_len) {
      step.need = body_len - left;
    } else {
      step.frame = Frame{queued.data(), header_len, body_len};
    }
    return step;
  }

  // consume drops a frame that next() returned (and every view into it).
  void consume(const Frame& frame) noexcept { queue_.consume(frame.size()); }

 private:
  ByteQueue& queue_;
};

}  // namespace vesk::common
