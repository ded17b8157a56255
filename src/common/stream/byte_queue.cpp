#include "common/stream/byte_queue.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace vesk::common {

void ByteQueue::append(std::span<const std::uint8_t> bytes) {
  // Reclaim the consumed front before growing, so a queue that is drained as
  // fast as it is filled stays at the size of its largest backlog.
  if (head_ != 0 && head_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void ByteQueue::consume(std::size_t n) noexcept {
  assert(n <= size());
  head_ += n;
  if (head_ == buf_.size()) clear();
}

std::size_t ByteQueue::take_into(std::span<std::uint8_t> out) noexcept {
  const std::size_t n = std::min(out.size(), size());
  if (n != 0) std::memcpy(out.data(), buf_.data() + head_, n);
  consume(n);
  return n;
}

}  // namespace vesk::common
