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
struct Frame {
  std::span<const std::uint8_t> header;
  std::span<const std::uint8_t> body;
};

struct FrameStep {
  // Bytes still missing before the frame is whole; 0 when it is, or on error.
  std::size_t need = 0;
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
    const std::span<const std::uint8_t> queued = queue_.front();
    if (queued.size() < header_len) return FrameStep{header_len - queued.size(), {}, {}};
    ByteReader header(queued.first(header_len));
    std::size_t body_len = 0;
    if (const ReadResult r = body_len_of(header, body_len); !r) return FrameStep{0, r, {}};
    const std::size_t left = queued.size() - header_len;
    if (left < body_len) return FrameStep{body_len - left, {}, {}};
    return FrameStep{0, {}, Frame{queued.first(header_len), queued.subspan(header_len, body_len)}};
  }

  // consume drops a frame that next() returned (and every view into it).
  void consume(const Frame& frame) noexcept { queue_.consume(frame.header.size() + frame.body.size()); }

 private:
  ByteQueue& queue_;
};

}  // namespace vesk::common
