// ByteQueue: a FIFO of bytes read at the front and appended at the back, for
// bytes read ahead of their consumer and for framed output waiting to be
// written. The front is always one contiguous span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vesk::common {

class ByteQueue {
 public:
  ByteQueue() = default;
  explicit ByteQueue(std::span<const std::uint8_t> bytes) : buf_(bytes.begin(), bytes.end()) {}

  std::size_t size() const noexcept { return buf_.size() - head_; }
  bool empty() const noexcept { return head_ == buf_.size(); }

  // front returns every queued byte as one span, valid until the next change.
  std::span<const std::uint8_t> front() const noexcept {
    return {buf_.data() + head_, buf_.size() - head_};
  }

  void append(std::span<const std::uint8_t> bytes);

  // consume drops the first `n` bytes; `n` must not exceed size().
  void consume(std::size_t n) noexcept;

  // take_into moves up to `out.size()` bytes from the front into `out` and
  // returns the count moved.
  std::size_t take_into(std::span<std::uint8_t> out) noexcept;

  void clear() noexcept {
    buf_.clear();
    head_ = 0;
  }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
};

}  // namespace vesk::common
