#include "config/internal_http/byte_buffer.hpp"

#include <cstdlib>
#include <new>
#include <utility>

namespace vesk::config {

ByteBuffer::~ByteBuffer() { std::free(data_); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      begin_(std::exchange(other.begin_, 0)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    begin_ = std::exchange(other.begin_, 0);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void ByteBuffer::reserve(std::size_t n) {
  if (n <= capacity()) return;
  const std::size_t total = begin_ + n;
  void* grown = std::realloc(data_, total);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(grown);
  capacity_ = total;
}

void ByteBuffer::keep_range(std::size_t offset, std::size_t length) noexcept {
  begin_ += offset;
  size_ = length;
}

}  // namespace vesk::config
