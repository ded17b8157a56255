#include "common/stream/byte_queue.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace vesk::common {

void ByteQueue::reclaim_front() {
  // Reclaim the consumed front before growing, so a queue that is drained as
  // fast as it is filled stays at the size of its largest backlog.
  if (head_ != 0 && head_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void ByteQueue::append(std::span<const std::uint8_t> bytes) {
  // One copy: the buffer grows without zeroing, as the allocator leaves new
  // bytes uninitialised (an insert would construct them one at a time).
  if (!bytes.empty()) std::memcpy(append_space(bytes.size()).data(), bytes.data(), bytes.size());
}

std::span<std::uint8_t> ByteQueue::append_space(std::size_t n) {
  reclaim_front();
  const std::size_t at = buf_.size();
  buf_.resize(at + n);
  return {buf_.data() + at, n};
}

void ByteQueue::drop_back(std::size_t n) noexcept {
  assert(n <= size());
  buf_.resize(buf_.size() - n);
  if (head_ == buf_.size()) clear();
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
