// ByteWriter: builds wire formats, either into a buffer of its own that grows
// or in place into a span the caller owns (a frame slot, a record's room in
// an output queue). Length prefixes are written as scopes whose length is
// back-filled when the scope ends, so no encoder computes a length by hand.
// The first error (a value or scope too large for its field, or a put past
// the end of the caller's span) latches: every later put is ignored, nothing
// is ever written past the span, and the result reports the error instead
// of half-built bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::common {

enum class WriteError : std::uint8_t {
  PrefixOverflow = 1,  // a prefixed scope grew beyond what its prefix can hold
  ValueOutOfRange,     // a value too large for its field (u24, QUIC varint)
  Overflow,            // a put past the end of the caller's span
};

// write_error_text returns a short fixed description.
std::string_view write_error_text(WriteError e);

class ByteWriter {
 public:
  // A writer with a growing buffer of its own.
  ByteWriter() noexcept : own_(std::construct_at(reinterpret_cast<Bytes*>(storage_))) {}
  // Starts with room for `reserve` bytes.
  explicit ByteWriter(std::size_t reserve);
  // A writer into `out`: it never grows, and a put that does not fit latches
  // Overflow and writes nothing.
  explicit ByteWriter(std::span<std::uint8_t> out) noexcept
      : begin_(out.data()), next_(out.data()), end_(out.data() + out.size()), span_end_(end_) {}

  ByteWriter(ByteWriter&& other) noexcept;
  ByteWriter& operator=(ByteWriter&& other) noexcept;
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;
  ~ByteWriter() {
    if (own_ != nullptr) std::destroy_at(own_);
  }

  // Big-endian unsigned integers; put_u24 latches ValueOutOfRange above
  // 0xFFFFFF.
  void put_u8(std::uint8_t v) {
    if (std::uint8_t* p = room(1)) *p = v;
  }
  void put_u16(std::uint16_t v) { put_word<std::endian::big>(v); }
  void put_u24(std::uint32_t v);
  void put_u32(std::uint32_t v) { put_word<std::endian::big>(v); }
  void put_u64(std::uint64_t v) { put_word<std::endian::big>(v); }
  // Little-endian unsigned integers.
  void put_u16_le(std::uint16_t v) { put_word<std::endian::little>(v); }
  void put_u32_le(std::uint32_t v) { put_word<std::endian::little>(v); }
  void put_u64_le(std::uint64_t v) { put_word<std::endian::little>(v); }
  // put_varint writes the minimal unsigned LEB128 (protobuf) encoding.
  void put_varint(std::uint64_t v);
  // put_quic_varint writes the shortest QUIC encoding (RFC 9000, 16);
  // ValueOutOfRange above 2^62 - 1.
  void put_quic_varint(std::uint64_t v);
  void put_bytes(std::span<const std::uint8_t> bytes) { put_raw(bytes.data(), bytes.size()); }
  void put_bytes(std::string_view text) { put_raw(text.data(), text.size()); }
  // put_zeros appends `n` zero bytes.
  void put_zeros(std::size_t n) {
    if (std::uint8_t* p = room(n); p != nullptr && n != 0) std::memset(p, 0, n);
  }

  // Length-prefixed child scopes: reserve the prefix, run `body(*this)`, then
  // back-fill the number of bytes the body wrote. A body longer than the
  // prefix can express latches PrefixOverflow. Scopes nest.
  template <typename Body>
  void put_u8_prefixed(Body&& body) { prefixed(1, std::forward<Body>(body)); }
  template <typename Body>
  void put_u16_prefixed(Body&& body) { prefixed(2, std::forward<Body>(body)); }
  template <typename Body>
  void put_u24_prefixed(Body&& body) { prefixed(3, std::forward<Body>(body)); }
  template <typename Body>
  void put_u32_prefixed(Body&& body) { prefixed(4, std::forward<Body>(body)); }
  // The varint prefix's width depends on the length, so the body is written
  // first and the prefix inserted in front of it afterwards.
  template <typename Body>
  void put_varint_prefixed(Body&& body) {
    if (failed()) return;
    const std::size_t start = size();
    std::forward<Body>(body)(*this);
    if (failed()) return;
    insert_varint_at(start, size() - start);
  }

  // ok is false once an error has latched; error() is the first error.
  bool ok() const { return error_ == 0; }
  WriteError error() const { return static_cast<WriteError>(error_); }
  // size and view show the bytes written so far (including unfilled
  // prefixes of open scopes).
  std::size_t size() const { return static_cast<std::size_t>(next_ - begin_); }
  std::span<const std::uint8_t> view() const { return {begin_, size()}; }

  // finish hands out the own buffer, or the latched error. The writer is
  // empty and error-free afterwards either way. Not for a writer into a span.
  std::expected<std::vector<std::uint8_t>, WriteError> finish();
  // written: how many bytes of the caller's span hold the result, or the
  // latched error.
  std::expected<std::size_t, WriteError> written() const {
    if (error_ != 0) return std::unexpected(error());
    return size();
  }

 private:
  bool failed() const { return error_ != 0; }
  // fail latches the first error and leaves no room, so that every later
  // put takes the slow path of room() and stops there.
  void fail(WriteError e) {
    if (error_ == 0) error_ = static_cast<std::uint8_t>(e);
    end_ = next_;
  }
  // room returns `n` bytes to fill at the end, counted as written, or null
  // once an error has latched or when a span has no room for them.
  std::uint8_t* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - next_) < n) [[unlikely]] {
      if (!make_room(n)) return nullptr;
    }
    return std::exchange(next_, next_ + n);
  }
  // make_room: a writer into a span has no more; its own buffer grows.
  bool make_room(std::size_t n) {
    if (failed()) return false;
    if (own_ == nullptr) {
      fail(WriteError::Overflow);
      return false;
    }
    const std::size_t used = size();
    const std::optional<std::span<std::uint8_t>> grown = grow(*own_, used, n);
    if (!grown) {
      fail(WriteError::Overflow);
      return false;
    }
    begin_ = grown->data();
    next_ = begin_ + used;
    end_ = begin_ + grown->size();
    return true;
  }
  using Bytes = std::vector<std::uint8_t>;
  // grow makes `own` hold at least used + n bytes, keeping the first `used`,
  // and returns all of it; nothing when that is more than a vector holds.
  // Static: a writer into a span hands nothing of itself to it.
  static std::optional<std::span<std::uint8_t>> grow(Bytes& own, std::size_t used, std::size_t n);
  void put_raw(const void* bytes, std::size_t n) {
    if (std::uint8_t* p = room(n); p != nullptr && n != 0) std::memcpy(p, bytes, n);
  }
  // put_word stores an unsigned integer in the given byte order, whole.
  template <std::endian order, typename T>
  void put_word(T v) {
    std::uint8_t* p = room(sizeof(T));
    if (p == nullptr) return;
    if constexpr (order != std::endian::native && sizeof(T) > 1) v = std::byteswap(v);
    std::memcpy(p, &v, sizeof(T));
  }
  template <typename Body>
  void prefixed(std::size_t width, Body&& body) {
    if (room(width) == nullptr) return;
    const std::size_t at = size() - width;
    std::forward<Body>(body)(*this);
    if (failed()) return;
    fill_prefix(at, width);
  }
  // fill_prefix writes the length of everything after the prefix at `at`.
  void fill_prefix(std::size_t at, std::size_t width) {
    const std::size_t len = size() - at - width;
    if (width < sizeof(std::uint64_t) && len >> (8 * width) != 0) return fail(WriteError::PrefixOverflow);
    std::uint8_t* p = begin_ + at;
    for (std::size_t i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(len >> (8 * (width - 1 - i)));
  }
  void insert_varint_at(std::size_t at, std::uint64_t v);

  // The bytes: own_'s storage, or the caller's span. [begin_, next_) are
  // written, [next_, end_) is room.
  std::uint8_t* begin_ = nullptr;
  std::uint8_t* next_ = nullptr;
  std::uint8_t* end_ = nullptr;
  // The end of the caller's span, kept for reuse after finish().
  std::uint8_t* span_end_ = nullptr;
  // The growing buffer of a writer of its own, built in storage_; null for a
  // writer into a span. Raw storage and a pointer rather than a vector
  // member: a span writer then holds nothing whose address or destructor
  // would make the compiler keep the cursor in memory and reload it after
  // every byte stored (three times slower for a frame header).
  Bytes* own_ = nullptr;
  alignas(Bytes) unsigned char storage_[sizeof(Bytes)];
  std::uint8_t error_ = 0;
};

}  // namespace vesk::common
