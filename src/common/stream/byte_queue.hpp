// ByteQueue: a FIFO of bytes read at the front and appended at the back, for
// bytes read ahead of their consumer and for framed output waiting to be
// written. The front is always one contiguous span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/bytes/default_init_allocator.hpp"

namespace vesk::common {

class ByteQueue {
 public:
  ByteQueue() = default;
  explicit ByteQueue(std::span<const std::uint8_t> bytes) { append(bytes); }
  // A moved-from queue is empty.
  ByteQueue(ByteQueue&& other) noexcept : buf_(std::move(other.buf_)), head_(std::exchange(other.head_, 0)) {
    other.buf_.clear();
  }
  ByteQueue& operator=(ByteQueue&& other) noexcept {
    buf_ = std::move(other.buf_);
    head_ = std::exchange(other.head_, 0);
    other.buf_.clear();
    return *this;
  }
  ByteQueue(const ByteQueue&) = default;
  ByteQueue& operator=(const ByteQueue&) = default;

  // swap exchanges the contents (and the allocations) of two queues.
  friend void swap(ByteQueue& a, ByteQueue& b) noexcept {
    a.buf_.swap(b.buf_);
    std::swap(a.head_, b.head_);
  }

  std::size_t size() const noexcept { return buf_.size() - head_; }
  bool empty() const noexcept { return head_ == buf_.size(); }

  // front returns every queued byte as one span, valid until the next change.
  std::span<const std::uint8_t> front() const noexcept {
    return {buf_.data() + head_, buf_.size() - head_};
  }

  void append(std::span<const std::uint8_t> bytes);

  // append_space grows the queue by `n` bytes for the caller to fill (their
  // value is unspecified until then) and returns them; valid until the next
  // change. For output framed in place, such as a sealed record.
  std::span<std::uint8_t> append_space(std::size_t n);

  // drop_back removes the last `n` bytes; `n` must not exceed size().
  void drop_back(std::size_t n) noexcept;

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
  void reclaim_front();

  UninitBytes buf_;
  std::size_t head_ = 0;
};

}  // namespace vesk::common
