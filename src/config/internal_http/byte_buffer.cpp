/*
 * Keeps the bytes in one of two homes: a realloc'd heap block while small, or an anonymous mapping
 * once reserve is given a ceiling and passes the floor. mapped_ tells which one data_ points at,
 * and release, reserve and prefault branch on it. capacity_, mapped_ and backed_ count from data_,
 * not from begin_, so reserve adds begin_ to the sizes it is given.
 */
#include "config/internal_http/byte_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vesk::config {

ByteBuffer::~ByteBuffer() { release(); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      begin_(std::exchange(other.begin_, 0)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      backed_(std::exchange(other.backed_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    begin_ = std::exchange(other.begin_, 0);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    backed_ = std::exchange(other.backed_, 0);
  }
  return *this;
}

// Leaves the fields as they were, so the caller must overwrite them or be the destructor. free
// accepts the null data_ of an empty buffer.
void ByteBuffer::release() noexcept {
  if (mapped_ != 0)
    munmap(data_, mapped_);
  else
    std::free(data_);
}

bool ByteBuffer::reserve_mapping(std::size_t bytes) noexcept {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Keeps the round-up below from wrapping.
  if (bytes > SIZE_MAX - page) return false;
  const std::size_t length = (bytes + page - 1) / page * page;
  // NORESERVE: address space only; pages are backed as they are written.
  void* region = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) return false;
  madvise(region, length, MADV_HUGEPAGE);  // advice only
  if (begin_ + size_ != 0) std::memcpy(region, data_, begin_ + size_);
  std::free(data_);
  data_ = static_cast<std::uint8_t*>(region);
  mapped_ = length;
  // The copy has just written these pages, so prefault can start after them.
  backed_ = begin_ + size_;
  return true;
}

void ByteBuffer::prefault_slow(std::size_t end) noexcept {
  constexpr std::size_t kChunk = std::size_t{2} << 20;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t from = backed_ / page * page;
  // For end = 2 MiB + 1 this gives 4 MiB, or the end of the mapping if that comes first.
  const std::size_t to = std::min(mapped_, (end + kChunk - 1) / kChunk * kChunk);
  // Kernels without MADV_POPULATE_WRITE refuse it: faults back the pages.
  if (to > from) (void)madvise(data_ + from, to - from, MADV_POPULATE_WRITE);
  // Recorded even when the advice failed, so the same range is not asked for again.
  backed_ = to;
}

void ByteBuffer::reserve(std::size_t n, std::size_t ceiling) {
  if (n <= capacity()) return;
  if (n > SIZE_MAX - begin_) throw std::bad_alloc();
  const std::size_t total = begin_ + n;
  // A failed reservation is ignored: mapped_ stays 0 and the realloc below serves instead.
  if (mapped_ == 0 && total > kReservationFloor && ceiling >= n && ceiling <= SIZE_MAX - begin_)
    reserve_mapping(begin_ + ceiling);
  if (mapped_ != 0) {
    if (total > mapped_) {
      // Beyond what was reserved: the reservation itself moves.
      const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
      if (total > SIZE_MAX - page) throw std::bad_alloc();
      const std::size_t length = (total + page - 1) / page * page;
      void* grown = mremap(data_, mapped_, length, MREMAP_MAYMOVE);
      if (grown == MAP_FAILED) throw std::bad_alloc();
      data_ = static_cast<std::uint8_t*>(grown);
      mapped_ = length;
    }
    // The requested total, not mapped_: growth inside the reservation comes down to this one
    // assignment.
    capacity_ = total;
    return;
  }
  void* grown = std::realloc(data_, total);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(grown);
  capacity_ = total;
}

void ByteBuffer::keep_range(std::size_t offset, std::size_t length) noexcept {
  // offset counts from the current data(), so successive calls add up.
  begin_ += offset;
  size_ = length;
}

}  // namespace vesk::config
