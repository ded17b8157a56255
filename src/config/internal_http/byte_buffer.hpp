// ByteBuffer: a growable byte array that holds a whole download. A small
// buffer lives on the heap. One that is told how large it may grow moves,
// once it passes kReservationFloor, into an address-space reservation of
// that size: later growth moves and copies nothing, and the kernel backs
// pages only as bytes land in them, so the resident peak stays near the
// bytes held. Filling fresh pages is what a large download costs (each page
// fault is dear under a hypervisor), so the reservation asks for huge pages:
// one fault per 2 MiB instead of one per 4 KiB, at most 2 MiB backed beyond
// the bytes held. Where huge pages are off, `prefault` backs the next 2 MiB
// in one call instead of 512 faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vesk::config {

class ByteBuffer {
 public:
  // Below this a buffer stays on the heap whatever its ceiling.
  static constexpr std::size_t kReservationFloor = std::size_t{1} << 20;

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

  // reserve makes room for at least `n` bytes. `ceiling`, when not 0, is
  // the most this buffer will ever be asked to hold; past the floor it is
  // reserved at once. Throws std::bad_alloc.
  void reserve(std::size_t n, std::size_t ceiling = 0);
  // tail: the uninitialised room after size(), to read into.
  std::span<std::uint8_t> tail() noexcept { return {data() + size_, capacity() - size_}; }
  // prefault backs the first `n` bytes of tail() ahead of a read, 2 MiB at
  // a time, in a reservation (advice only: a failure leaves it to faults).
  void prefault(std::size_t n) noexcept {
    if (mapped_ != 0 && begin_ + size_ + n > backed_) prefault_slow(begin_ + size_ + n);
  }
  // commit counts `n` bytes of tail() as held. Precondition: n <= tail().size().
  void commit(std::size_t n) noexcept { size_ += n; }
  // keep_range keeps bytes [offset, offset + length), which become the
  // whole buffer (without moving them). Precondition: the range lies within
  // size().
  void keep_range(std::size_t offset, std::size_t length) noexcept;

 private:
  void release() noexcept;
  // reserve_mapping moves the bytes into a reservation of `bytes`; false
  // when the address space cannot be had (the heap serves on).
  bool reserve_mapping(std::size_t bytes) noexcept;
  void prefault_slow(std::size_t end) noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t begin_ = 0;  // start of the held bytes within the allocation
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // usable bytes of the whole allocation
  std::size_t mapped_ = 0;    // length of the reservation; 0 on the heap
  std::size_t backed_ = 0;    // bytes of the reservation known backed
};

}  // namespace vesk::config
