// ByteBuffer: a growable byte array on malloc/realloc. The download client
// holds a whole response in one; large buffers are mmap'd by the allocator,
// so growth moves pages instead of copying them and the peak stays near the
// bytes held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vesk::config {

class ByteBuffer {
 public:
  ByteBuffer() noexcept = default;
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  std::uint8_t* data() noexcept { return data_ + begin_; }
  const std::uint8_t* data() const noexcept { return data_ + begin_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_ - begin_; }
  std::span<std::uint8_t> span() noexcept { return {data(), size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {data(), size_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data()), size_}; }

  // reserve makes room for at least `n` bytes. Throws std::bad_alloc.
  void reserve(std::size_t n);
  // tail: the uninitialised room after size(), to read into.
  std::span<std::uint8_t> tail() noexcept { return {data() + size_, capacity() - size_}; }
  // commit counts `n` bytes of tail() as held. Precondition: n <= tail().size().
  void commit(std::size_t n) noexcept { size_ += n; }
  // keep_range keeps bytes [offset, offset + length), which become the
  // whole buffer (without moving them). Precondition: the range lies within
  // size().
  void keep_range(std::size_t offset, std::size_t length) noexcept;

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t begin_ = 0;  // start of the held bytes within the allocation
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // of the whole allocation
};

}  // namespace vesk::config
